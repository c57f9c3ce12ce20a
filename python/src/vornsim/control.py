"""The control channel (``vornsim -c PORT``): one JSON reply line per
command line, to read and set the state, freeze and step the clocks, queue
faults for the command port, switch the power, read the history and reset
to a fresh start."""

from __future__ import annotations

import json
import math
import re
import socket
import time
from typing import Any, Dict, List, Optional, Sequence, Union

from ._wire import ENCODING, deadline, ready
from .errors import ControlError

# Bytes a receive takes at most: a history runs to megabytes.
LONG_RECEIVE = 1 << 16
# A seed is a C long on the simulator's side.
SEED_RANGE = (-2 ** 63, 2 ** 63 - 1)


def _finite_float(text: str) -> float:
    """A JSON number; NaN and Infinity (also by overflow) are refused."""
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("not a finite number: " + text)
    return value


# Made once: a decoder made for each reply would cost more than the reply.
_DECODER = json.JSONDecoder(parse_constant=_finite_float, parse_float=_finite_float)


def parse_seed(text: Union[int, str]) -> int:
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


def _wait(sock: socket.socket, sending: bool, by: Optional[float]) -> None:
    """Waits until the socket can send (or has bytes to read), by the
    deadline (None: for ever)."""
    left = None if by is None else by - time.monotonic()
    if left is not None and left <= 0:
        raise TimeoutError("timed out")
    if not ready(sock, left, sending):
        raise TimeoutError("timed out")


