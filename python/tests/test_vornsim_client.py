"""The Python clients and fixtures against the real simulator."""

import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import vornsim
import vornsim_client
from vornsim import (VERSION, CommandClient, ControlClient, ControlError, Frame, SimulatedError,
                     Simulator, VornsimError, command_word, free_port)
from conftest import PROJECT
from vornsim.command import frame_requested, reply_line_ends
from vornsim.control import SEED_RANGE
from vornsim.frame import MAX_POSITION
from vornsim.plugin import HISTORY_KEPT, MOST_ERROR_RATE
from vornsim.simulator import C_REPLY_DELAY_MS, LONGEST_FAULT_DELAY_MS, LONGEST_REPLY


def test_command_client_sees_what_the_software_sees(vornsim_command):
    assert vornsim_command.version() == VERSION
    frame = vornsim_command.status(command_word(hc=True, neon=True, hear=True))
    assert frame.as_dict() == {"shutter_open": 0, "shutter_closed": 1, "lamp_hc": 1, "lamp_neon": 1,
                               "lamp_hear": 1, "decker": 0, "prism": 0}
    assert vornsim_command.request("what now") == "-Eunknown command 'what now'"
    # Carriage returns belong to the command word; every byte comes back.
    assert vornsim_command.request("version\r\n") == "-Eunknown command 'version\r\n'"
    assert vornsim_command.request("\xe9") == "-Eunknown command '\xe9'"


def test_control_client_reads_and_sets_the_state(vornsim, vornsim_control):
    ctl = vornsim_control
    ctl.freeze()
    ctl.set("decker", 300)
    ctl.set("prism", 5)
    ctl.set("shutter_open", 1)
    assert vornsim.command.status() == Frame(0x18, 300, 5)
    assert ctl.get("decker") == 300
    assert ctl.get()["c_commands"] == 1
    with pytest.raises(ControlError, match="decker takes a whole number in 0..1023"):
        ctl.set("decker", 2000)
    with pytest.raises(ControlError, match="unknown command 'launch'"):
        ctl("launch")
    with pytest.raises(ControlError, match="history takes a count in 0..1000"):
        ctl.history(5000)
    entry = ctl.history(1)[0]
    assert (entry["request"], entry["reply"]) == ("C", "18  01 2c  00 05 !!\r\n")


def test_faults_reach_the_command_client(vornsim):
    ctl, command = vornsim.control, vornsim.command
    ctl.fault("error")
    assert command.version() == VERSION
    with pytest.raises(SimulatedError):
        command.status()
    ctl.fault("silence")
    command.timeout = 0.5
    with pytest.raises(TimeoutError):
        command.connect().request("version")
    command.close()
    ctl.fault("drop")
    with pytest.raises(ConnectionError):
        command.request("C")
    assert ctl.faults() == []
    assert command.version() == VERSION


def test_repeated_faults_through_the_client(vornsim):
    ctl, command = vornsim.control, vornsim.command
    ctl.time(0.01)  # the faults' own waits, not the 100 ms of each "C" reply
    ctl.fault("error", times=2)
    ctl.fault("delay", 0, jitter=5, always=True)
    ctl.fault("drop", chance=0.25)
    ctl.fault("delay", arg=250)
    assert ctl.faults() == [{"fault": "error", "times": 2}, {"fault": "delay 0 jitter 5", "times": "always"},
                            {"fault": "drop", "chance": 0.25}, "delay 250"]
    for _ in range(2):
        with pytest.raises(SimulatedError):
            command.status()
    # The always entry fires on every request and holds back the rest.
    assert command.version() == VERSION
    assert ctl.faults()[0] == {"fault": "delay 0 jitter 5", "times": "always"}
    ctl.fault("clear")
    # The client gathers a reply split into pieces.
    ctl.fault("split", 3, 30, times=2)
    for _ in range(2):
        assert command.status() == Frame(0x08, 0, 0)
    assert [entry["fault"] for entry in ctl.history(2)] == ["split 3 30"] * 2
    ctl.fault("truncate", 5)
    with pytest.raises(ConnectionError, match="in the middle of a reply"):
        command.status()
    with pytest.raises(ControlError, match="chance takes a probability above 0 and at most 1"):
        ctl.fault("error", chance=1.5)
    with pytest.raises(ControlError, match="one repetition"):
        ctl.fault("error", times=2, always=True)


