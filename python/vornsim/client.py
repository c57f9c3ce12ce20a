"""The clients and the simulator process, standard library only.

- ``CommandClient``: the command port, as the software under test talks to it
  (one request per write, replies ending in CR LF).
- ``ControlClient``: the control channel (``vornsim -c PORT``), one JSON reply
  line per command line.
- ``Simulator``: a ``vornsim -X`` process on free loopback ports with a seed,
  ready when its ``VORNSIM_READY_FILE`` appears, ended with SIGTERM.

The simulator serves one command client at a time: a test that lets its own
software connect must not hold a command connection itself, so
``Simulator.command`` connects only on first use and ``close()`` frees the
line again.

Bytes travel as Latin-1: every byte of a request or reply is one character.
"""

import concurrent.futures
import json
import math
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import weakref

__all__ = [
    "VERSION", "VornsimError", "ControlError", "SimulatedError", "VornsimWarning", "Frame", "command_word",
    "CommandClient", "ControlClient", "Simulator", "find_vornsim", "free_port", "parse_seed",
]

VERSION = "2016-09-12"
ENCODING = "latin-1"
MAX_POSITION = 1023
# Seconds the longest reply can be late: a delay fault with its largest
# jitter, and the "C" delay.
LONGEST_REPLY = 121.0
# A seed is a C long on the simulator's side.
SEED_RANGE = (-2 ** 63, 2 ** 63 - 1)


class VornsimError(Exception):
    """A failure reported by the simulator or its start."""


class ControlError(VornsimError):
    """An {"error": ...} reply of the control channel, or a reply it cannot send."""


class SimulatedError(VornsimError):
    """A "C" request answered "asdf !!" (a simulated communication error)."""


class VornsimWarning(UserWarning):
    """Something a test left behind that cost time or isolation, for example
    a connection to the command port still open at teardown."""


class Frame:
    """A decoded status frame "SS  DH DL  PH PL !!"."""

    FIELDS = ("shutter_open", "shutter_closed", "lamp_hc", "lamp_neon", "lamp_hear", "decker", "prism")
    # "%02x  %02x %02x  %02x %02x !!", as the simulator writes it.
    FORMAT = re.compile(r"([0-9a-f]{2})  ([0-9a-f]{2}) ([0-9a-f]{2})  ([0-9a-f]{2}) ([0-9a-f]{2}) !!")

    def __init__(self, status, decker, prism):
        self.status = status
        self.shutter_open = (status >> 4) & 1
        self.shutter_closed = (status >> 3) & 1
        self.lamp_hc = (status >> 2) & 1
        self.lamp_neon = (status >> 1) & 1
        self.lamp_hear = status & 1
        self.decker = decker
        self.prism = prism

    @classmethod
    def parse(cls, reply):
        """The frame in a reply (with or without its CR LF), or None for
        anything the simulator would not send as one."""
        text = reply[:-2] if reply.endswith("\r\n") else reply
        match = cls.FORMAT.fullmatch(text)
        if match is None:
            return None
        status, dh, dl, ph, pl = (int(field, 16) for field in match.groups())
        decker, prism = dh * 256 + dl, ph * 256 + pl
        # Status bits 5 to 7 are never set.
        if status & 0xe0 or decker > MAX_POSITION or prism > MAX_POSITION:
            return None
        return cls(status, decker, prism)

    def as_dict(self):
        """The fields under the names the control channel's "get" uses."""
        return {name: getattr(self, name) for name in self.FIELDS}

    def __eq__(self, other):
        return isinstance(other, Frame) and self.as_dict() == other.as_dict()

    def __repr__(self):
        return "Frame(%s)" % ", ".join("%s=%d" % item for item in self.as_dict().items())


def _receive(sock, deadline):
    """One receive that ends by the deadline (``time.monotonic()``; None
    waits for ever): b"" when the peer closed. The deadline bounds a whole
    reply, so a peer that trickles bytes cannot stretch it."""
    if deadline is not None:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out")
        sock.settimeout(left)
    return sock.recv(4096)


def _deadline(timeout):
    return None if timeout is None else time.monotonic() + timeout


def _finite_float(text):
    """A JSON number; NaN and Infinity (also by overflow) are refused."""
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("not a finite number: " + text)
    return value


