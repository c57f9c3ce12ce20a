"""The pytest plugin of this tree, run by pytest (pytester) on scratch
suites: the shared simulator and when it is replaced, the marker, the
options, the factory, the warning for a command port left held, and the end
of a run by SIGTERM."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import HERE, SOURCE, TREE_PLUGIN
from runs import fresh_run
from vornsim import Simulator, find_vornsim, plugin

SHARED_SUITE = '''
import json, os, signal, socket, threading, time
import pytest
from runs import compared_run, everything
from vornsim import Simulator, plugin
from vornsim.simulator import _other_connections

LEAKED = []
KILL_AFTER_TEARDOWN = []

@pytest.fixture(scope="module", autouse=True)
def close_the_leaked_connections():
    yield
    for s in LEAKED:
        s.close()

def record(name, sim, **values):
    with open(os.path.join(os.environ["RECORDS"], name + ".json"), "w") as f:
        json.dump(dict(values, pid=sim.pid), f)

def software(sim, request=None):
    """The software under test: a connection of its own to the command port."""
    s = socket.create_connection(("127.0.0.1", sim.port), timeout=10)
    if request is not None:
        s.sendall(request)
        s.recv(64)
    return s

def test_dirty(vornsim):
    record("dirty", vornsim)
    everything(vornsim)

def test_isolated(vornsim):
    record("isolated", vornsim, run=compared_run(vornsim))

@pytest.mark.vornsim(seed=5)
def test_seed_marker(vornsim):
    record("seed_marker", vornsim, seed=vornsim.seed, run=compared_run(vornsim))

@pytest.mark.vornsim(error_rate=2, args=["-r"])
def test_own_process(vornsim, vornsim_control):
    record("own_process", vornsim, error_rate=vornsim_control.get("error_rate"))

@pytest.mark.parametrize("slow", ["fault delay 1500", "time 1000"])
def test_software_that_gave_up_on_a_late_reply(vornsim, slow):
    record("gave_up_" + slow.split()[0], vornsim)
    vornsim.control(slow)
    with software(vornsim) as s:
        s.settimeout(0.3)
        s.sendall(b"C")
        with pytest.raises(socket.timeout):
            s.recv(64)

def test_quit(vornsim):
    record("quit", vornsim)
    software(vornsim, b"Quit").close()

def test_after_quit(vornsim, vornsim_command):
    record("after_quit", vornsim, version=vornsim_command.version())

def test_stop_word(vornsim):
    record("stop_word", vornsim)
    software(vornsim, b"NFXRhvzvoa").close()

def test_after_stop_word(vornsim, vornsim_command):
    record("after_stop_word", vornsim, version=vornsim_command.version())

def test_killed(vornsim):
    record("killed", vornsim)
    os.kill(vornsim.pid, signal.SIGKILL)
    vornsim.process.wait()

def test_after_kill(vornsim, vornsim_command):
    record("after_kill", vornsim, version=vornsim_command.version())

def test_leak(vornsim):
    record("leak", vornsim)
    LEAKED.append(software(vornsim, b"version"))

def test_after_leak(vornsim):
    with software(vornsim) as s:
        s.sendall(b"version")
        record("after_leak", vornsim, version=s.recv(64).decode())

@pytest.fixture(scope="module", autouse=True)
def let_go_as_it_stops():
    """Closes the leaked connections as a simulator is stopped, once the
    teardown's probe has found the line held, so that the stop need not wait
    out the program's grace (that wait is the program's own test)."""
    real_stop = Simulator.stop

    def stop(self, timeout=20.0):
        while LEAKED:
            LEAKED.pop().close()
        return real_stop(self, timeout)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Simulator, "stop", stop)
        yield

@pytest.mark.vornsim(error_rate=3)
def test_leak_own(vornsim):
    record("leak_own", vornsim)
    LEAKED.append(software(vornsim, b"version"))

def test_factory(vornsim_factory):
    made = [vornsim_factory(), vornsim_factory(seed=9, error_rate=2, args=["-r"])]
    record("factory", made[0], pids=[sim.pid for sim in made], seeds=[sim.seed for sim in made],
           rates=[sim.control.get("error_rate") for sim in made],
           versions=[sim.command.version() for sim in made])
    with pytest.raises(ValueError, match="vornsim_factory: error_rate takes a whole number"):
        vornsim_factory(error_rate=0)

def test_factory_killed(vornsim_factory):
    sim = vornsim_factory()
    os.kill(sim.pid, signal.SIGKILL)
    sim.process.wait()

def test_drop_always(vornsim):
    record("drop_always", vornsim)
    vornsim.control.fault("drop", always=True)

def test_after_drop_always(vornsim, vornsim_command):
    record("after_drop_always", vornsim, version=vornsim_command.version())

def hold_the_line_behind_the_probe(sim):
    """More software, connecting once the teardown's probe (the one
    connection to the port established) has found no other and waits for
    the late reply, and holding the line for a while: the program, ending
    then, stays until it lets go. Were it slower, it would only be a held
    line, or come too late: the test would pass without its point."""
    end = time.monotonic() + 10
    while _other_connections(sim.port, -1) != 1 and time.monotonic() < end:
        time.sleep(0.005)
    time.sleep(plugin.PROBE_TIMEOUT + 0.5)
    with software(sim):
        time.sleep(2)

def test_quit_behind_a_late_reply(vornsim):
    record("quit_behind_late", vornsim)
    vornsim.control("fault delay 2500")
    # Software that gave up on a late reply, and more of it behind, waiting
    # for the line, that sent "Quit" and left too.
    with software(vornsim) as s:
        s.sendall(b"version")
    end = time.monotonic() + 10
    while vornsim.control.faults() and time.monotonic() < end:
        time.sleep(0.01)
    with software(vornsim) as s:
        s.sendall(b"Quit")
    threading.Thread(target=hold_the_line_behind_the_probe, args=(vornsim,), daemon=True).start()

def test_after_quit_behind_a_late_reply(vornsim, vornsim_command):
    record("after_quit_behind_late", vornsim, version=vornsim_command.version())

def test_quit_and_more(vornsim):
    with open(os.path.join(os.environ["RECORDS"], "resets.log")) as f:
        record("quit_and_more", vornsim, resets=len(f.readlines()))
    with software(vornsim, b"Quit") as s:
        s.sendall(b"version")
        s.recv(64)

def test_after_quit_and_more(vornsim, vornsim_command):
    record("after_quit_and_more", vornsim, version=vornsim_command.version())

@pytest.mark.vornsim(seed=None)
def test_clock_seed(vornsim):
    record("clock_seed", vornsim, seed=vornsim.seed)

def test_killed_between_tests(vornsim):
    record("killed_between", vornsim)
    KILL_AFTER_TEARDOWN.append(vornsim.pid)

def test_after_killed_between_tests(vornsim, vornsim_command):
    record("after_killed_between", vornsim, version=vornsim_command.version())
'''

# Logs each reset (the pid it was tried on) and kills the simulators a test
# names once the test is torn down, so that the next test finds it ended.
SHARED_CONFTEST = '''
import os, signal, time
import pytest
from vornsim import Simulator

@pytest.fixture(scope="session", autouse=True)
def log_resets():
    real_reset = Simulator._reset

    def logged_reset(self, seed, *args, **kwargs):
        with open(os.path.join(os.environ["RECORDS"], "resets.log"), "a") as f:
            f.write("%d\\n" % self.pid)
        return real_reset(self, seed, *args, **kwargs)

    # Undone when the run ends: it runs in the interpreter of the tests that run it.
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Simulator, "_reset", logged_reset)
        yield

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    yield
    for pid in getattr(item.module, "KILL_AFTER_TEARDOWN", []):
        os.kill(pid, signal.SIGKILL)
        # Ended, not yet reaped: every thread gone (with the last one its
        # sockets), the first one a zombie.
        end = time.monotonic() + 10
        while time.monotonic() < end:
            with open("/proc/%d/stat" % pid) as f:
                if (f.read().rsplit(")", 1)[1].split()[0] == "Z"
                        and os.listdir("/proc/%d/task" % pid) == [str(pid)]):
                    break
            time.sleep(0.01)
    item.module.KILL_AFTER_TEARDOWN = []
'''


# Runs of the shared suite by the tests they ran, for the cases that read
# the same run: some wait out the program's grace for a held line.
_RUNS = {}


@pytest.fixture
def shared_run(run_suite, pytester, monkeypatch):
    """Runs the named tests of the shared suite, in that order; returns the
    Run and the records (name: values, and "resets": the pid of every reset
    tried, in order). A run of the same tests made before is returned again."""
    def run(*tests):
        if tests in _RUNS:
            return _RUNS[tests]
        records = pytester.mkdir("records")
        (records / "resets.log").write_text("")
        monkeypatch.setenv("RECORDS", str(records))
        done = run_suite({"test_shared.py": SHARED_SUITE, "conftest.py": SHARED_CONFTEST}, "--strict-markers",
                         *["test_shared.py::" + test for test in tests])
        found = {"resets": [int(pid) for pid in (records / "resets.log").read_text().split()]}
        for name in os.listdir(records):
            if name.endswith(".json"):
                with open(records / name) as f:
                    found[name[:-len(".json")]] = json.load(f)
        _RUNS[tests] = done, found
        return done, found
    return run


def alive(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"vornsim" in f.read()
    except OSError:
        return False


def test_every_test_gets_a_fresh_start_from_the_shared_simulator(shared_run):
    run, rec = shared_run("test_dirty", "test_isolated", "test_seed_marker")
    assert rec["dirty"]["pid"] == rec["isolated"]["pid"] == rec["seed_marker"]["pid"], run
    # JSON turned the tuples into lists.
    assert rec["isolated"]["run"] == json.loads(json.dumps(fresh_run(42)))
    assert rec["seed_marker"]["seed"] == 5
    assert rec["seed_marker"]["run"] == json.loads(json.dumps(fresh_run(5)))


def test_a_late_reply_to_software_that_has_gone_is_no_held_line(shared_run):
    run, rec = shared_run("test_dirty", "test_software_that_gave_up_on_a_late_reply", "test_quit")
    # No warning for them, and the shared simulator served on.
    assert rec["gave_up_fault"]["pid"] == rec["gave_up_time"]["pid"] == rec["quit"]["pid"] == rec["dirty"]["pid"]
    assert "test_software_that_gave_up" not in run.output.split("warnings summary")[-1], run


def test_options_of_its_own_get_a_process_of_its_own(shared_run):
    run, rec = shared_run("test_dirty", "test_own_process")
    assert rec["own_process"]["pid"] != rec["dirty"]["pid"]
    assert rec["own_process"]["error_rate"] == 2
    assert run.outcomes["test_own_process"] == ("passed", ""), run


@pytest.mark.parametrize("fault, more, carried_out", [
    (None, [], True),
    (None, [b"version", b"C"], True),  # not the last request
    ("silence", [], True),
    ("delay 10 jitter 5", [], True),
    ("drop", [], False),
    ("reset", [], False),
])
def test_a_quit_counts_when_carried_out_whatever_its_reply(fault, more, carried_out):
    """A "Quit" the simulator carried out is counted, and ends it, even when
    a fault changed its reply or more requests followed it; one a broken
    line kept from it leaves it serving. The teardown goes by that count."""
    with Simulator(seed=42) as sim:
        if fault is not None:
            sim.control("fault " + fault)
        # The software holds the line: the simulator cannot end meanwhile.
        with socket.create_connection(("127.0.0.1", sim.port), timeout=10) as software:
            software.sendall(b"Quit")
            for request in more:
                assert software.recv(64)
                software.sendall(request)
            deadline = time.monotonic() + 10
            while sim.control.get("requests") < 1 + len(more) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert sim.control.get("quits") == int(carried_out)
        if carried_out:
            assert sim.process.wait(10) == 0
        else:
            assert sim.command.version() == "2016-09-12"


def test_the_port_probe_clears_the_faults_a_test_left(shared_run):
    run, rec = shared_run("test_drop_always", "test_after_drop_always")
    assert rec["after_drop_always"]["pid"] == rec["drop_always"]["pid"], run
    assert rec["after_drop_always"]["version"] == "2016-09-12"


def test_a_quit_followed_by_more_requests_retires_the_shared_simulator(shared_run):
    run, rec = shared_run("test_dirty", "test_quit_and_more", "test_after_quit_and_more")
    ending = rec["quit_and_more"]["pid"]
    assert rec["after_quit_and_more"]["pid"] != ending, run
    # The ending process is not reset for the next test.
    assert ending not in rec["resets"][rec["quit_and_more"]["resets"]:]


def test_a_quit_that_waited_behind_a_late_reply_retires_the_shared_simulator(shared_run):
    """The "Quit" is carried out only once the late reply has gone, during
    the teardown's probe, after the teardown counted the "Quit"s: the next
    test's set-up finds it counted and replaces the simulator."""
    run, rec = shared_run("test_dirty", "test_quit_behind_a_late_reply", "test_after_quit_behind_a_late_reply")
    ending = rec["quit_behind_late"]["pid"]
    assert rec["after_quit_behind_late"]["pid"] != ending, run
    assert rec["after_quit_behind_late"]["version"] == "2016-09-12"
    assert run.outcomes["test_after_quit_behind_a_late_reply"] == ("passed", ""), run
    assert run.outcomes["test_quit_behind_a_late_reply"] == ("passed", ""), run