@pytest.mark.parametrize("args, words, queued, requests, fired", [
    (("drop",), dict(on_c=True, times=2), {"fault": "drop on C", "times": 2},
     ["version", "C", "version", "C", "C"], [1, 3]),
    (("reset",), dict(after=2), "reset after 2", ["C", "version", "version", "C"], [2]),
    (("drop",), dict(after=1, on_c=True), "drop on C after 1", ["C", "version", "C", "C"], [2]),
    (("delay", 0), dict(jitter=5, on_c=True, after=1, chance=1.0),
     {"fault": "delay 0 jitter 5 on C after 1", "chance": 1.0}, ["C", "version", "C", "C"], [2, 3]),
], ids=["on-c", "after", "on-c-after", "with-jitter-and-chance"])
def test_an_aimed_fault_fires_on_the_request_it_is_aimed_at(vornsim, args, words, queued, requests, fired):
    ctl, command = vornsim.control, vornsim.command
    ctl.time(0.01)  # which requests the fault hits, not the 100 ms of each "C" reply
    ctl.fault(*args, **words)
    assert ctl.faults() == [queued]
    for request in requests:
        try:
            command.request(request)
        except ConnectionError:
            pass  # a drop or a reset: the next request connects again
    name = queued if isinstance(queued, str) else queued["fault"]
    entries = ctl.history(len(requests))
    assert [entry["request"] for entry in entries] == requests
    assert [i for i, entry in enumerate(entries) if entry.get("fault") == name] == fired
    assert all(entry.get("fault") in (None, name) for entry in entries)


def test_the_power_cycle_through_the_client(vornsim):
    ctl, command = vornsim.control, vornsim.command
    ctl.set("decker", 300)
    command.status(command_word(hc=True, prism_up=True))
    ctl.power_off()
    assert ctl.get("power") == 0 and ctl.get("lamp_hc") == 0 and ctl.get("prism_plus") == 0
    with pytest.raises(ConnectionError):  # closed by the power cut
        command.version()
    with pytest.raises(ConnectionRefusedError):
        command.version()
    ctl.power_on()
    assert command.status() == Frame(0x08, 300, ctl.get("prism"))
    ctl.power_off(200)
    off = time.monotonic()
    while True:  # back by itself
        try:
            assert command.version() == VERSION
            break
        except ConnectionError:
            assert time.monotonic() - off < 10
            time.sleep(0.02)
    assert time.monotonic() - off >= 0.15
    assert [entry["event"] for entry in ctl.history() if "event" in entry] == ["power off", "power on"] * 2


def test_a_time_out_closes_the_line_so_the_late_reply_answers_nothing(vornsim):
    vornsim.control.fault("delay", 800)
    command = vornsim.command
    command.timeout = 0.5
    with pytest.raises(TimeoutError):
        command.request("version")
    assert not command.connected
    command.timeout = 5
    assert command.request("what") == "-Eunknown command 'what'"
    assert command.version() == VERSION


def test_the_fixture_keeps_the_line_free_until_used(vornsim):
    # The software under test connects on its own; the fixture holds nothing.
    with socket.create_connection(("127.0.0.1", vornsim.port), timeout=5) as software:
        software.sendall(b"version")
        assert software.recv(64) == b"2016-09-12\r\n"
    assert not vornsim.command.connected


KILLED_SIMULATOR = """
import os, signal

def test_the_simulator_dies(vornsim):
    os.kill(vornsim.pid, signal.SIGKILL)
    vornsim.process.wait()
"""


def test_the_fixture_fails_a_test_whose_simulator_ends_badly(run_suite):
    run = run_suite({"test_killed.py": KILLED_SIMULATOR})
    assert run.returncode == 1, run
    assert "vornsim ended with status -9" in run.outcomes["test_the_simulator_dies"][1], run


