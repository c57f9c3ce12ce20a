"""The command port, as the software under test talks to it: one request per
write, each reply ending in CR LF."""

from __future__ import annotations

import re
import socket
from typing import Any, Optional, Union

from ._wire import ENCODING, deadline, receive
from .errors import SimulatedError, VornsimError
from .frame import Frame

# The version text the simulator reports.
VERSION = "2016-09-12"
# The command word: the first word of a request, delimited by blanks, tabs
# and line feeds (a carriage return belongs to the word).
_WORD = re.compile(rb"[ \t\n]*([^ \t\n]*)")


def command_word(hc: bool = False, neon: bool = False, hear: bool = False, prism_down: bool = False,
                 prism_up: bool = False, decker_down: bool = False, decker_up: bool = False) -> str:
    """The "C" command word that sets exactly these lamps and motion flags."""
    flags = (hc, neon, hear, prism_down, prism_up, decker_down, decker_up)
    return "C0" + "".join("1" if flag else "0" for flag in flags)


def _text(request: Union[str, bytes]) -> bytes:
    """The request as the simulator reads it: its bytes up to a NUL."""
    data = request.encode(ENCODING) if isinstance(request, str) else request
    return data.split(b"\0", 1)[0]


def request_word(request: Union[str, bytes]) -> str:
    """The command word of a request (bytes or Latin-1 text) as the simulator
    reads it: the first word, delimited by blanks, tabs and line feeds; the
    text ends at a NUL."""
    match = _WORD.match(_text(request))
    assert match is not None  # the pattern matches any text
    return match.group(1).decode(ENCODING)


def frame_requested(request: Union[str, bytes]) -> bool:
    """True for a request that a status frame (or the simulated error)
    answers, a "C" command: its command word starts with "C"."""
    return request_word(request).startswith("C")


def reply_line_ends(request: Union[str, bytes]) -> int:
    """How many CR LFs the simulator's reply to the request holds: one,
    or, where the reply quotes an unknown command, the request's own too."""
    if request_word(request) in ("version", "Quit") or frame_requested(request):
        return 1
    return _text(request).count(b"\r\n") + 1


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

    def __init__(self, port: int, host: str = "127.0.0.1", timeout: Optional[float] = 5.0) -> None:
        self.host, self.port, self.timeout = host, port, timeout
        self._sock: Optional[socket.socket] = None

    def connect(self) -> CommandClient:
        """Connects now (if not connected yet) and returns self."""
        if self._sock is None:
            self._sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        return self

    @property
    def connected(self) -> bool:
        """True while the client holds a connection."""
        return self._sock is not None

    def close(self) -> None:
        """Closes the connection, which frees the line for other clients."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def __enter__(self) -> CommandClient:
        return self.connect()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def request_bytes(self, data: bytes) -> bytes:
        """Sends bytes (1 to 255) as one request; returns the whole reply, CR LF included."""
        if not 1 <= len(data) <= 255:
            raise ValueError("a request is 1 to 255 bytes long")
        self.connect()
        try:
            return self._exchange(data)
        except BaseException:
            self.close()
            raise

    def _exchange(self, data: bytes) -> bytes:
        sock = self._sock
        assert sock is not None  # connected by request_bytes
        by = deadline(self.timeout)
        sock.settimeout(self.timeout)
        sock.sendall(data)
        # A reply that quotes the request holds its CR LFs as well: it is
        # whole at the one that follows them.
        line_ends = reply_line_ends(data)
        reply = b""
        while reply.count(b"\r\n") < line_ends:
            chunk = receive(sock, by)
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

    def request(self, text: str) -> str:
        """Sends text as one request; returns the reply without its CR LF."""
        reply = self.request_bytes(text.encode(ENCODING)).decode(ENCODING)
        return reply[:-2] if reply.endswith("\r\n") else reply

    def version(self) -> str:
        """The simulator's version text, "2016-09-12"."""
        return self.request("version")

    def status(self, word: str = "C") -> Frame:
        """Sends a "C" word and returns its Frame; "asdf !!" raises SimulatedError."""
        reply = self.request(word)
        if reply == "asdf !!":
            raise SimulatedError(word)
        frame = Frame.parse(reply)
        if frame is None:
            raise VornsimError("not a status frame: %r" % reply)
        return frame

    def quit(self) -> str:
        """Asks the program to end; it does once this connection is closed."""
        return self.request("Quit")
