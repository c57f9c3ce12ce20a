"""The status frame "SS  DH DL  PH PL !!" that answers a "C" command."""

from __future__ import annotations

import re
from typing import Dict, Optional

# The highest decker and prism position.
MAX_POSITION = 1023


class Frame:
    """A decoded status frame "SS  DH DL  PH PL !!"."""

    FIELDS = ("shutter_open", "shutter_closed", "lamp_hc", "lamp_neon", "lamp_hear", "decker", "prism")
    # "%02x  %02x %02x  %02x %02x !!", as the simulator writes it.
    FORMAT = re.compile(r"([0-9a-f]{2})  ([0-9a-f]{2}) ([0-9a-f]{2})  ([0-9a-f]{2}) ([0-9a-f]{2}) !!")

    def __init__(self, status: int, decker: int, prism: int) -> None:
        self.status = status
        self.shutter_open = (status >> 4) & 1
        self.shutter_closed = (status >> 3) & 1
        self.lamp_hc = (status >> 2) & 1
        self.lamp_neon = (status >> 1) & 1
        self.lamp_hear = status & 1
        self.decker = decker
        self.prism = prism

    @classmethod
    def parse(cls, reply: str) -> Optional[Frame]:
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

    def as_dict(self) -> Dict[str, int]:
        """The fields under the names the control channel's "get" uses."""
        return {name: getattr(self, name) for name in self.FIELDS}

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Frame) and self.as_dict() == other.as_dict()

    def __repr__(self) -> str:
        return "Frame(%s)" % ", ".join("%s=%d" % item for item in self.as_dict().items())
