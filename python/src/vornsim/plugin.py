"""The pytest plugin: a simulator for every test, by naming a fixture.

The installed package registers this module with pytest (entry point
``pytest11``), so a test only names ``vornsim``, ``vornsim_command``,
``vornsim_control`` or ``vornsim_factory``.

One simulator serves the whole session (one per xdist worker) and is reset
for each test with the test's seed (as the test before it ends, where the
seed is the session's), which gives the test the run a freshly started
process with that seed would give, for well under a millisecond. A test
marked ``@pytest.mark.vornsim(error_rate=..., args=[...])`` gets a process of
its own. Options: ``--vornsim-binary PATH`` and ``--vornsim-seed N``, or
``vornsim_binary`` and ``vornsim_seed`` in the ini file.

A test that fails gets a report section, "vornsim command port", for each
of its simulators: its exchanges on the command port, as the history keeps
them. A test that passes costs nothing for it.
"""

from __future__ import annotations

import os
import signal
import threading
from types import FrameType
from typing import Any, Callable, Dict, Generator, Iterator, List, NoReturn, Optional, Sequence, Tuple, Union

import pytest

from .command import CommandClient
from .control import ControlClient, parse_seed
from .errors import VornsimError, VornsimWarning
from .simulator import Simulator, end_all, find_vornsim

__all__ = ["vornsim", "vornsim_command", "vornsim_control", "vornsim_factory"]

DEFAULT_SEED = 42
# How long a new client waits for the command port at teardown before the
# port counts as held by the software under test.
PROBE_TIMEOUT = 1.0
MOST_ERROR_RATE = 2 ** 31 - 1
MARKER_KEYWORDS = ("seed", "error_rate", "args")

_DEFAULT = object()

# The report section of a failed test that shows its simulator's command port.
SECTION = "vornsim command port"
# Entries the simulator's history keeps.
HISTORY_KEPT = 1000
# Each test's simulators, with the title of their report section.
_SHOWN = pytest.StashKey[List[Tuple[str, Simulator]]]()


def pytest_addoption(parser: pytest.Parser) -> None:
    """The options ``--vornsim-binary`` and ``--vornsim-seed`` and their ini names."""
    group = parser.getgroup("vornsim", "Vorn-Simulator fixtures")
    group.addoption("--vornsim-binary", dest="vornsim_binary", metavar="PATH",
                    help="the vornsim program the fixtures run (default: $VORNSIM, else vornsim on the PATH)")
    group.addoption("--vornsim-seed", dest="vornsim_seed", metavar="N",
                    help="the seed of each test's run, a whole decimal number (default %d)" % DEFAULT_SEED)
    parser.addini("vornsim_binary", "the vornsim program the fixtures run (as --vornsim-binary)")
    parser.addini("vornsim_seed", "the seed of each test's run (as --vornsim-seed)")


def pytest_configure(config: pytest.Config) -> None:
    """Registers the marker, so that --strict-markers accepts it, and ends
    the simulators on SIGTERM."""
    config.addinivalue_line(
        "markers",
        "vornsim(seed=N, error_rate=N, args=[...]): the test's own simulator settings; seed alone resets "
        "the shared simulator with that seed, error_rate, args or seed=None start a process of its own")
    _SIGTERM.install()


def pytest_unconfigure(config: pytest.Config) -> None:
    """Gives SIGTERM back its handler of before."""
    _SIGTERM.uninstall()


class _EndOnSigterm:
    """A SIGTERM handler that ends the simulators and removes their folders
    before the process ends as the signal wants (a time-out of CI, say):
    Python's own default ends it at once, leaving them behind. Ctrl+C needs
    none: pytest tears the fixtures down after KeyboardInterrupt. A run of
    pytest inside another (pytester) configures the plugin again: the
    handler stays until the outermost run ends."""

    def __init__(self) -> None:
        self.previous: Union[Callable[[int, Optional[FrameType]], Any], int, None] = None
        self.depth = 0

    def install(self) -> None:
        self.depth += 1
        if threading.current_thread() is not threading.main_thread() or self.previous is not None:
            return
        previous = signal.getsignal(signal.SIGTERM)
        # Ignored, or set outside Python: left alone.
        if previous is signal.SIG_DFL or callable(previous):
            self.previous = previous
            signal.signal(signal.SIGTERM, self._handle)

    def uninstall(self, all_runs: bool = False) -> None:
        self.depth = 0 if all_runs else max(0, self.depth - 1)
        if self.depth:
            return
        if self.previous is not None and signal.getsignal(signal.SIGTERM) == self._handle:
            signal.signal(signal.SIGTERM, self.previous)
        self.previous = None

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        previous = self.previous
        self.uninstall(all_runs=True)
        end_all()
        if callable(previous):
            previous(signum, frame)
        else:
            os.kill(os.getpid(), signal.SIGTERM)


