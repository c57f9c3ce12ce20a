"""The pytest plugin: a simulator for every test, by naming a fixture.

The installed package registers this module with pytest (entry point
``pytest11``), so a test only names ``vornsim``, ``vornsim_command``,
``vornsim_control`` or ``vornsim_factory``.

One simulator serves the whole session (one per xdist worker) and is reset
for each test with the test's seed (as the test before it ends, where the
seed is the session's), which gives the test the run a freshly started
process with that seed would give, for well under a millisecond. A test
marked ``@pytest.mark.vornsim(error_rate=..., args=[...])`` gets a process of
its own. Options: ``--vornsim-binary PATH``, ``--vornsim-seed N``,
``--vornsim-record DIR`` and ``--vornsim-record-when failed|all``, or
``vornsim_binary``, ``vornsim_seed``, ``vornsim_record`` and
``vornsim_record_when`` in the ini file.

A test that fails gets a report section, "vornsim command port", for each
of its simulators: its exchanges on the command port, as the history keeps
them. A test that passes costs nothing for it.

With ``--vornsim-record DIR`` each simulator of a test records a session
file (docs/vornsim-session.5) into DIR, named after the test's id, ready
for ``vornctl replay``; only failed tests' files are kept, unless
``--vornsim-record-when all``. The control lines that start and end a
session go in the writes the set-up and the teardown make anyway.
"""

from __future__ import annotations

import hashlib
import os
import re
import signal
import tempfile
import threading
from collections import Counter
from types import FrameType
from typing import (Any, Callable, Dict, Generator, Iterable, Iterator, List, NoReturn, Optional, Sequence, Tuple,
                    Union)

import pytest

from ._wire import ENCODING
from .command import CommandClient
from .control import ControlClient, parse_seed
from .errors import ControlError, VornsimError, VornsimWarning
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

# Which session files --vornsim-record keeps: those of failed tests, or all.
RECORD_WHEN = ("failed", "all")
# Bytes of a test's id that its file names keep: room is left for "~" and a
# hash, ".factory-N" and ".jsonl" within the 255 bytes a name may hold.
NAME_MOST = 200
# The longest record folder, in bytes: "record FOLDER/NAME" must fit the
# 1024 bytes of a control line.
FOLDER_MOST = 1024 - len("record /") - 255
# What a file name cannot hold, or the one word of "record FILE" (a blank
# ends it), and "~", which only the hash of a name follows.
_UNSAFE = re.compile(r"[\x00-\x20\x7f/~]")
# How the name of a vornsim_factory simulator's file ends, before ".jsonl".
_FACTORY_END = re.compile(r"\.factory-[0-9]+$")


def pytest_addoption(parser: pytest.Parser) -> None:
    """The options ``--vornsim-binary``, ``--vornsim-seed``,
    ``--vornsim-record`` and ``--vornsim-record-when`` and their ini names."""
    group = parser.getgroup("vornsim", "Vorn-Simulator fixtures")
    group.addoption("--vornsim-binary", dest="vornsim_binary", metavar="PATH",
                    help="the vornsim program the fixtures run (default: $VORNSIM, else vornsim on the PATH)")
    group.addoption("--vornsim-seed", dest="vornsim_seed", metavar="N",
                    help="the seed of each test's run, a whole decimal number (default %d)" % DEFAULT_SEED)
    group.addoption("--vornsim-record", dest="vornsim_record", metavar="DIR",
                    help="write each test's session file, for vornctl replay, into DIR, named after the test's id")
    group.addoption("--vornsim-record-when", dest="vornsim_record_when", choices=RECORD_WHEN,
                    help="keep the session files of failed tests only (default) or of all")
    parser.addini("vornsim_binary", "the vornsim program the fixtures run (as --vornsim-binary)")
    parser.addini("vornsim_seed", "the seed of each test's run (as --vornsim-seed)")
    parser.addini("vornsim_record", "the folder of each test's session file, relative to the ini file "
                                    "(as --vornsim-record)")
    parser.addini("vornsim_record_when", "failed or all: whose session files are kept (as --vornsim-record-when)")


def pytest_configure(config: pytest.Config) -> None:
    """Makes and checks the record folder (a usage error when it cannot be
    had), registers the marker, so that --strict-markers accepts it, and
    ends the simulators on SIGTERM."""
    recorder = _recorder(config)
    if recorder is not None:
        config.stash[_RECORDER] = recorder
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