OLD_CONFTEST = "from vornsim_client import vornsim, vornsim_command, vornsim_control  # noqa: F401\n"
OLD_TESTS = """
from vornsim_client import Frame

def test_first(vornsim_command, vornsim_control):
    vornsim_control.set("decker", 300)
    assert vornsim_command.status() == Frame(0x08, 300, 0)

def test_second(vornsim):
    assert vornsim.control.get("decker") == 0
"""


def test_every_public_name_is_documented():
    undocumented = []
    for name in vornsim.__all__:
        item = getattr(vornsim, name)
        if not callable(item):
            continue
        members = vars(item).items() if isinstance(item, type) else []
        for member, value in [(name, item)] + [(name + "." + m, v) for m, v in members if not m.startswith("_")]:
            if callable(value) or isinstance(value, (property, classmethod)):
                undocumented += [] if getattr(value, "__doc__", None) else [member]
    assert undocumented == []


def test_the_old_module_name_gives_the_same_names(run_suite):
    assert vornsim_client.__all__ == vornsim.__all__
    for name in vornsim.__all__:
        assert getattr(vornsim_client, name) is getattr(vornsim, name), name
    # A conftest written for the module, without the plugin: a process per test, as before.
    run = run_suite({"conftest.py": OLD_CONFTEST, "test_old.py": OLD_TESTS}, plugin=("-p", "no:vornsim"))
    assert run.returncode == 0, run
    assert run.outcomes == {"test_first": ("passed", ""), "test_second": ("passed", "")}


def frozen_steps(seed, passes=10):
    """Decker positions pass by pass, and simulated errors meanwhile (the
    "C" replies on a quick clock: their draws count, not their 100 ms)."""
    with Simulator(seed=seed, error_rate=3) as sim:
        ctl = sim.control
        ctl.freeze()
        ctl.time(0.01)
        ctl.set("decker_plus", 1)
        positions, errors = [], ""
        for _ in range(passes):
            ctl.step(1)
            positions.append(ctl.get("decker"))
            errors += "E" if sim.command.request(command_word(decker_up=True)) == "asdf !!" else "."
        return positions, errors


def test_the_same_seed_gives_the_same_run():
    first = frozen_steps(7)
    assert frozen_steps(7) == first
    assert frozen_steps(8) != first
    assert "E" in first[1] and "." in first[1]


def test_ready_file_and_clean_end_on_sigterm():
    sim = Simulator(seed=None, control=False).start()
    try:
        ready = os.path.join(sim.folder, "ready")
        with open(ready) as f:
            assert f.read() == "port=%d\ncontrol_port=0\npid=%d\n" % (sim.port, sim.pid)
        # The line follows the ready file, a moment later.
        line = "Vorn-Simulator: listening on port %d\n" % sim.port
        end = time.monotonic() + 10
        while line not in sim.stderr() and time.monotonic() < end:
            time.sleep(0.01)
        assert line in sim.stderr()
        assert sim.stop() == 0
        assert not os.path.exists(ready)
        assert "good-bye (pid=%d)" % sim.pid in sim.trace()
    finally:
        sim.cleanup()


def test_the_callers_environment_does_not_reach_the_simulator(monkeypatch):
    monkeypatch.setenv("VORNSIM_CONTROL_PORT", str(free_port()))
    monkeypatch.setenv("TCPIP_STOPWORD", "halt")
    with Simulator(control=False) as sim:
        with open(os.path.join(sim.folder, "ready")) as f:
            assert "control_port=0\n" in f.read()
        assert sim.command.request("halt") == "-Eunknown command 'halt'"
        # The stop word comes back without CR LF, and the server ends.
        assert sim.command.request("NFXRhvzvoa") == "NFXRhvzvoa"
        assert sim.stop() == 0