def test_a_clock_seed_gets_a_process_of_its_own(shared_run):
    run, rec = shared_run("test_dirty", "test_clock_seed")
    assert run.outcomes["test_clock_seed"] == ("passed", ""), run
    assert rec["clock_seed"]["seed"] is None
    assert rec["clock_seed"]["pid"] not in rec["resets"]


def test_a_shared_simulator_that_died_between_tests_is_replaced_at_the_next_reset(shared_run):
    run, rec = shared_run("test_killed_between_tests", "test_after_killed_between_tests")
    assert run.outcomes["test_after_killed_between_tests"] == ("passed", ""), run
    dead, after = rec["killed_between"]["pid"], rec["after_killed_between"]["pid"]
    assert after != dead
    # The reset was tried on the dead one, then on its replacement.
    assert rec["resets"][rec["resets"].index(after) - 1] == dead


@pytest.mark.parametrize("unfit, after", [
    ("quit", "after_quit"),
    ("stop_word", "after_stop_word"),
    ("killed", "after_kill"),
    ("leak", "after_leak"),
])
def test_a_simulator_left_unfit_is_replaced_for_the_next_test(shared_run, unfit, after):
    run, rec = shared_run("test_dirty", "test_" + unfit, "test_" + after)
    assert rec[after]["pid"] != rec[unfit]["pid"]
    assert rec[after]["version"].rstrip() == "2016-09-12"
    assert run.outcomes["test_" + after] == ("passed", ""), run


