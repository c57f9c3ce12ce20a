"""The simulator process: a ``vornsim -X`` on free loopback ports with a
seed, ready when its ``VORNSIM_READY_FILE`` appears, ended with SIGTERM.

The simulator serves one command client at a time: a test that lets its own
software connect must not hold a command connection itself, so
``Simulator.command`` connects only on first use and ``close()`` frees the
line again.
"""

from __future__ import annotations

import errno
import math
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import weakref
from typing import Any, BinaryIO, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from . import _spawn
from ._wire import ENCODING, ready
from .command import CommandClient
from .control import ControlClient, parse_seed
from .errors import VornsimError

# The longest a delay fault holds a reply back, and its largest jitter,
# each in ms (the simulator refuses more), and the delay of every "C" reply.
LONGEST_FAULT_DELAY_MS = 60000
C_REPLY_DELAY_MS = 100
# Seconds the longest reply can be late: a delay fault with its largest
# jitter, and the "C" delay.
LONGEST_REPLY = math.ceil((2 * LONGEST_FAULT_DELAY_MS + C_REPLY_DELAY_MS) / 1000)


def _other_connections(port: int, but: int) -> Optional[int]:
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


def free_port() -> int:
    """A loopback port nothing listened on a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


def find_vornsim(binary: Optional[str] = None, given_as: str = "the binary") -> str:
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


# Every started Simulator not yet cleaned up, for end_all().
_RUNNING: weakref.WeakSet[Simulator] = weakref.WeakSet()


def end_all(grace: float = 2.0) -> None:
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

    def __init__(self, seed: Optional[int] = 42, error_rate: Optional[int] = None, control: bool = True,
                 args: Sequence[str] = (), binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                 timeout: float = 20.0) -> None:
        self.seed, self.error_rate, self.with_control = seed, error_rate, control
        self.start_seed = seed
        self.args, self.binary, self.timeout = list(args), binary, timeout
        self.extra_env: Dict[str, str] = dict(env or {})
        self.process: Optional[subprocess.Popen[bytes]] = None
        self.port = self.control_port = 0
        self.folder: Optional[str] = None
        self._command: Optional[CommandClient] = None
        self._control: Optional[ControlClient] = None
        self._err: Optional[BinaryIO] = None

    @property
    def command(self) -> CommandClient:
        """The client of the command port, connecting on first use."""
        if self._command is None:
            raise VornsimError("the simulator has not started")
        return self._command

    @property
    def control(self) -> ControlClient:
        """The client of the control channel, connected at the start."""
        if self._control is None:
            raise VornsimError("the simulator has not started" if self.with_control
                               else "the simulator was started without the control channel")
        return self._control

    def start(self) -> Simulator:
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

    def _start_once(self) -> bool:
        assert self.folder is not None  # made by start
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
        # What the caller's shell may hold for a simulator of its own: a
        # port, a stop word, a display, a session file, a unit to stand in
        # front of or a seed would be shared by every simulator started here.
        for name in ("VORNSIM_CONTROL_PORT", "TCPIP_STOPWORD", "DISPLAY", "VORNSIM_RECORD", "VORNSIM_PROXY",
                     "VORNSIM_SEED"):
            env.pop(name, None)
        if self.start_seed is not None:
            env["VORNSIM_SEED"] = str(self.start_seed)
        env.update(self.extra_env)
        if self._err:
            self._err.close()
        self._err = open(os.path.join(self.folder, "stderr"), "wb")
        self.process = _spawn.popen(argv + self.args, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=self._err)
        end = time.monotonic() + self.timeout
        while time.monotonic() < end:
            if os.path.exists(ready):
                self._command = CommandClient(self.port)
                self._control = ControlClient(self.control_port) if self.with_control else None
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.01)
        self.process.kill()
        self.process.wait()
        raise VornsimError("vornsim was not ready within %g s:\n%s" % (self.timeout, self.stderr()))

    def _read(self, name: str) -> str:
        """A file of the private folder as text (Latin-1); "" once it is gone."""
        if not self.folder:
            return ""
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read().decode(ENCODING)
        except OSError:
            return ""

    def stderr(self) -> str:
        """What the simulator wrote to standard error so far (Latin-1)."""
        return self._read("stderr")

    def trace(self) -> str:
        """The simulator's debug trace ($HOME/debug.log)."""
        return self._read("debug.log")

    @property
    def visa_resource(self) -> str:
        """The command port as a VISA resource name,
        "TCPIP::127.0.0.1::PORT::SOCKET", for software that speaks VISA. With
        pyvisa and pyvisa-py: ``ResourceManager("@py").open_resource(
        sim.visa_resource, read_termination="\\r\\n", write_termination="")``
        (one write is one request, so nothing may follow it)."""
        return "TCPIP::127.0.0.1::%d::SOCKET" % self.port

    @property
    def pid(self) -> Optional[int]:
        """The process id, once started."""
        return self.process.pid if self.process else None

    def reset(self, seed: Union[int, str, None] = None) -> Simulator:
        """Makes the running simulator what a fresh start with the same
        options gives (the control channel's ``reset``); with ``seed``, what a
        start with that seed gives. The command client is replaced by a new,
        unconnected one, so the line is free; a closed control client is
        connected again."""
        self._reset(seed)
        return self

    def _reset(self, seed: Union[int, str, None], before: Sequence[str] = (), ahead: bool = False,
               after: Sequence[str] = ()) -> List[Any]:
        """reset, the control lines ``before`` going ahead of it and
        ``after`` behind it in the same write; returns the replies to
        ``before``. With ``ahead`` it returns at once, before the reset is
        done: _replies_ahead() waits for it and returns them, and nothing
        else may use the control client before."""
        if not self.with_control:
            raise VornsimError("reset needs the control channel")
        number = None if seed is None else parse_seed(seed)
        if self._command is not None:
            self._command.close()
        self._command = CommandClient(self.port)
        if self._control is None or not self._control.connected:
            self._control = ControlClient(self.control_port)
        lines = list(before) + ["reset" if number is None else "reset %d" % number] + list(after)
        self.seed = self.start_seed if number is None else number
        if ahead:
            self._control._send_ahead(lines)
            return []
        return self._control._batch(lines)[:len(before)]

    def _replies_ahead(self, after: Sequence[str] = ()) -> List[Any]:
        """The replies to the lines of a reset sent ahead (see _reset), once
        it is done, the control lines ``after`` sent behind it now, in the
        same round trip."""
        replies = self.control._batch(after)
        return replies[:len(replies) - len(after) - 1]

    def command_port_state(self, timeout: float = 1.0) -> str:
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
        return self._command_port_state(timeout, False)[0]

    def _command_port_state(self, timeout: float, count_quits: bool,
                            before: Sequence[str] = ()) -> Tuple[str, Optional[int]]:
        """command_port_state, and with ``count_quits`` the control channel's
        count of the "Quit"s carried out when the port is found free (None
        when it is not, or the control channel is closed), read in the same
        write as the lines that go before the probe. The control lines
        ``before`` go first in that write; a control client the test closed
        is connected again for them.

        The count misses a "Quit" that the software under test sent while a
        late reply held the line, which is carried out only once that reply
        has gone, during the probe; the next reset's count has it.
        """
        ended = self.process is None or self.process.poll() is not None
        if before and self.with_control and not ended and (self._control is None or not self._control.connected):
            self._control = ControlClient(self.control_port)
        control = self._control if self._control is not None and self._control.connected else None
        if control is not None and not ended:
            # On their way while the line is let go and the probe connects.
            control._send_ahead(list(before) + ["fault clear", "time 1", "power on"]
                                + (["get quits"] if count_quits else []))
        if self._command is not None:
            self._command.close()
        if ended:
            return "closed", None
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_NONBLOCK) as early:
            # Any trouble connecting, and the probe connects again once they are done.
            connecting = early.connect_ex(("127.0.0.1", self.port))
            replies = control._batch([]) if control is not None else []
            quits: Optional[int] = replies[-1]["quits"] if count_quits and replies else None
            if connecting in (errno.EINPROGRESS, errno.EAGAIN) and ready(early, timeout, sending=True):
                connecting = early.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if connecting == 0:
                state = self._probe(early, timeout)
            else:
                with socket.socket() as probe:
                    probe.settimeout(timeout)
                    try:
                        probe.connect(("127.0.0.1", self.port))
                    except (TimeoutError, socket.timeout):
                        state = "held"  # not even accepted into the backlog
                    except OSError:
                        state = "closed"
                    else:
                        state = self._probe(probe, timeout)
        return state, quits if state == "free" else None

    def _probe(self, probe: socket.socket, timeout: float) -> str:
        """command_port_state with the connected probe, once the fault
        queue, the clocks and the power are as they should be."""
        try:
            probe.sendall(b"version")
            if not ready(probe, timeout):
                if _other_connections(self.port, probe.getsockname()[1]) != 0:
                    return "held"
                if not ready(probe, LONGEST_REPLY):
                    return "held"
            return "free" if probe.recv(64) else "closed"
        except OSError:
            return "closed"

    def stop(self, timeout: float = 20.0) -> Optional[int]:
        """Closes the clients, sends SIGTERM and returns the exit status
        (negative: ended by that signal). Kills it after the timeout."""
        if self._command is not None:
            self._command.close()
        if self._control is not None:
            self._control.close()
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

    def cleanup(self) -> None:
        """Stops the simulator if it runs and removes its private folder."""
        self.stop()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
        _RUNNING.discard(self)

    def __enter__(self) -> Simulator:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.cleanup()