@pytest.mark.parametrize("args, ready_elsewhere, error", [
    (["-c", "0"], False, ConnectionError),  # started, but its control port never opens
    ([], True, VornsimError),  # started, but never ready where the client looks
], ids=["control-refused", "not-ready"])
def test_a_failed_start_leaves_no_process_and_no_folder(tmp_path, monkeypatch, args, ready_elsewhere,
                                                        error):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    env = {"VORNSIM_READY_FILE": str(tmp_path / "ready")} if ready_elsewhere else None
    sim = Simulator(args=args, env=env, timeout=0.5)
    try:
        with pytest.raises(error):
            sim.start()
        assert sim.process.poll() is not None
        assert os.listdir(scratch) == []
    finally:
        sim.cleanup()


def test_quit_over_the_command_port():
    with Simulator() as sim:
        with CommandClient(sim.port) as command:
            assert command.quit() == "ok"
        assert sim.process.wait(20) == 0


def test_command_word():
    assert command_word() == "C00000000"
    assert command_word(hc=True, decker_up=True) == "C01000001"
    assert command_word(prism_down=True, decker_down=True) == "C00001010"
    assert Frame.parse("0c  01 2c  00 05 !!\r\n") == Frame(0x0c, 300, 5)
    assert Frame.parse("asdf !!") is None
    assert Frame.parse("0c  01 2c  00 05 ??") is None


@pytest.mark.parametrize("args, message", [
    (["-z"], "option '-z' unknown"),
    (["--bogus"], "unknown or parameter missing"),
])
def test_a_simulator_that_cannot_start_says_why_at_once(args, message):
    sim = Simulator(args=args)
    began = time.monotonic()
    with pytest.raises(VornsimError, match=message):
        sim.start()
    # Not after the 20 s the start may take.
    assert time.monotonic() - began < 10
    sim.cleanup()


def test_reset_connects_a_closed_control_client_again(vornsim):
    vornsim.control.close()
    vornsim.reset()
    assert vornsim.control.connected
    assert vornsim.control.get("power") == 1


@pytest.mark.parametrize("reply, frame", [
    ("1f  03 ff  03 ff !!", Frame(0x1f, 1023, 1023)),
    ("00  00 00  00 00 !!\r\n", Frame(0, 0, 0)),
    ("-1  01 2c  00 05 !!", None),
    ("+8  01 2c  00 05 !!", None),
    (" 8  01 2c  00 05 !!", None),
    ("0C  01 2C  00 05 !!", None),
    ("2c  01 2c  00 05 !!", None),  # status bit 5
    ("0c  04 00  00 05 !!", None),  # decker 1024
    ("0c  01 2c  ff ff !!", None),
    ("0c  01 2c  00 05 !!\n", None),
])
def test_frame_parse_takes_only_what_the_simulator_sends(reply, frame):
    assert Frame.parse(reply) == frame


@pytest.fixture
def peer():
    """Starts a misbehaving server on 127.0.0.1 and returns its port. It answers
    the first request with ``pieces`` (bytes to send, or seconds to pause),
    sets the event ``sent`` if given, then closes if ``close``, else waits for
    the client to go."""
    threads = []

    def start(pieces, close, sent=None):
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(10)

        def serve():
            try:
                with listener, listener.accept()[0] as conn:
                    conn.settimeout(10)
                    conn.recv(4096)
                    for piece in pieces:
                        if isinstance(piece, bytes):
                            conn.sendall(piece)
                        else:
                            time.sleep(piece)
                    if sent is not None:
                        sent.set()
                    while not close and conn.recv(4096):
                        pass
            except OSError:
                pass  # the client gave up

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        threads.append(thread)
        return listener.getsockname()[1]

    yield start
    for thread in threads:
        thread.join(10)


def trickle(reply):
    """The reply a byte at a time, 0.1 s apart: each byte well within the
    clients' limit of 0.5 s, the whole reply not."""
    return [piece for byte in reply for piece in (0.1, bytes([byte]))]


