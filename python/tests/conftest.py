# The fixtures come from the module, as in a project that uses it.
from vornsim_client import vornsim, vornsim_command, vornsim_control  # noqa: F401
