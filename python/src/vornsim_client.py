"""The names of the ``vornsim`` package under the module's older name.

Kept for code written before the package, which outside users may still
have: ``from vornsim_client import Frame`` and the fixtures (``vornsim``,
``vornsim_command``, ``vornsim_control``) imported into a conftest still
work. New code imports ``vornsim``, and installed tests need no import at
all (see ``vornsim``).
"""

import vornsim as _package
from vornsim import *  # noqa: F401,F403

__all__ = list(_package.__all__)