@pytest.mark.parametrize("client, line, pieces, close, error", [
    pytest.param("command", "C", [b"0c  01"], True, ConnectionError, id="command-cut"),
    pytest.param("command", "version", trickle(b"2016-09-12\r\n"), False, TimeoutError,
                 id="command-trickle"),
    pytest.param("control", "get", [b'{"decker":'], True, ConnectionError, id="control-cut"),
    pytest.param("control", "get", [b"<html>\n"], False, ControlError, id="not-json"),
    pytest.param("control", "get decker", [b'{"decker":NaN}\n'], False, ControlError, id="nan"),
    pytest.param("control", "history 1", [b'[{"t":-Infinity}]\n'], False, ControlError,
                 id="infinity-inside"),
    pytest.param("control", "get", [b'{"time_scale":1e999}\n'], False, ControlError,
                 id="float-overflow"),
    pytest.param("control", "get", [b"[1,2]\n"], False, ControlError, id="array-for-object"),
    pytest.param("control", "set decker 3", [b'"ok"\n'], False, ControlError, id="string-for-object"),
    pytest.param("control", "faults", [b'{"ok":true}\n'], False, ControlError, id="object-for-array"),
    pytest.param("control", "freeze", [b'{"ok":true}\n{"ok":true}\n'], False, ControlError,
                 id="two-lines"),
    pytest.param("control", "freeze", trickle(b'{"ok":true}\n'), False, TimeoutError,
                 id="control-trickle"),
])
def test_a_reply_the_simulator_cannot_send_raises_and_closes(peer, client, line, pieces, close, error):
    port = peer(pieces, close)
    if client == "command":
        with CommandClient(port, timeout=0.5) as command:
            with pytest.raises(error):
                command.request(line)
            assert not command.connected
    else:
        with ControlClient(port, timeout=0.5) as control:
            with pytest.raises(error):
                control(line)
            with pytest.raises(ConnectionError):
                control("get")


# select() refuses a descriptor from this number on: a client must not care.
FD_SETSIZE = 1024


@pytest.fixture
def high_descriptors():
    """Takes every free descriptor up to FD_SETSIZE (raising the soft limit
    of open files within the hard one where needed), so that each socket
    made until teardown is numbered above it, as in a process with many
    files open."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The taken ones, and room above them for the sockets of a test.
    needed = FD_SETSIZE + 64
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip("the hard limit of open files (RLIMIT_NOFILE) is %d, below the %d a socket above "
                    "descriptor %d needs" % (hard, needed, FD_SETSIZE))
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    taken = []
    try:
        # The lowest free number each time: at most FD_SETSIZE of them.
        taken.append(os.open(os.devnull, os.O_RDONLY))
        while taken[-1] < FD_SETSIZE:
            taken.append(os.dup(taken[0]))
        yield
    finally:
        for fd in taken:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_the_clients_talk_on_a_descriptor_select_cannot_take(vornsim, high_descriptors):
    with CommandClient(vornsim.port, timeout=0.5) as command, \
            ControlClient(vornsim.control_port, timeout=5) as control:
        assert command._sock.fileno() > FD_SETSIZE and control._sock.fileno() > FD_SETSIZE
        control.freeze()
        control.set("decker", 300)
        assert command.status() == Frame(0x08, 300, 0)
        assert control.get("c_commands") == 1
        control.fault("silence")
        with pytest.raises(TimeoutError):
            command.request("version")
        assert command.version() == VERSION
        assert [entry.get("fault") for entry in control.history(3)] == [None, "silence", None]


@pytest.mark.parametrize("sending", [False, True], ids=["reply-never-comes", "send-never-goes"])
def test_the_control_client_times_out_on_a_descriptor_select_cannot_take(high_descriptors, sending):
    # Connected in the backlog, never accepted: nothing is read or answered,
    # and a small receive buffer (set before listen) soon holds no more.
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        with ControlClient(listener.getsockname()[1], timeout=0.5) as control:
            assert control._sock.fileno() > FD_SETSIZE
            with pytest.raises(TimeoutError):
                control("x" * (16 << 20) if sending else "get")
            assert not control.connected


def test_the_port_probe_works_on_a_descriptor_select_cannot_take(vornsim, high_descriptors):
    assert vornsim.command_port_state() == "free"
    with socket.create_connection(("127.0.0.1", vornsim.port), timeout=5) as software:
        assert software.fileno() > FD_SETSIZE
        software.sendall(b"version")
        assert software.recv(64) == b"2016-09-12\r\n"
        # The software holds the line, so the probe's request waits out its time.
        assert vornsim.command_port_state(timeout=0.5) == "held"
    assert vornsim.command_port_state() == "free"


STARTS_AND_WAITS = """
import sys, time
from vornsim import Simulator
sim = Simulator().start()
print(sim.pid, flush=True)
time.sleep(120)
"""


def running(pid):
    """True while the process runs (neither gone nor a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_a_simulator_ends_when_the_process_that_started_it_dies():
    starter = subprocess.Popen([sys.executable, "-c", STARTS_AND_WAITS], stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vornsim.__file__))))
    pid = None
    try:
        pid = int(starter.stdout.readline())
        starter.kill()
        starter.wait()
        end = time.monotonic() + 10
        while running(pid) and time.monotonic() < end:
            time.sleep(0.02)
        assert not running(pid)
    finally:
        starter.kill()
        starter.wait()
        starter.stdout.close()
        if pid is not None and running(pid):
            os.kill(pid, signal.SIGKILL)