def _file_names(nodeids: Iterable[str], hashed: bool = False) -> Dict[str, str]:
    """The name of each test's session files, before ".jsonl": its id, with
    each character that a file name or the one word of "record FILE"
    cannot hold (a slash, a blank, a control character) and "~" made "_",
    as is a leading "." (no hidden files), cut to NAME_MOST bytes. A name
    that was cut, that another of the ids gets too, or that ends as a
    factory file's does gets "~" and 8 hex digits of the SHA-256 of its id,
    so that no two ids share a file (every name, with ``hashed``); the ids
    of all the collected tests give the same names in every xdist worker."""
    safe: Dict[str, Tuple[str, bool]] = {}
    for nodeid in nodeids:
        name = _UNSAFE.sub("_", nodeid.encode("utf-8", "replace").decode("utf-8"))
        if name.startswith("."):
            name = "_" + name[1:]
        encoded = name.encode("utf-8")
        cut = len(encoded) > NAME_MOST
        name = encoded[:NAME_MOST].decode("utf-8", "ignore")
        safe[nodeid] = name, hashed or cut or bool(_FACTORY_END.search(name))
    given = Counter(name for name, _ in safe.values())
    return {nodeid: name + ("~" + hashlib.sha256(nodeid.encode("utf-8", "replace")).hexdigest()[:8]
                            if marked or given[name] > 1 else "")
            for nodeid, (name, marked) in safe.items()}


class _Recorder:
    """The folder of ``--vornsim-record``, the names of the tests' files in
    it, and whether the files of tests that passed are kept."""

    def __init__(self, folder: str, keep_all: bool) -> None:
        self.folder, self.keep_all = folder, keep_all
        self.names: Dict[str, str] = {}

    def start(self, item: pytest.Item, factory: int = 0) -> str:
        """The control line that starts the session file of the test's
        simulator (of its ``factory``-th vornsim_factory simulator). A file
        of that name that is there already (from a run before, or a
        simulator that failed to serve) is removed first: a file holds one
        session. After the test the file is kept or removed (settle)."""
        name = self.names.get(item.nodeid)
        if name is None:  # not one of the collected tests: its name may be another's
            name = _file_names([item.nodeid], hashed=True)[item.nodeid]
        path = os.path.join(self.folder, name + (".factory-%d" % factory if factory else "") + ".jsonl")
        try:
            os.unlink(path)
        except OSError:
            pass  # none there, or what the simulator refuses to record into, saying why
        paths: List[str] = item.stash.setdefault(_RECORDED, [])
        if path not in paths:
            paths.append(path)
        # The path's bytes as they are, one character each on the control line.
        return "record " + os.fsencode(path).decode(ENCODING)

    def settle(self, item: pytest.Item) -> None:
        """Once the test is torn down: removes its files, unless every file
        is kept or it failed (at set-up, in its call or at teardown)."""
        if self.keep_all or item.stash.get(_FAILED, False):
            return
        for path in item.stash.get(_RECORDED, []):
            try:
                os.unlink(path)
            except OSError:
                pass


_RECORDER = pytest.StashKey[_Recorder]()
# Each test's session files, and whether it failed.
_RECORDED = pytest.StashKey[List[str]]()
_FAILED = pytest.StashKey[bool]()


def _recorder(config: pytest.Config) -> Optional[_Recorder]:
    """The record folder, made and found writable, and which files it
    keeps; None without ``--vornsim-record``. A relative folder is taken
    from where pytest was started, or from the ini file's folder. A folder
    that cannot be had, or named on a control line, is a usage error."""
    when, source = _setting(config, "vornsim_record_when")
    if when is not None and when not in RECORD_WHEN:
        raise pytest.UsageError("%s: takes %s, not %r" % (source, " or ".join(RECORD_WHEN), when))
    value, source = _setting(config, "vornsim_record")
    if value is None:
        return None
    if config.getoption("vornsim_record", None) is not None:
        start = str(config.invocation_params.dir)
    else:
        start = str(config.inipath.parent if config.inipath is not None else config.rootpath)
    folder = os.path.abspath(os.path.join(start, value))
    encoded = os.fsencode(folder)
    if re.search(rb"[\x00-\x20\x7f]", encoded):
        raise pytest.UsageError("%s: %r holds a blank or a control character, which the simulator's "
                                "\"record FILE\" cannot take" % (source, folder))
    if len(encoded) > FOLDER_MOST:
        raise pytest.UsageError("%s: %s is longer than the %d bytes the simulator's \"record FILE\" leaves "
                                "for a folder" % (source, folder, FOLDER_MOST))
    if os.path.lexists(folder) and not os.path.isdir(folder):
        raise pytest.UsageError("%s: %s is not a folder" % (source, folder))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise pytest.UsageError("%s: cannot make the folder %s: %s" % (source, folder, e.strerror or e)) from None
    try:
        descriptor, probe = tempfile.mkstemp(dir=folder, prefix=".vornsim-record-")
        os.close(descriptor)
        os.unlink(probe)
    except OSError as e:
        raise pytest.UsageError("%s: cannot write into the folder %s: %s"
                                % (source, folder, e.strerror or e)) from None
    return _Recorder(folder, when == "all")


