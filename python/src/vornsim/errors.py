"""The errors and the warning of the package."""

from typing import Optional


class VornsimError(Exception):
    """A failure reported by the simulator or its start."""


class ControlError(VornsimError):
    """An {"error": ...} reply of the control channel, or a reply it cannot
    send. ``line`` is the command line the {"error": ...} reply answered
    (None for a reply the channel cannot send)."""

    def __init__(self, message: str, line: Optional[str] = None) -> None:
        super().__init__(message)
        self.line = line


class SimulatedError(VornsimError):
    """A "C" request answered "asdf !!" (a simulated communication error)."""


class VornsimWarning(UserWarning):
    """Something a test left behind that cost time or isolation, for example
    a connection to the command port still open at teardown."""