def test_a_simulator_started_from_a_thread_outlives_the_thread():
    started = []
    thread = threading.Thread(target=lambda: started.append(Simulator(control=False).start()))
    thread.start()
    thread.join(30)
    sim = started[0]
    try:
        # Until the thread is gone from the kernel too, the signal it sends on its end may not have come.
        task = "/proc/self/task/%d" % thread.native_id
        end = time.monotonic() + 10
        while os.path.exists(task) and time.monotonic() < end:
            time.sleep(0.01)
        assert not os.path.exists(task)
        time.sleep(0.2)
        assert sim.process.poll() is None
        assert sim.command.version() == VERSION
    finally:
        sim.cleanup()


@pytest.mark.parametrize("pieces", [
    [b'{"ok":true}\n{"ok":true}\n'],
    [b'{"ok":true}\n', 0.3, b'{"ok":true}\n'],
], ids=["together", "apart"])
def test_a_second_reply_line_from_the_control_peer_raises(peer, pieces):
    sent = threading.Event()
    port = peer(pieces, False, sent)
    with ControlClient(port, timeout=5) as control:
        with pytest.raises(ControlError, match="more than one reply line"):
            control("freeze")
            # The late second line must not pass for the next command's reply.
            assert sent.wait(10)
            control("freeze")
        assert not control.connected


@pytest.mark.parametrize("fault", [None, "split 13 50"], ids=["whole", "in-pieces-one-at-the-quoted-line-end"])
def test_a_reply_that_quotes_a_line_end_is_read_whole(vornsim, fault):
    if fault is not None:
        vornsim.control("fault " + fault)
    command = vornsim.command
    # 26 bytes in 13 pieces: one piece ends right after the quoted CR LF.
    assert command.request_bytes(b"x\r\ny") == b"-Eunknown command 'x\r\ny'\r\n"
    assert command.version() == VERSION


@pytest.mark.parametrize("field", ["shutter_open", "shutter_closed", "lamp_hc", "lamp_neon", "lamp_hear"])
def test_each_indicator_of_the_frame_reads_as_itself(vornsim, field):
    ctl = vornsim.control
    ctl.time(0.01)  # the frame, not the 100 ms of its reply
    for name in ("shutter_open", "shutter_closed"):
        ctl.set(name, int(name == field))
    # The "C" word sets the lamps.
    frame = vornsim.command.status(command_word(**{lamp: "lamp_" + lamp == field for lamp in ("hc", "neon", "hear")}))
    assert frame.as_dict() == dict({name: int(name == field) for name in Frame.FIELDS[:5]}, decker=0, prism=0)
    assert frame == Frame.parse(ctl.history(1)[0]["reply"])