def test_a_simulator_that_ended_badly_fails_its_test(shared_run):
    run, _ = shared_run("test_dirty", "test_killed", "test_after_kill", "test_factory_killed", "test_factory")
    outcome, message = run.outcomes["test_killed"]
    assert outcome == "error" and "vornsim ended with status -9" in message, run
    assert run.returncode == 1, run
    outcome, message = run.outcomes["test_factory_killed"]
    assert outcome == "error" and "vornsim ended with status -9" in message, run
    failed = {name for name, (outcome, _) in run.outcomes.items() if outcome != "passed"}
    assert failed == {"test_killed", "test_factory_killed"}, run


def test_a_command_port_still_held_at_teardown_is_warned_about(shared_run):
    """The shared simulator's leak is the run of the "leak" case above; a
    process of its own in a run of its own."""
    warning = ("VornsimWarning: the software under test still held the command port of vornsim (127.0.0.1:")
    for tests, test in ((("test_dirty", "test_leak", "test_after_leak"), "test_leak"),
                        (("test_leak_own",), "test_leak_own")):
        run, _ = shared_run(*tests)
        assert run.outcomes[test] == ("passed", ""), run
        assert "test_shared.py::%s\n" % test in run.output, run
        assert run.output.count(warning) == 1, run
        assert re.search(r"\b1 warning\b", run.output), run


