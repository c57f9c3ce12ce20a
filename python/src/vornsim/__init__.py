"""Vorn-Simulator for tests of instrument-control software.

Standard library only; pytest is needed for the fixtures alone.

- ``CommandClient`` (``vornsim.command``): the command port, as the
  software under test talks to it; ``Frame`` (``vornsim.frame``) decodes its
  status frames.
- ``ControlClient`` (``vornsim.control``): the control channel (``vornsim -c
  PORT``): read and set the state, freeze and step the clocks, queue faults,
  read the history, ``reset`` to a fresh start.
- ``Simulator`` (``vornsim.simulator``): a ``vornsim -X`` process on free
  loopback ports with a seed.

A pytest plugin (``vornsim.plugin``), registered when the package is
installed, so that a test only names a fixture (no conftest, no import):

- ``vornsim``: a running Simulator for the test. One simulator serves the
  session (one per xdist worker) and is reset before each test with the
  test's seed, so every test gets the run a fresh process would give;
- ``vornsim_command``, ``vornsim_control``: its connected clients;
- ``vornsim_factory``: starts simulators of the test's own.

Options ``--vornsim-binary PATH`` and ``--vornsim-seed N`` (ini names
``vornsim_binary``, ``vornsim_seed``) and the marker
``@pytest.mark.vornsim(seed=N, error_rate=N, args=[...])`` configure them.
A test whose software still holds the command port at teardown gets a
``VornsimWarning``. ``--vornsim-record DIR`` (``vornsim_record``) writes
each test's session files, for ``vornctl replay``, into DIR, keeping those
of failed tests, or all with ``--vornsim-record-when all``
(``vornsim_record_when``).

Example::

    def test_my_driver(vornsim):
        vornsim.control.freeze()
        vornsim.control.set("decker", 300)
        assert vornsim.command.status().decker == 300
        vornsim.command.close()                  # the line is the driver's
        driver = MyDriver("127.0.0.1", vornsim.port)

The module ``vornsim_client`` gives the same names to older code.
"""

# vornsim.client: where the names lived before the package was split by job;
# kept, and imported with the package as it was, for outside code that
# reaches them so.
from . import client  # noqa: F401
from .command import VERSION, CommandClient, command_word
from .control import ControlClient, parse_seed
from .errors import ControlError, SimulatedError, VornsimError, VornsimWarning
from .frame import Frame
from .simulator import Simulator, find_vornsim, free_port

__all__ = [
    "VERSION", "VornsimError", "ControlError", "SimulatedError", "VornsimWarning", "Frame", "command_word",
    "CommandClient", "ControlClient", "Simulator", "find_vornsim", "free_port", "parse_seed",
]

try:
    import pytest  # noqa: F401
except ImportError:  # the clients work without pytest
    pass
else:
    from .plugin import vornsim, vornsim_command, vornsim_control, vornsim_factory  # noqa: F401

    __all__ += ["vornsim", "vornsim_command", "vornsim_control", "vornsim_factory"]