def parse_seed(text):
    """A seed as the simulator takes it (VORNSIM_SEED, ``reset SEED``): a
    whole decimal number, optionally signed, that fits a C long. Returns the
    number; raises ValueError for anything else."""
    if isinstance(text, bool) or not isinstance(text, (int, str)):
        raise ValueError("%r is not a whole decimal number" % (text,))
    if isinstance(text, str) and not re.fullmatch(r"[+-]?[0-9]+", text):
        raise ValueError("%r is not a whole decimal number" % (text,))
    seed = int(text)
    if not SEED_RANGE[0] <= seed <= SEED_RANGE[1]:
        raise ValueError("%r is out of range (a 64-bit signed number)" % (text,))
    return seed


def command_word(hc=False, neon=False, hear=False, prism_down=False, prism_up=False,
                 decker_down=False, decker_up=False):
    """The "C" command word that sets exactly these lamps and motion flags."""
    flags = (hc, neon, hear, prism_down, prism_up, decker_down, decker_up)
    return "C0" + "".join("1" if flag else "0" for flag in flags)


# The command word: the first word of a request, delimited by blanks, tabs
# and line feeds (a carriage return belongs to the word).
_WORD = re.compile(rb"[ \t\n]*([^ \t\n]*)")


def request_word(request):
    """The command word of a request (bytes or Latin-1 text) as the simulator
    reads it: the first word, delimited by blanks, tabs and line feeds; the
    text ends at a NUL."""
    data = request.encode(ENCODING) if isinstance(request, str) else request
    return _WORD.match(data.split(b"\0", 1)[0]).group(1).decode(ENCODING)


def frame_requested(request):
    """True for a request that a status frame (or the simulated error)
    answers, a "C" command: its command word starts with "C"."""
    return request_word(request).startswith("C")


def reply_line_ends(data):
    """How many CR LFs the simulator's reply to the request holds: one,
    or, where the reply quotes an unknown command, the request's own too."""
    word = request_word(data)
    if word in ("version", "Quit") or frame_requested(data):
        return 1
    return data.split(b"\0", 1)[0].count(b"\r\n") + 1


class CommandClient:
    """One connection to the command port.

    ``request`` sends one request in one write and returns the reply without
    its CR LF. A reply that is not whole within ``timeout`` seconds raises
    ``TimeoutError``; a connection the simulator closed, before or in the
    middle of a reply, raises ``ConnectionError``. Connects on first use
    unless ``connect`` is called.

    After a time-out (or any other failure in the middle of a request) the
    connection is closed, since a late reply would otherwise answer the next
    request; the next request connects again.
    """

    def __init__(self, port, host="127.0.0.1", timeout=5.0):
        self.host, self.port, self.timeout = host, port, timeout
        self._sock = None

    def connect(self):
        """Connects now (if not connected yet) and returns self."""
        if self._sock is None:
            self._sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        return self

    @property
    def connected(self):
        """True while the client holds a connection."""
        return self._sock is not None

    def close(self):
        """Closes the connection, which frees the line for other clients."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def __enter__(self):
        return self.connect()

    def __exit__(self, *exc):
        self.close()

    def request_bytes(self, data):
        """Sends bytes (1 to 255) as one request; returns the whole reply, CR LF included."""
        if not 1 <= len(data) <= 255:
            raise ValueError("a request is 1 to 255 bytes long")
        self.connect()
        try:
            return self._exchange(data)
        except BaseException:
            self.close()
            raise

    def _exchange(self, data):
        deadline = _deadline(self.timeout)
        self._sock.settimeout(self.timeout)
        self._sock.sendall(data)
        # A reply that quotes the request holds its CR LFs as well: it is
        # whole at the one that follows them.
        line_ends = reply_line_ends(data)
        reply = b""
        while reply.count(b"\r\n") < line_ends:
            chunk = _receive(self._sock, deadline)
            if chunk:
                reply += chunk
                continue
            self.close()
            # The stop word comes back as sent, without CR LF, and the
            # connection closes behind it.
            if reply and reply == data:
                return reply
            if reply:
                raise ConnectionError("the simulator closed the connection in the middle of a reply: %r"
                                      % reply.decode(ENCODING))
            raise ConnectionError("the simulator closed the connection")
        return reply

    def request(self, text):
        """Sends text as one request; returns the reply without its CR LF."""
        reply = self.request_bytes(text.encode(ENCODING)).decode(ENCODING)
        return reply[:-2] if reply.endswith("\r\n") else reply

    def version(self):
        """The simulator's version text, "2016-09-12"."""
        return self.request("version")

    def status(self, word="C"):
        """Sends a "C" word and returns its Frame; "asdf !!" raises SimulatedError."""
        reply = self.request(word)
        if reply == "asdf !!":
            raise SimulatedError(word)
        frame = Frame.parse(reply)
        if frame is None:
            raise VornsimError("not a status frame: %r" % reply)
        return frame

    def quit(self):
        """Asks the program to end; it does once this connection is closed."""
        return self.request("Quit")