def test_factory_simulators_are_the_tests_own_and_stopped_afterwards(shared_run):
    run, rec = shared_run("test_dirty", "test_factory")
    assert run.outcomes["test_factory"] == ("passed", ""), run
    made = rec["factory"]
    assert len(set(made["pids"] + [rec["dirty"]["pid"]])) == 3
    assert made["seeds"] == [42, 9] and made["rates"] == [1, 2]
    assert made["versions"] == ["2016-09-12"] * 2
    # Nothing of the run is left running, the shared simulator included.
    left = [pid for values in rec.values() if isinstance(values, dict)
            for pid in values.get("pids", [values["pid"]]) if alive(pid)]
    assert left == []


REPORT_SUITE = '''
import json, os, socket, struct
import pytest

# Per test: its simulator and the bytes its control connection had received
# when the test ended.
WATCHED = []

def received(sim):
    """The kernel's count of the bytes the plugin's control connection received."""
    info = sim.control._sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return struct.unpack_from("=Q", info, 128)[0]  # tcpi_bytes_received

def watch(name, *sims, **values):
    for sim in sims:
        WATCHED.append((name, sim, received(sim)))
    with open(os.path.join(os.environ["RECORDS"], name + ".json"), "w") as f:
        json.dump(dict(values, ports=[sim.port for sim in sims]), f)

def test_before(vornsim):
    vornsim.command.request("left by the test before")

def test_fails(vornsim):
    command, ctl = vornsim.command, vornsim.control
    command.version()
    ctl.fault("garble")
    command.request("C01")
    command.request_bytes(bytes([0xe9, 0x7f, 0x08, 0x0c, 0x09, 0x22, 0x78, 0x5c, 0x0d, 0x0a]))
    ctl.power_off()
    ctl.power_on()
    watch("fails", vornsim)
    assert False, "as it should"

def test_passes(vornsim):
    for _ in range(50):
        vornsim.command.version()
    watch("passes", vornsim)

def test_fails_after_many(vornsim):
    for _ in range(1003):
        vornsim.command.version()
    vornsim.control.power_off()
    vornsim.control.power_on()
    watch("many", vornsim)
    assert False, "as it should"

def test_factory_fails(vornsim_factory):
    one, two = vornsim_factory(), vornsim_factory(seed=7)
    one.command.request("to the first")
    two.command.request("to the second")
    watch("factory", one, two)
    assert False, "as it should"
'''