_SIGTERM = _EndOnSigterm()


def _fail(message: str) -> NoReturn:
    """Fails the test with the message alone: no traceback, and no exception
    it was raised while handling (pytest would print the message twice)."""
    raise pytest.fail.Exception(message, pytrace=False) from None


def _setting(config: pytest.Config, name: str) -> Tuple[Optional[str], Optional[str]]:
    """The value of an option and where it was given; the command line wins
    over the ini file. Without the plugin registered (fixtures imported into
    a conftest) neither exists."""
    value = config.getoption(name, None)
    if value is not None:
        return str(value), "--" + name.replace("_", "-")
    try:
        value = config.getini(name)
    except ValueError:
        value = None
    if value:
        return str(value), "ini option " + name
    return None, None


def _binary(config: pytest.Config) -> str:
    value, source = _setting(config, "vornsim_binary")
    try:
        return find_vornsim(value, source or "the binary")
    except VornsimError as e:
        _fail(str(e))


def _seed(config: pytest.Config) -> int:
    value, source = _setting(config, "vornsim_seed")
    if value is None:
        return DEFAULT_SEED
    try:
        return parse_seed(value)
    except ValueError as e:
        _fail("%s: %s" % (source, e))


def _checked(where: str, seed: Any, error_rate: Any,
             args: Any) -> Tuple[Optional[int], Optional[int], List[str]]:
    """The settings of one simulator, checked; ValueError names where they came from."""
    if seed is not None:
        try:
            seed = parse_seed(seed)
        except ValueError as e:
            raise ValueError("%s: seed %s" % (where, e)) from None
    if error_rate is not None and (isinstance(error_rate, bool) or not isinstance(error_rate, int)
                                   or not 1 <= error_rate <= MOST_ERROR_RATE):
        raise ValueError("%s: error_rate takes a whole number from 1 to %d, not %r"
                         % (where, MOST_ERROR_RATE, error_rate))
    if not isinstance(args, (list, tuple)) or not all(isinstance(arg, str) for arg in args):
        raise ValueError("%s: args takes a list of strings, not %r" % (where, args))
    return seed, error_rate, list(args)


def _wanted(request: pytest.FixtureRequest) -> Tuple[Optional[int], Optional[int], List[str], bool]:
    """The test's seed, error rate and extra options, and whether it needs
    a process of its own (from the options and the test's marker)."""
    seed: Optional[int] = _seed(request.config)
    error_rate: Optional[int] = None
    args: List[str] = []
    own = False
    marker = request.node.get_closest_marker("vornsim")
    if marker is not None:
        unknown = [key for key in marker.kwargs if key not in MARKER_KEYWORDS]
        if marker.args or unknown:
            _fail("vornsim marker: takes the keywords %s only, not %s"
                  % (", ".join(MARKER_KEYWORDS), ", ".join([repr(a) for a in marker.args] + unknown)))
        try:
            seed, error_rate, args = _checked("vornsim marker", marker.kwargs.get("seed", seed),
                                              marker.kwargs.get("error_rate"), marker.kwargs.get("args", ()))
        except ValueError as e:
            _fail(str(e))
        # Only a process started so can have other options or a clock seed.
        own = error_rate is not None or bool(args) or seed is None
    return seed, error_rate, args, own


def _start(sim: Simulator) -> Simulator:
    try:
        return sim.start()
    except VornsimError as e:
        _fail(str(e))


def _show_in_report(item: pytest.Item, sim: Simulator, title: str = SECTION) -> None:
    """Names the simulator whose command port a failure of the test shows."""
    shown: List[Tuple[str, Simulator]] = item.stash.setdefault(_SHOWN, [])
    shown.append((title, sim))


