"""The clients and the simulator process under the module name they had
before the package was split by job (``vornsim.command``,
``vornsim.control``, ``vornsim.simulator``, ``vornsim.frame``).

Kept for code outside the package that imports from it (``from
vornsim.client import Simulator``); new code imports from ``vornsim``.
"""

from .command import VERSION, CommandClient, command_word
from .control import ControlClient, parse_seed
from .errors import ControlError, SimulatedError, VornsimError, VornsimWarning
from .frame import Frame
from .simulator import Simulator, find_vornsim, free_port

__all__ = [
    "VERSION", "VornsimError", "ControlError", "SimulatedError", "VornsimWarning", "Frame", "command_word",
    "CommandClient", "ControlClient", "Simulator", "find_vornsim", "free_port", "parse_seed",
]