# Before the fixtures are torn down: how many bytes each watched control
# connection received since its test ended, the report's reading included.
REPORT_CONFTEST = '''
import json, os
import pytest

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    for name, sim, before in item.module.WATCHED:
        path = os.path.join(os.environ["RECORDS"], name + ".json")
        with open(path) as f:
            values = json.load(f)
        values.setdefault("read", []).append(item.module.received(sim) - before)
        with open(path, "w") as f:
            json.dump(values, f)
    item.module.WATCHED.clear()
    yield
'''


def exchanges(text):
    """The lines of a report section, each time of the history as T."""
    return [re.sub(r"^ +[0-9]+\.[0-9]{3}  ", "T  ", line) for line in text.split("\n")]


def test_a_failed_test_shows_its_exchanges_on_the_command_port_and_a_passing_one_reads_nothing(
        run_suite, monkeypatch, tmp_path):
    monkeypatch.setenv("RECORDS", str(tmp_path))
    run = run_suite({"test_report.py": REPORT_SUITE, "conftest.py": REPORT_CONFTEST})
    rec = {name[:-len(".json")]: json.loads((tmp_path / name).read_text()) for name in os.listdir(tmp_path)}
    assert {name for name, (outcome, _) in run.outcomes.items() if outcome != "passed"} == {
        "test_fails", "test_fails_after_many", "test_factory_fails"}, run

    port = rec["fails"]["ports"][0]
    assert exchanges(run.sections["test_fails"][plugin.SECTION]) == [
        "  3 requests on 127.0.0.1:%d (t: seconds since vornsim started)" % port,
        r'T  "version" -> "2016-09-12\r\n"',
        r'T  "C01" -> "0c  00 00  00 \r\n"  [fault: garble]',
        r'''T  "\u00e9\u007f\u0008\u000c\t\"x\\\r\n" -> "-Eunknown command '\u00e9\u007f\u0008\u000c\t\"x\\\r\n'\r\n"''',
        "T  power off",
        "T  power on",
    ], run
    # Shown in the report of the failure, and read only for it.
    assert len(re.findall(r"^-+ %s -+$" % plugin.SECTION, run.output, re.M)) == 2, run
    assert run.output.count(" %s (vornsim_factory #" % plugin.SECTION) == 2, run
    assert rec["fails"]["read"][0] > 0
    assert plugin.SECTION not in run.sections["test_passes"]
    assert rec["passes"]["read"] == [0]

    lines = exchanges(run.sections["test_fails_after_many"][plugin.SECTION])
    assert lines[:2] == [
        "  1003 requests on 127.0.0.1:%d (t: seconds since vornsim started)" % rec["many"]["ports"][0],
        "  (5 earlier requests were not kept: the history holds the last 1000 entries)"], run
    assert lines[2:] == [r'T  "version" -> "2016-09-12\r\n"'] * 998 + ["T  power off", "T  power on"]

    first, second = rec["factory"]["ports"]
    sections = run.sections["test_factory_fails"]
    assert sorted(sections) == ["%s (vornsim_factory #%d, port %d)" % (plugin.SECTION, n, p)
                                for n, p in ((1, first), (2, second))], run
    for n, (p, request) in enumerate(((first, "to the first"), (second, "to the second")), 1):
        assert exchanges(sections["%s (vornsim_factory #%d, port %d)" % (plugin.SECTION, n, p)]) == [
            "  1 request on 127.0.0.1:%d (t: seconds since vornsim started)" % p,
            r'''T  "%s" -> "-Eunknown command '%s'\r\n"''' % (request, request)]
    assert rec["factory"]["read"][0] > 0 and rec["factory"]["read"][1] > 0