# A request or reply as the history writes it: LF, CR and tab as \n, \r, \t,
# other bytes outside printable ASCII as \u00XX.
_ESCAPES: Dict[int, str] = {c: "\\u%04x" % c for c in range(256) if not 0x20 <= c < 0x7f}
_ESCAPES.update({ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t", ord('"'): '\\"', ord("\\"): "\\\\"})


def _quoted(text: str) -> str:
    return '"%s"' % text.translate(_ESCAPES)


def _conversation(sim: Simulator) -> str:
    """The test's exchanges on the command port of the simulator, since its
    start or last reset, one line each: the ``t`` of the history, the
    request and the reply (escaped as the history gives them) and the fault
    that fired, or a power event::

         12.104  "C01000001" -> "0c  01 2c  00 05 !!\\r\\n"  [fault: garble]
         13.870  power off
    """
    where = "127.0.0.1:%d" % sim.port
    if sim.process is None or sim.process.poll() is not None:
        return "  vornsim on %s has ended: its history is gone" % where
    try:
        # A client the test closed stays closed (the teardown goes by it): one of our own for this.
        own = None if sim.control.connected else ControlClient(sim.control_port)
        try:
            # Counted before the history is taken: a request in between is shown, not missed.
            counted, history = (own or sim.control)._batch(["get requests", "history %d" % HISTORY_KEPT])
        finally:
            if own is not None:
                own.close()
    except (OSError, VornsimError) as e:
        return "  the history of vornsim on %s could not be read: %s" % (where, e)
    requests = counted["requests"]
    lines = ["  %d request%s on %s (t: seconds since vornsim started)"
             % (requests, "" if requests == 1 else "s", where)]
    earlier = requests - sum("request" in entry for entry in history)
    if earlier > 0:
        lines.append("  (%d earlier request%s not kept: the history holds the last %d entries)"
                     % (earlier, " was" if earlier == 1 else "s were", HISTORY_KEPT))
    times = ["%.3f" % entry["t"] for entry in history]
    width = max(map(len, times), default=0)
    for t, entry in zip(times, history):
        if "event" in entry:
            text = entry["event"]
        else:
            text = "%s -> %s" % (_quoted(entry["request"]), _quoted(entry["reply"]))
            if "fault" in entry:
                text += "  [fault: %s]" % entry["fault"]
        lines.append("  %*s  %s" % (width, t, text))
    return "\n".join(lines)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    """A test that failed gets a report section for each of its simulators
    with its exchanges on the command port, read before the teardown resets
    them; a test that passed costs nothing."""
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    if report.when == "call" and report.failed:
        for title, sim in item.stash.get(_SHOWN, []):
            report.sections.append((title, _conversation(sim)))


def _stop_checked(sim: Simulator, who: str = "vornsim") -> None:
    """Stops the simulator and removes its folder; fails the test when it
    ended with a status other than 0."""
    status = sim.stop()
    errors = sim.stderr()
    sim.cleanup()
    if status != 0:
        _fail("%s ended with status %s:\n%s" % (who, status, errors))


def _look_after(request: pytest.FixtureRequest, sim: Simulator, keep: bool) -> bool:
    """At the end of a test: warns when the software under test still holds
    the command port, and stops the simulator unless ``keep`` and it can
    serve the next test. A simulator that ended, or was stopped, with a
    status other than 0 fails the test. Returns whether it was kept."""
    try:
        state, quits = sim._command_port_state(PROBE_TIMEOUT, count_quits=keep)
        # After "Quit" the program ends as soon as the line is free.
        reusable = keep and state == "free" and quits == 0
    except (OSError, VornsimError):
        state, reusable = "broken", False
    if state == "held":
        request.node.warn(VornsimWarning(
            "the software under test still held the command port of vornsim (127.0.0.1:%d) at teardown: "
            "close its connection at the end of the test; stopping the simulator waits 5 s for it" % sim.port))
    if reusable:
        return True
    _stop_checked(sim)
    return False


class _Shared:
    """The session's simulator: started for the first test that needs it,
    reset as each test ends for the next (with the session's seed, again
    with the next test's own if its marker names another), replaced when a
    test leaves it unfit."""

    def __init__(self) -> None:
        self.sim: Optional[Simulator] = None
        # The seed of the reset sent as the last test ended, its replies not
        # yet read; None: none sent.
        self.ahead: Optional[int] = None

    def acquire(self, config: pytest.Config, seed: Optional[int]) -> Simulator:
        for attempt in range(2):
            sim = self.sim if self.sim is not None else _start(Simulator(seed=seed, binary=_binary(config)))
            ahead, self.sim, self.ahead = self.ahead, sim, None
            try:
                if ahead is None:
                    quits = sim._reset(seed, ["get quits"])[0]["quits"]
                else:
                    quits = sim._replies_ahead()[0]["quits"]
                    # Its replies may have come before it died.
                    if sim.process is None or sim.process.poll() is not None:
                        raise VornsimError("vornsim ended")
                    if seed != ahead:
                        sim._reset(seed)
                # A "Quit" that waited behind a late reply was carried out after
                # the last teardown's first count: the program is ending.
                if quits == 0:
                    return sim
            except (OSError, VornsimError):
                if attempt:
                    self.sim = None
                    sim.cleanup()
                    raise
            # It ended, or is ending, between two tests: a new one, once.
            self.sim = None
            sim.cleanup()
        raise AssertionError("not reached")

    def release(self, request: pytest.FixtureRequest) -> None:
        sim, self.sim = self.sim, None
        if sim is None or not _look_after(request, sim, keep=True):
            return
        self.sim = sim
        # The next test's reset goes now, after the probe (whose request it
        # clears from the history), and is read as that test begins: pytest's
        # work between the two hides its round trip.
        try:
            seed = _seed(request.config)
            sim._reset(seed, ["get quits"], ahead=True)
            self.ahead = seed
        except (OSError, VornsimError):
            pass  # the next test's reset finds out

    def close(self) -> None:
        sim, self.sim = self.sim, None
        if sim is not None:
            _stop_checked(sim, "the session's vornsim")


_SHARED = pytest.StashKey[_Shared]()


@pytest.fixture(scope="session")
def _vornsim_shared() -> Iterator[_Shared]:
    """The simulator shared by the session's tests (one per xdist worker)."""
    shared = _Shared()
    yield shared
    shared.close()


def _shared(request: pytest.FixtureRequest) -> Optional[_Shared]:
    """The session's shared simulator; None where the plugin is not
    registered (fixtures imported into a conftest): each test then gets a
    process of its own, as before the plugin."""
    shared = request.session.stash.get(_SHARED, None)
    if shared is None:
        try:
            shared = request.getfixturevalue("_vornsim_shared")
        except pytest.FixtureLookupError:
            return None
        # Looked up once: it is the same for every test of the session.
        request.session.stash[_SHARED] = shared
    return shared


@pytest.fixture
def vornsim(request: pytest.FixtureRequest) -> Iterator[Simulator]:
    """A running Simulator for one test, as a fresh start with the test's seed
    gives it (``--vornsim-seed``, default 42): the session's shared simulator,
    reset before the test, or, for a test marked
    ``@pytest.mark.vornsim(error_rate=..., args=[...])``, a process of its own.

    ``sim.control`` is connected; ``sim.command`` connects on first use, so
    the line stays free for the software under test. The test fails if the
    simulator ended, or ends when stopped, with a status other than 0; it gets
    a VornsimWarning if a client still holds the command port at teardown.
    """
    seed, error_rate, args, own = _wanted(request)
    shared = None if own else _shared(request)
    if shared is not None:
        sim = shared.acquire(request.config, seed)
        _show_in_report(request.node, sim)
        yield sim
        shared.release(request)
        return
    sim = _start(Simulator(seed=seed, error_rate=error_rate, args=args, binary=_binary(request.config)))
    _show_in_report(request.node, sim)
    yield sim
    _look_after(request, sim, keep=False)


@pytest.fixture
def vornsim_command(vornsim: Simulator) -> CommandClient:
    """A connected CommandClient of the test's simulator."""
    return vornsim.command.connect()


@pytest.fixture
def vornsim_control(vornsim: Simulator) -> ControlClient:
    """The connected ControlClient of the test's simulator."""
    return vornsim.control


@pytest.fixture
def vornsim_factory(request: pytest.FixtureRequest) -> Iterator[Callable[..., Simulator]]:
    """A function that starts simulators of the test's own, for a test that
    needs more than one: ``make(seed=..., error_rate=None, args=())`` returns
    a started Simulator (seed by default from ``--vornsim-seed``; None seeds
    from the clock). Each is stopped and its folder removed at teardown, with
    the checks of the ``vornsim`` fixture.
    """
    binary, default_seed = _binary(request.config), _seed(request.config)
    made: List[Simulator] = []

    def make(seed: Any = _DEFAULT, error_rate: Optional[int] = None, args: Sequence[str] = ()) -> Simulator:
        number, rate, extra = _checked("vornsim_factory", default_seed if seed is _DEFAULT else seed,
                                       error_rate, args)
        sim = Simulator(seed=number, error_rate=rate, args=extra, binary=binary).start()
        made.append(sim)
        _show_in_report(request.node, sim, "%s (vornsim_factory #%d, port %d)" % (SECTION, len(made), sim.port))
        return sim

    yield make
    failures: List[str] = []
    for sim in made:
        try:
            _look_after(request, sim, keep=False)
        except pytest.fail.Exception as e:
            failures.append(str(e))
    if failures:
        _fail("\n".join(failures))
