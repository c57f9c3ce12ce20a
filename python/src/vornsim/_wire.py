"""What both clients share: bytes as Latin-1 text, receives bounded by the
deadline of a whole reply, and waits for a socket of any descriptor."""

from __future__ import annotations

import math
import select
import socket
import time
from typing import Optional

# Every byte of a request or reply is one character.
ENCODING = "latin-1"


def deadline(timeout: Optional[float]) -> Optional[float]:
    """The ``time.monotonic()`` by which a reply must be whole; None for ever."""
    return None if timeout is None else time.monotonic() + timeout


def receive(sock: socket.socket, by: Optional[float]) -> bytes:
    """One receive that ends by the deadline (None waits for ever): b"" when
    the peer closed. The deadline bounds a whole reply, so a peer that
    trickles bytes cannot stretch it."""
    if by is not None:
        left = by - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out")
        sock.settimeout(left)
    return sock.recv(4096)


def ready(sock: socket.socket, timeout: Optional[float], sending: bool = False) -> bool:
    """Waits until the socket has bytes to read (or, ``sending``, room to
    send), or has failed or closed, which its next receive or send tells:
    True; False once ``timeout`` seconds (None: for ever) pass first. poll,
    unlike select, takes a descriptor of any number, as a process with
    many files open has."""
    poller = select.poll()
    poller.register(sock, select.POLLOUT if sending else select.POLLIN)
    # In whole ms, rounded up: never back before the time is up.
    return bool(poller.poll(None if timeout is None else max(0, math.ceil(timeout * 1000))))