MARKED = '''
import pytest

@pytest.mark.vornsim({marker})
def test_marked_{case}(vornsim):
    pass
'''

BAD_MARKERS = [
    ("seed='abc'", "vornsim marker: seed 'abc' is not a whole decimal number"),
    ("seed=1.5", "vornsim marker: seed 1.5 is not a whole decimal number"),
    ("seed=True", "vornsim marker: seed True is not a whole decimal number"),
    ("seed=2 ** 63", "vornsim marker: seed 9223372036854775808 is out of range (a 64-bit signed number)"),
    ("error_rate=0", "vornsim marker: error_rate takes a whole number from 1 to 2147483647, not 0"),
    ("error_rate='3'", "vornsim marker: error_rate takes a whole number from 1 to 2147483647, not '3'"),
    ("args='-r'", "vornsim marker: args takes a list of strings, not '-r'"),
    ("args=[1]", "vornsim marker: args takes a list of strings, not [1]"),
    ("3", "vornsim marker: takes the keywords seed, error_rate, args only, not 3"),
    ("rate=2", "vornsim marker: takes the keywords seed, error_rate, args only, not rate"),
]


@pytest.mark.parametrize("marker, expected", BAD_MARKERS, ids=[marker for marker, _ in BAD_MARKERS])
def test_a_bad_marker_fails_its_test_at_set_up(run_suite, marker, expected):
    run = run_suite({"test_marker.py": MARKED.format(marker=marker, case=0)}, "--strict-markers")
    outcome, message = run.outcomes["test_marked_0"]
    assert outcome == "error" and expected in message, run


OPTIONS_SUITE = '''
import os

def test_shared(vornsim):
    with open(os.path.join(os.environ["RECORDS"], "seed"), "w") as f:
        f.write(str(vornsim.seed))

def test_factory(vornsim_factory):
    vornsim_factory()
'''


