"""A user's tests of their own software against the simulator: they name
the fixtures, and nothing else sets them up (no conftest, no plugin import).
check_python_plugin.sh runs them with the seed 7 from the ini file."""

import socket

import pytest

from vornsim import Frame, Simulator

SHARED = []
LEAKED = []


def software(port):
    """Stands in for the software under test: a connection of its own."""
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def test_the_fixtures_are_found(vornsim, vornsim_command, vornsim_control):
    SHARED.append(vornsim.pid)
    assert vornsim.seed == 7
    vornsim_control.freeze()
    vornsim_control.set("decker", 300)
    assert vornsim_command.status() == Frame(0x08, 300, 0)


@pytest.mark.vornsim(seed=3)
def test_a_seed_of_its_own_on_the_shared_simulator(vornsim):
    assert (vornsim.pid, vornsim.seed) == (SHARED[0], 3)
    assert vornsim.control.get("decker") == 0


@pytest.mark.vornsim(error_rate=2, args=["-r"])
def test_options_of_its_own(vornsim):
    assert vornsim.pid != SHARED[0]
    assert vornsim.control.get("error_rate") == 2


def test_two_simulators(vornsim_factory):
    first, second = vornsim_factory(), vornsim_factory(seed=9)
    assert (first.seed, second.seed) == (7, 9)
    assert first.port != second.port
    assert first.command.version() == second.command.version() == "2016-09-12"


@pytest.fixture
def let_go_as_it_stops(monkeypatch):
    """Closes the leaked connection as the simulator is stopped, after the
    teardown has found the line held and warned: the stop then need not wait
    out the program's grace for it."""
    real_stop = Simulator.stop

    def stop(self, *args, **kwargs):
        while LEAKED:
            LEAKED.pop().close()
        return real_stop(self, *args, **kwargs)
    monkeypatch.setattr(Simulator, "stop", stop)


def test_software_that_leaks_its_connection(let_go_as_it_stops, vornsim):
    leaky = software(vornsim.port)
    leaky.sendall(b"version")
    assert leaky.recv(64) == b"2016-09-12\r\n"
    LEAKED.append(leaky)


def test_the_next_test_has_the_line(vornsim):
    with software(vornsim.port) as mine:
        mine.sendall(b"version")
        assert mine.recv(64) == b"2016-09-12\r\n"