class ControlClient:
    """A connection to the control channel.

    Calling it with a command line returns the decoded JSON reply; an
    {"error": ...} reply raises ControlError and the connection stays usable.
    A reply the channel cannot send (not one JSON line; NaN or Infinity; an
    object where an array belongs or the reverse) raises ControlError, one
    cut by a close ConnectionError, one not whole within ``timeout`` seconds
    TimeoutError; each of these closes the connection, and later calls raise
    ConnectionError. The methods name the commands.
    """

    # The commands that reply an array; every other reply is an object.
    ARRAY_COMMANDS = ("faults", "history")

    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.timeout = timeout
        self._sock = socket.create_connection((host, port), timeout=timeout)

    def close(self):
        """Closes the connection; later calls raise ConnectionError."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    @property
    def connected(self):
        """True until the connection is closed (by close or a failure)."""
        return self._sock is not None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __call__(self, line):
        """Sends one command line; returns its decoded JSON reply."""
        if "\n" in line:
            raise ValueError("one command line at a time")
        if self._sock is None:
            raise ConnectionError("the control channel connection is closed")
        try:
            reply = self._decode(line, self._exchange(line))
        except BaseException:
            # After a late or broken reply, what comes next answers nothing we sent.
            self.close()
            raise
        if isinstance(reply, dict) and "error" in reply:
            raise ControlError("%s: %s" % (line, reply["error"]))
        return reply

    def _exchange(self, line):
        """Sends the line; returns its reply line as text."""
        deadline = _deadline(self.timeout)
        # Bytes waiting before the request are a second line to the one before.
        if select.select([self._sock], [], [], 0)[0]:
            early = self._sock.recv(4096)
            if not early:
                raise ConnectionError("the control channel closed the connection")
            raise ControlError("%s: more than one reply line to the command before: %r"
                               % (line, early.decode(ENCODING)))
        self._sock.settimeout(self.timeout)
        self._sock.sendall(line.encode(ENCODING) + b"\n")
        raw = b""
        while b"\n" not in raw:
            chunk = _receive(self._sock, deadline)
            if not chunk:
                raise ConnectionError("the control channel closed the connection"
                                      + (" in the middle of a reply" if raw else ""))
            raw += chunk
        if raw.index(b"\n") != len(raw) - 1:
            raise ControlError("%s: more than one reply line: %r" % (line, raw.decode(ENCODING)))
        return raw.decode(ENCODING)

    @classmethod
    def _decode(cls, line, text):
        try:
            reply = json.loads(text, parse_constant=_finite_float, parse_float=_finite_float)
        except (ValueError, RecursionError):
            raise ControlError("%s: not a JSON reply: %r" % (line, text)) from None
        words = line.split()
        kind = list if words and words[0] in cls.ARRAY_COMMANDS else dict
        if not isinstance(reply, kind) and not (isinstance(reply, dict) and "error" in reply):
            raise ControlError("%s: not a reply to it: %r" % (line, text))
        return reply

    def get(self, name=None):
        """The whole state as a dict, or the value of one name."""
        return self("get") if name is None else self("get " + name)[name]

    def set(self, name, value):
        """Sets one state word (``set NAME VALUE``)."""
        self("set %s %d" % (name, int(value)))

    def freeze(self):
        """Stops the motion passes; positions then move only on step()."""
        self("freeze")

    def run(self):
        """Lets the motion passes run again."""
        self("run")

    def step(self, passes=1):
        """Makes this many motion passes now, frozen or not."""
        self("step %d" % passes)

    def fault(self, kind, *args, arg=None, jitter=None, times=None, always=False, chance=None):
        """Queues a fault for the command port (``fault KIND [ARG...]``):
        "error", "silence", "delay" MS, "drop", "garble", "split" N [GAP_MS],
        "truncate" K, "reset"; "clear" empties the queue. ``jitter`` (delay
        only) spreads each delay by up to that many ms either way. It fires
        once, or ``times`` times, ``always`` (until "clear"), or on each
        request by ``chance`` (0 < chance <= 1, drawn from the seed):
        ``fault("split", 3, times=5)``, ``fault("error", chance=0.2)``,
        ``fault("delay", 200, jitter=50, always=True)``. ``arg=`` still
        names a single argument, as ``fault("delay", arg=250)``."""
        words = ["fault", kind] + ["%s" % a for a in args + (arg,) if a is not None]
        if jitter is not None:
            words += ["jitter", "%d" % jitter]
        if times is not None:
            words += ["times", "%d" % times]
        if always:
            words.append("always")
        if chance is not None:
            words += ["chance", repr(float(chance))]
        self(" ".join(words))

    def faults(self):
        """The queued faults with what is left of each: a string for one
        queued without repetition, else a dict, for example ["error",
        {"fault": "delay 250", "times": 2}, {"fault": "drop", "chance": 0.25}]."""
        return self("faults")

    def power_off(self, ms=None):
        """Switches the control unit off: its command connection is closed and
        connects are refused until power_on(), or until ``ms`` milliseconds
        have passed."""
        self("power off" if ms is None else "power off %d" % ms)

    def power_on(self):
        """Switches the control unit on again, in the state of a restart
        (lamps off, motion stopped, positions kept); returns once its
        command port listens."""
        self("power on")

    def time(self, factor):
        """Scales the clocks (0.001 to 1000; 1 is the normal pace)."""
        self("time %r" % float(factor))

    def history(self, n=None):
        """The last requests on the command port, strings as Latin-1 text,
        with the power switching between them as {"t": ..., "event":
        "power off"} entries."""
        return self("history" if n is None else "history %d" % n)

    def reset(self, seed=None):
        """Everything as on a fresh start: state, clocks, counters, faults,
        history, and the random generators derived again from the start
        seed, or from ``seed`` (as a start with VORNSIM_SEED would)."""
        self("reset" if seed is None else "reset %d" % parse_seed(seed))


def _other_connections(port, but):
    """Open connections to the loopback port in the kernel's tables, but the
    one from port ``but``; None where the tables cannot be read."""
    count, read = 0, False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        read = True
        for row in rows:
            fields = row.split()
            local, remote = (int(fields[i].rsplit(":", 1)[1], 16) for i in (1, 2))
            # State 01: established (0A is a listening socket).
            count += fields[3] == "01" and local == port and remote != but
    return count if read else None


def free_port():
    """A loopback port nothing listened on a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_vornsim(binary=None, given_as="the binary"):
    """The vornsim program to run: ``binary`` when given (a path, or a name
    looked up on the PATH), else $VORNSIM, else vornsim on the PATH.
    Raises VornsimError saying where it looked (``given_as`` names where
    ``binary`` came from)."""
    for value, source in ((binary, given_as), (os.environ.get("VORNSIM"), "$VORNSIM")):
        if not value:
            continue
        found = shutil.which(value)
        if found:
            return os.path.abspath(found)
        if os.sep in value:
            raise VornsimError("vornsim not found: %s is %s, which is not an executable file" % (source, value))
        raise VornsimError("vornsim not found: %s is %s, which is not on the PATH (%s)"
                           % (source, value, os.environ.get("PATH", "")))
    found = shutil.which("vornsim")
    if not found:
        raise VornsimError("vornsim not found: no vornsim on the PATH (%s), and $VORNSIM is not set"
                           % os.environ.get("PATH", ""))
    return found