@pytest.mark.parametrize("args, ini, env, expected", [
    (["--vornsim-seed", "abc"], "", {}, "--vornsim-seed: 'abc' is not a whole decimal number"),
    (["--vornsim-seed", "9223372036854775808"], "", {},
     "--vornsim-seed: '9223372036854775808' is out of range (a 64-bit signed number)"),
    ([], "vornsim_seed = 0x10", {}, "ini option vornsim_seed: '0x10' is not a whole decimal number"),
    (["--vornsim-binary", "/nonexistent/vornsim"], "", {},
     "vornsim not found: --vornsim-binary is /nonexistent/vornsim, which is not an executable file"),
    ([], "vornsim_binary = no-such-vornsim", {"PATH": "/nonexistent-bin"},
     "vornsim not found: ini option vornsim_binary is no-such-vornsim, which is not on the PATH (/nonexistent-bin)"),
    ([], "", {"VORNSIM": "/nonexistent/vornsim"},
     "vornsim not found: $VORNSIM is /nonexistent/vornsim, which is not an executable file"),
    ([], "", {"VORNSIM": None, "PATH": "/nonexistent-bin"},
     "vornsim not found: no vornsim on the PATH (/nonexistent-bin), and $VORNSIM is not set"),
    (["--vornsim-seed", "9"], "vornsim_seed = 5\nvornsim_binary = {vornsim}", {"VORNSIM": None}, 9),
    ([], "vornsim_seed = -3", {}, -3),
], ids=["seed-not-a-number", "seed-too-big", "ini-seed", "binary-path", "ini-binary-name", "env-binary",
        "no-binary", "command-line-wins", "ini-seed-taken"])
def test_the_options_reach_every_fixture_and_a_bad_one_fails_at_set_up(run_suite, monkeypatch, tmp_path, args,
                                                                        ini, env, expected):
    ini = ini.format(vornsim=find_vornsim())
    for name, value in dict(env, RECORDS=str(tmp_path)).items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    run = run_suite({"test_options.py": OPTIONS_SUITE, "pytest.ini": "[pytest]\n" + ini + "\n"}, *args)
    if isinstance(expected, int):
        assert run.returncode == 0, run
        assert (tmp_path / "seed").read_text() == str(expected)
        return
    for test in ("test_shared", "test_factory"):
        outcome, message = run.outcomes[test]
        assert outcome == "error" and expected in message, run
    # Each said once, not again as raised while handling another error.
    assert "During handling of the above exception" not in run.output, run


ENDED_BY_SIGTERM = '''
import json, os, time

def test_waits_for_the_signal(vornsim, vornsim_factory):
    sims = [vornsim, vornsim_factory()]
    records = os.environ["RECORDS"]
    with open(records + ".part", "w") as f:
        json.dump({"pids": [sim.pid for sim in sims], "folders": [sim.folder for sim in sims]}, f)
    os.rename(records + ".part", records)
    time.sleep(120)
'''


def wait_for(check, seconds):
    """Polls check until it is true or the seconds have passed; its last result."""
    end = time.monotonic() + seconds
    while not check() and time.monotonic() < end:
        time.sleep(0.02)
    return check()


def test_a_run_ended_by_sigterm_leaves_no_simulator_and_no_folder(tmp_path):
    """A pytest process of its own, since its end is the point."""
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "test_sigterm.py").write_text(ENDED_BY_SIGTERM)
    records = tmp_path / "records.json"
    env = dict(os.environ, RECORDS=str(records), PYTHONPATH=os.pathsep.join([SOURCE, HERE]),
               PYTHONDONTWRITEBYTECODE="1")
    run = subprocess.Popen([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *TREE_PLUGIN, str(suite)],
                           cwd=suite, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    made = {"pids": [], "folders": []}
    try:
        assert wait_for(records.exists, 60), "the test never started its simulators"
        made = json.loads(records.read_text())
        run.send_signal(signal.SIGTERM)
        assert run.wait(60) == -signal.SIGTERM
        assert wait_for(lambda: not any(alive(pid) for pid in made["pids"]), 10)
        assert [folder for folder in made["folders"] if os.path.exists(folder)] == []
    finally:
        run.kill()
        run.wait()
        for pid in made["pids"]:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
