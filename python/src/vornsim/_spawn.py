"""Starting the simulator processes so that each ends when this process
dies: the kernel sends it SIGTERM (the parent-death signal, prctl
PR_SET_DEATHSIG, Linux only)."""

from __future__ import annotations

import concurrent.futures
import os
import signal
import subprocess
import threading
from typing import Any, Callable, List, Optional

PR_SET_DEATHSIG = 1


def _load_prctl() -> Optional[Callable[..., int]]:
    try:
        import ctypes
        prctl: Callable[..., int] = ctypes.CDLL(None, use_errno=True).prctl
        return prctl
    except (ImportError, OSError, AttributeError):
        return None


_PRCTL = _load_prctl()


def _parent_death_signal() -> Optional[Callable[[], None]]:
    """A function for preexec_fn that has the kernel send the child SIGTERM
    when its parent dies, or None where prctl cannot be called."""
    if _PRCTL is None:
        return None
    prctl: Callable[..., int] = _PRCTL
    parent = os.getpid()

    def set_in_child() -> None:
        prctl(PR_SET_DEATHSIG, int(signal.SIGTERM), 0, 0, 0)
        # A parent that died before the call sends nothing: end now.
        if os.getppid() != parent:
            os._exit(1)
    return set_in_child


class _Spawner:
    """Starts the children from one thread that lives as long as the
    process: the kernel sends the parent-death signal when the thread that
    started a child ends, so a child started straight from a short-lived
    thread would be ended with that thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._pid: Optional[int] = None

    def popen(self, argv: List[str], **kwargs: Any) -> subprocess.Popen[bytes]:
        """subprocess.Popen(argv, **kwargs), its child sent SIGTERM when
        this process dies."""
        with self._lock:
            # A forked child has no copy of the thread: it starts its own.
            if self._pool is None or self._pid != os.getpid():
                self._pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="vornsim-spawner")
                self._pid = os.getpid()
            pool = self._pool
        def start() -> subprocess.Popen[bytes]:
            return subprocess.Popen(argv, preexec_fn=_parent_death_signal(), **kwargs)
        return pool.submit(start).result()


popen = _Spawner().popen