def _load_prctl():
    try:
        import ctypes
        return ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        return None


_PRCTL = _load_prctl()
PR_SET_DEATHSIG = 1


def _parent_death_signal():
    """A function for preexec_fn that has the kernel send the child SIGTERM
    when its parent dies, or None where prctl cannot be called."""
    if _PRCTL is None:
        return None
    parent = os.getpid()

    def set_in_child():
        _PRCTL(PR_SET_DEATHSIG, int(signal.SIGTERM), 0, 0, 0)
        # A parent that died before the call sends nothing: end now.
        if os.getppid() != parent:
            os._exit(1)
    return set_in_child


class _Spawner:
    """Starts the simulators from one thread that lives as long as the
    process: the kernel sends the parent-death signal when the thread that
    started a child ends, so a child started straight from a short-lived
    thread would be ended with that thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._pool = None
        self._pid = None

    def popen(self, argv, **kwargs):
        """subprocess.Popen(argv, **kwargs), its child sent SIGTERM when
        this process dies."""
        with self._lock:
            # A forked child has no copy of the thread: it starts its own.
            if self._pid != os.getpid():
                self._pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="vornsim-spawner")
                self._pid = os.getpid()
            pool = self._pool
        return pool.submit(subprocess.Popen, argv, preexec_fn=_parent_death_signal(), **kwargs).result()


_SPAWNER = _Spawner()
# Every started Simulator not yet cleaned up, for end_all().
_RUNNING = weakref.WeakSet()


def end_all(grace=2.0):
    """Ends every simulator this process started and has not cleaned up,
    and removes their folders: SIGTERM, then SIGKILL for those still
    running after ``grace`` seconds. For a process that is about to end
    (the pytest plugin calls it on SIGTERM)."""
    sims = list(_RUNNING)
    for sim in sims:
        if sim.process is not None and sim.process.poll() is None:
            sim.process.send_signal(signal.SIGTERM)
    end = time.monotonic() + grace
    for sim in sims:
        if sim.process is None:
            continue
        try:
            sim.process.wait(max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            sim.process.kill()
            sim.process.wait()
    for sim in sims:
        sim.cleanup()


class Simulator:
    """A headless vornsim on free ports, with a seed and the control channel.

    ``start`` returns once the simulator's ready file says it accepts
    connections; ``stop`` ends it with SIGTERM and returns its exit status.
    Its debug trace and standard error stay in a private folder until then.
    The simulator is sent SIGTERM when the process that started it dies.

    ``seed`` (VORNSIM_SEED; None seeds from the clock), ``error_rate`` (-e),
    ``args`` (more options), ``binary`` (see find_vornsim) and ``env`` (more
    environment) shape the process. ``command`` and ``control`` are its
    clients, ``port`` and ``control_port`` its ports, ``seed`` the seed its
    current run derives from (changed by ``reset``).
    """

    def __init__(self, seed=42, error_rate=None, control=True, args=(), binary=None, env=None,
                 timeout=20.0):
        self.seed, self.error_rate, self.with_control = seed, error_rate, control
        self.start_seed = seed
        self.args, self.binary, self.extra_env, self.timeout = list(args), binary, env or {}, timeout
        self.process = None
        self.port = self.control_port = 0
        self.folder = None
        self.command = None
        self.control = None
        self._err = None

    def start(self):
        """Starts the simulator and returns self. A start that fails leaves
        nothing behind: the process is stopped and its folder removed."""
        self.folder = tempfile.mkdtemp(prefix="vornsim-")
        _RUNNING.add(self)
        try:
            # A free port can be taken by someone else before the simulator
            # binds it: try again with others.
            for _ in range(5):
                if self._start_once():
                    return self
            raise VornsimError("vornsim did not start:\n" + self.stderr())
        except BaseException:
            self.cleanup()
            raise

    def _start_once(self):
        self.port = free_port()
        self.control_port = free_port() if self.with_control else 0
        while self.with_control and self.control_port == self.port:
            self.control_port = free_port()
        ready = os.path.join(self.folder, "ready")
        argv = [find_vornsim(self.binary), "-X", "-p", str(self.port)]
        if self.with_control:
            argv += ["-c", str(self.control_port)]
        if self.error_rate is not None:
            argv += ["-e", str(self.error_rate)]
        env = dict(os.environ, HOME=self.folder, VORNSIM_READY_FILE=ready)
        for name in ("VORNSIM_CONTROL_PORT", "TCPIP_STOPWORD", "DISPLAY"):
            env.pop(name, None)
        if self.start_seed is not None:
            env["VORNSIM_SEED"] = str(self.start_seed)
        env.update(self.extra_env)
        if self._err:
            self._err.close()
        self._err = open(os.path.join(self.folder, "stderr"), "wb")
        self.process = _SPAWNER.popen(argv + self.args, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=self._err)
        end = time.monotonic() + self.timeout
        while time.monotonic() < end:
            if os.path.exists(ready):
                self.command = CommandClient(self.port)
                self.control = ControlClient(self.control_port) if self.with_control else None
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.01)
        self.process.kill()
        self.process.wait()
        raise VornsimError("vornsim was not ready within %g s:\n%s" % (self.timeout, self.stderr()))

    def _read(self, name):
        """A file of the private folder as text (Latin-1); "" once it is gone."""
        if not self.folder:
            return ""
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read().decode(ENCODING)
        except OSError:
            return ""

    def stderr(self):
        """What the simulator wrote to standard error so far (Latin-1)."""
        return self._read("stderr")

    def trace(self):
        """The simulator's debug trace ($HOME/debug.log)."""
        return self._read("debug.log")

    @property
    def visa_resource(self):
        """The command port as a VISA resource name,
        "TCPIP::127.0.0.1::PORT::SOCKET", for software that speaks VISA. With
        pyvisa and pyvisa-py: ``ResourceManager("@py").open_resource(
        sim.visa_resource, read_termination="\\r\\n", write_termination="")``
        (one write is one request, so nothing may follow it)."""
        return "TCPIP::127.0.0.1::%d::SOCKET" % self.port

    @property
    def pid(self):
        """The process id, once started."""
        return self.process.pid if self.process else None

    def reset(self, seed=None):
        """Makes the running simulator what a fresh start with the same
        options gives (the control channel's ``reset``); with ``seed``, what a
        start with that seed gives. The command client is replaced by a new,
        unconnected one, so the line is free; a closed control client is
        connected again."""
        if not self.with_control:
            raise VornsimError("reset needs the control channel")
        seed = None if seed is None else parse_seed(seed)
        self.command.close()
        self.command = CommandClient(self.port)
        if self.control is None or not self.control.connected:
            self.control = ControlClient(self.control_port)
        self.control.reset(seed)
        self.seed = self.start_seed if seed is None else seed
        return self

    def command_port_state(self, timeout=1.0):
        """Who has the command port now: "free" (a new client's request gets
        its reply), "held" (another client's connection is open, so the
        request waits behind it) or "closed" (nothing serves the port any
        more: the program or its server has ended).

        This Simulator's own command client is closed first, the fault
        queue emptied, the clocks set to their normal pace and the unit
        switched on, so that none of them answers for the software under
        test. A reply that has not
        come within ``timeout`` seconds while no other connection is open
        (the server still busy with a late reply to a client that has gone)
        is waited for as long as the longest delay a fault can cause.
        """
        if self.command is not None:
            self.command.close()
        if self.process is None or self.process.poll() is not None:
            return "closed"
        if self.control is not None and self.control.connected:
            self.control.fault("clear")
            self.control.time(1)
            self.control.power_on()
        try:
            probe = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        except (TimeoutError, socket.timeout):
            return "held"  # not even accepted into the backlog
        except OSError:
            return "closed"
        with probe:
            try:
                probe.sendall(b"version")
                own = probe.getsockname()[1]
                if not select.select([probe], [], [], timeout)[0]:
                    if _other_connections(self.port, own) != 0:
                        return "held"
                    if not select.select([probe], [], [], LONGEST_REPLY)[0]:
                        return "held"
                return "free" if probe.recv(64) else "closed"
            except OSError:
                return "closed"

    def stop(self, timeout=20.0):
        """Closes the clients, sends SIGTERM and returns the exit status
        (negative: ended by that signal). Kills it after the timeout."""
        if self.command:
            self.command.close()
        if self.control:
            self.control.close()
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._err:
            self._err.close()
            self._err = None
        return None if self.process is None else self.process.returncode

    def cleanup(self):
        """Stops the simulator if it runs and removes its private folder."""
        self.stop()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
        _RUNNING.discard(self)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