@pytest.mark.parametrize("request_bytes, frame", [
    (b"C", True), (b"C01000001", True), (b"Close", True), (b" \t\nC0111", True), (b"C\r\n", True),
    (b"version", False), (b"c0111", False), (b" \t\n", False), (b"\rC", False), (b"x C", False),
    (b"\0C", False), (b"version\r\n", False), (b" version x", False), (b"x\r\ny\r\n", False),
    (b"\r\n\r\nC", False), (b"C\0\r\n", True),
])
def test_the_client_reads_a_request_as_the_simulator_does(vornsim, request_bytes, frame):
    """Which requests a status frame answers, and how many CR LFs their
    reply holds, as the client reckons them and as the simulator does."""
    ctl = vornsim.control
    ctl.time(0.01)  # the replies, not the 100 ms of a "C" reply
    before = ctl.get("c_commands")
    assert frame_requested(request_bytes) == frame
    reply = vornsim.command.request_bytes(request_bytes)
    assert reply == ctl.history(1)[0]["reply"].encode("latin-1")
    assert ctl.get("c_commands") - before == int(frame)
    assert reply.count(b"\r\n") == reply_line_ends(request_bytes)


def test_visa_software_drives_the_simulator_through_its_resource_name(vornsim):
    packages = "Debian packages python3-pyvisa and python3-pyvisa-py"
    pyvisa = pytest.importorskip("pyvisa", reason="pyvisa is not installed (%s)" % packages)
    pytest.importorskip("pyvisa_py", reason="pyvisa-py is not installed (%s)" % packages)
    assert vornsim.visa_resource == "TCPIP::127.0.0.1::%d::SOCKET" % vornsim.port
    vornsim.control.freeze()
    vornsim.control.set("decker", 300)
    manager = pyvisa.ResourceManager("@py")
    try:
        instrument = manager.open_resource(vornsim.visa_resource, read_termination="\r\n", write_termination="",
                                           timeout=5000)
        try:
            assert instrument.query("version") == VERSION
            assert Frame.parse(instrument.query(command_word(neon=True))) == Frame(0x0a, 300, 0)
        finally:
            instrument.close()
    finally:
        manager.close()
    assert [entry["request"] for entry in vornsim.control.history(2)] == ["version", "C00100000"]


LONGEST = LONGEST_FAULT_DELAY_MS


@pytest.mark.parametrize("line, refusal", [
    ("fault delay %d" % (LONGEST + 1), "fault delay takes milliseconds in 0..%d" % LONGEST),
    ("fault delay 0 jitter %d" % (LONGEST + 1), "fault delay takes jitter milliseconds in 0..%d" % LONGEST),
    ("fault delay %d jitter %d" % (LONGEST, LONGEST), None),
    ("set decker %d" % (MAX_POSITION + 1), "decker takes a whole number in 0..%d" % MAX_POSITION),
    ("set prism %d" % MAX_POSITION, None),
    ("set error_rate %d" % (MOST_ERROR_RATE + 1), "error_rate takes a whole number in 1..%d" % MOST_ERROR_RATE),
    ("set error_rate %d" % MOST_ERROR_RATE, None),
    ("reset %d" % (SEED_RANGE[1] + 1), "reset takes a seed"),
    ("reset %d" % (SEED_RANGE[0] - 1), "reset takes a seed"),
    ("reset %d" % SEED_RANGE[0], None),
    ("reset %d" % SEED_RANGE[1], None),
    ("history %d" % (HISTORY_KEPT + 1), "history takes a count in 0..%d" % HISTORY_KEPT),
    ("history %d" % HISTORY_KEPT, None),
])
def test_the_limits_the_package_knows_are_the_simulators(vornsim, line, refusal):
    if refusal is None:
        vornsim.control(line)
    else:
        with pytest.raises(ControlError, match=re.escape(refusal)):
            vornsim.control(line)


def test_the_longest_late_reply_is_the_simulators():
    """The wait for a late reply: two longest delays (the delay and its
    jitter, which the simulator bounds, see above) and the delay of every
    "C" reply, which the simulator's source states."""
    header = os.path.join(os.path.dirname(PROJECT), "simulator", "instrument", "command.h")
    with open(header) as f:
        stated = re.search(r"kVornReplyDelayMs = (\d+);", f.read())
    assert stated is not None and int(stated.group(1)) == C_REPLY_DELAY_MS
    assert LONGEST_REPLY >= (2 * LONGEST_FAULT_DELAY_MS + C_REPLY_DELAY_MS) / 1000