def _send(sock: socket.socket, data: bytes, by: Optional[float]) -> None:
    """Sends the bytes whole on the non-blocking socket by the deadline."""
    view = memoryview(data)
    while view:
        try:
            view = view[sock.send(view):]
        except BlockingIOError:
            _wait(sock, True, by)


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

    def __init__(self, port: int, host: str = "127.0.0.1", timeout: Optional[float] = 10.0) -> None:
        self.timeout = timeout
        self._sock: Optional[socket.socket] = socket.create_connection((host, port), timeout=timeout)
        # Waits are the exchanges' own, by the deadline of a whole reply.
        self._sock.setblocking(False)
        # Lines sent ahead whose replies the next exchange reads first.
        self._ahead: List[str] = []

    def close(self) -> None:
        """Closes the connection; later calls raise ConnectionError."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        self._ahead = []

    @property
    def connected(self) -> bool:
        """True until the connection is closed (by close or a failure)."""
        return self._sock is not None

    def __enter__(self) -> ControlClient:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __call__(self, line: str) -> Any:
        """Sends one command line; returns its decoded JSON reply."""
        return self._batch([line])[-1]

    def _send_ahead(self, lines: Sequence[str]) -> None:
        """Sends the command lines now, without waiting for their replies:
        the next _batch reads them, and returns them before its own."""
        sock = self._connection(lines)
        try:
            _send(sock, "".join(line + "\n" for line in lines).encode(ENCODING), deadline(self.timeout))
        except BaseException:
            self.close()
            raise
        self._ahead += lines

    def _batch(self, lines: Sequence[str]) -> List[Any]:
        """Sends the command lines in one write and returns their decoded
        replies in order, after those of lines sent ahead: one round trip for
        all of them. An {"error": ...} reply raises ControlError once every
        reply is in, so the connection stays in step."""
        sock = self._connection(lines)
        asked, self._ahead = self._ahead + list(lines), []
        if not asked:
            return []
        try:
            replies = [self._decode(line, text) for line, text in zip(asked, self._exchange(sock, lines, asked))]
        except BaseException:
            # After a late or broken reply, what comes next answers nothing we sent.
            self.close()
            raise
        for line, reply in zip(asked, replies):
            if isinstance(reply, dict) and "error" in reply:
                raise ControlError("%s: %s" % (line, reply["error"]), line)
        return replies

    def _connection(self, lines: Sequence[str]) -> socket.socket:
        if any("\n" in line for line in lines):
            raise ValueError("one command line at a time")
        if self._sock is None:
            raise ConnectionError("the control channel connection is closed")
        return self._sock

    def _exchange(self, sock: socket.socket, lines: Sequence[str], asked: Sequence[str]) -> List[str]:
        """Sends the lines; returns the reply lines to all that were asked
        (those sent ahead, then these) as text."""
        by = deadline(self.timeout)
        # Bytes waiting before the request are a second line to the one before.
        if len(asked) == len(lines):
            try:
                early = sock.recv(4096)
            except BlockingIOError:
                pass
            else:
                if not early:
                    raise ConnectionError("the control channel closed the connection")
                raise ControlError("%s: more than one reply line to the command before: %r"
                                   % (lines[0], early.decode(ENCODING)))
        if lines:
            _send(sock, "".join(line + "\n" for line in lines).encode(ENCODING), by)
        # Line ends counted a piece at a time: a history runs to megabytes.
        raw = bytearray()
        ends = 0
        while ends < len(asked):
            try:
                chunk = sock.recv(LONG_RECEIVE)
            except BlockingIOError:
                _wait(sock, False, by)
                continue
            if not chunk:
                raise ConnectionError("the control channel closed the connection"
                                      + (" in the middle of a reply" if raw else ""))
            ends += chunk.count(b"\n")
            raw += chunk
        if ends > len(asked) or not raw.endswith(b"\n"):
            raise ControlError("%s: more than one reply line: %r" % (asked[-1], raw.decode(ENCODING)))
        return raw.decode(ENCODING).split("\n")[:-1]

    @classmethod
    def _decode(cls, line: str, text: str) -> Any:
        try:
            reply = _DECODER.decode(text)
        except (ValueError, RecursionError):
            raise ControlError("%s: not a JSON reply: %r" % (line, text)) from None
        words = line.split()
        kind: type = list if words and words[0] in cls.ARRAY_COMMANDS else dict
        if not isinstance(reply, kind) and not (isinstance(reply, dict) and "error" in reply):
            raise ControlError("%s: not a reply to it: %r" % (line, text))
        return reply

    def get(self, name: Optional[str] = None) -> Any:
        """The whole state as a dict, or the value of one name."""
        return self("get") if name is None else self("get " + name)[name]

    def set(self, name: str, value: int) -> None:
        """Sets one state word (``set NAME VALUE``)."""
        self("set %s %d" % (name, int(value)))

    def freeze(self) -> None:
        """Stops the motion passes; positions then move only on step()."""
        self("freeze")

    def run(self) -> None:
        """Lets the motion passes run again."""
        self("run")

    def step(self, passes: int = 1) -> None:
        """Makes this many motion passes now, frozen or not."""
        self("step %d" % passes)

    def fault(self, kind: str, *args: object, arg: object = None, jitter: Optional[int] = None,
              on_c: bool = False, after: Optional[int] = None, times: Optional[int] = None,
              always: bool = False, chance: Optional[float] = None) -> None:
        """Queues a fault for the command port (``fault KIND [ARG...]``):
        "error", "silence", "delay" MS, "drop", "garble", "split" N [GAP_MS],
        "truncate" K, "reset"; "clear" empties the queue. ``jitter`` (delay
        only) spreads each delay by up to that many ms either way. ``on_c``
        aims it at "C" requests only (others pass it untouched), ``after``
        lets that many of the requests it applies to pass first. It fires
        once, or ``times`` times, ``always`` (until "clear"), or on each
        request by ``chance`` (0 < chance <= 1, drawn from the seed):
        ``fault("split", 3, times=5)``, ``fault("error", chance=0.2)``,
        ``fault("delay", 200, jitter=50, always=True)``,
        ``fault("drop", on_c=True, times=3)``, ``fault("reset", after=2)``.
        ``arg=`` still names a single argument, as ``fault("delay", arg=250)``."""
        words = ["fault", kind] + ["%s" % a for a in args + (arg,) if a is not None]
        # In the order the line takes them: the kind's own words, the aim, the repetition.
        if jitter is not None:
            words += ["jitter", "%d" % jitter]
        if on_c:
            words += ["on", "C"]
        if after is not None:
            words += ["after", "%d" % after]
        if times is not None:
            words += ["times", "%d" % times]
        if always:
            words.append("always")
        if chance is not None:
            words += ["chance", repr(float(chance))]
        self(" ".join(words))

    def faults(self) -> List[Any]:
        """The queued faults with what is left of each: a string for one
        queued without repetition, else a dict, for example ["error",
        {"fault": "delay 250", "times": 2}, {"fault": "drop", "chance": 0.25}]."""
        return self("faults")

    def power_off(self, ms: Optional[int] = None) -> None:
        """Switches the control unit off: its command connection is closed and
        connects are refused until power_on(), or until ``ms`` milliseconds
        have passed."""
        self("power off" if ms is None else "power off %d" % ms)

    def power_on(self) -> None:
        """Switches the control unit on again, in the state of a restart
        (lamps off, motion stopped, positions kept); returns once its
        command port listens."""
        self("power on")

    def time(self, factor: float) -> None:
        """Scales the clocks (0.001 to 1000; 1 is the normal pace)."""
        self("time %r" % float(factor))

    def history(self, n: Optional[int] = None) -> List[Dict[str, Any]]:
        """The last requests on the command port, strings as Latin-1 text,
        with the power switching between them as {"t": ..., "event":
        "power off"} entries."""
        return self("history" if n is None else "history %d" % n)

    def reset(self, seed: Union[int, str, None] = None) -> None:
        """Everything as on a fresh start: state, clocks, counters, faults,
        history, and the random generators derived again from the start
        seed, or from ``seed`` (as a start with VORNSIM_SEED would)."""
        self("reset" if seed is None else "reset %d" % parse_seed(seed))
