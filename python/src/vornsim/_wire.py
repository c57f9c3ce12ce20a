"""What both clients share: bytes as Latin-1 text, and receives bounded by
the deadline of a whole reply."""

from __future__ import annotations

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