def pytest_collection_finish(session: pytest.Session) -> None:
    """Names the collected tests' session files, once all are known."""
    recorder = session.config.stash.get(_RECORDER, None)
    if recorder is not None:
        recorder.names = _file_names(item.nodeid for item in session.items)


def _record_lines(request: pytest.FixtureRequest, factory: int = 0) -> List[str]:
    """The control line that starts the test's session file, as a list; none
    without --vornsim-record."""
    recorder = request.config.stash.get(_RECORDER, None)
    return [] if recorder is None else [recorder.start(request.node, factory)]


def _end_lines(request: pytest.FixtureRequest) -> List[str]:
    """The control line that ends the test's session file, as a list; none
    without --vornsim-record."""
    return ["record off"] if _RECORDER in request.config.stash else []


def _begin_recording(sim: Simulator, lines: Sequence[str]) -> None:
    """Starts the session file of a simulator of the test's own (a round
    trip of its own, beside the start of the process); a refusal fails the
    test."""
    if lines:
        try:
            sim.control._batch(lines)
        except (OSError, VornsimError) as e:
            _fail("--vornsim-record: vornsim did not record the test's session: %s" % e)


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
    them; a test that passed costs nothing. Once the test is torn down, its
    session files are kept or removed."""
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    if report.when == "call" and report.failed:
        for title, sim in item.stash.get(_SHOWN, []):
            report.sections.append((title, _conversation(sim)))
    recorder = item.config.stash.get(_RECORDER, None)
    if recorder is not None:
        if report.failed:
            item.stash[_FAILED] = True
        if report.when == "teardown":
            recorder.settle(item)


def _stop_checked(sim: Simulator, who: str = "vornsim") -> None:
    """Stops the simulator and removes its folder; fails the test when it
    ended with a status other than 0."""
    status = sim.stop()
    errors = sim.stderr()
    sim.cleanup()
    if status != 0:
        _fail("%s ended with status %s:\n%s" % (who, status, errors))


def _look_after(request: pytest.FixtureRequest, sim: Simulator, keep: bool) -> bool:
    """At the end of a test: ends its session file, if any, warns when the
    software under test still holds the command port, and stops the
    simulator unless ``keep`` and it can serve the next test. A simulator
    that ended, or was stopped, with a status other than 0 fails the test.
    Returns whether it was kept."""
    try:
        # The session ends first: what the teardown does is no part of it.
        state, quits = sim._command_port_state(PROBE_TIMEOUT, count_quits=keep, before=_end_lines(request))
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

    def acquire(self, request: pytest.FixtureRequest, seed: Optional[int]) -> Simulator:
        for attempt in range(2):
            sim = self.sim if self.sim is not None else _start(Simulator(seed=seed, binary=_binary(request.config)))
            ahead, self.sim, self.ahead = self.ahead, sim, None
            # The test's session file, if any, starts once the reset is done,
            # in the same write.
            record = _record_lines(request)
            try:
                if ahead is None:
                    quits = sim._reset(seed, ["get quits"], after=record)[0]["quits"]
                else:
                    quits = sim._replies_ahead(record if seed == ahead else ())[0]["quits"]
                    # Its replies may have come before it died.
                    if sim.process is None or sim.process.poll() is not None:
                        raise VornsimError("vornsim ended")
                    if seed != ahead:
                        sim._reset(seed, after=record)
                # A "Quit" that waited behind a late reply was carried out after
                # the last teardown's first count: the program is ending.
                if quits == 0:
                    return sim
            except (OSError, VornsimError) as e:
                if isinstance(e, ControlError) and e.line in record:
                    _fail("--vornsim-record: vornsim did not record the test's session: %s" % e)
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
        sim = shared.acquire(request, seed)
        _show_in_report(request.node, sim)
        yield sim
        shared.release(request)
        return
    sim = _start(Simulator(seed=seed, error_rate=error_rate, args=args, binary=_binary(request.config)))
    try:
        _begin_recording(sim, _record_lines(request))
    except BaseException:
        sim.cleanup()
        raise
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
        _begin_recording(sim, _record_lines(request, factory=len(made)))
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
