"""Processes: starting them, telling whether they run, waiting, stopping.

A node is identified by its PID and its command line, which names its
kivrc: a PID the system has since given to another program never counts
as the node, and is never signalled.
"""

import os
import signal
import subprocess
import time
from collections.abc import Callable

# Processes this launcher started and has not reaped yet.
_children: dict[int, subprocess.Popen] = {}


def spawn(cmd: list[str], cwd: str, log: str, env: dict[str, str] | None = None) -> int:
    """Starts CMD in the background in CWD, reading nothing, its output and
    errors appended to LOG, in a session of its own (a signal meant for the
    launcher's terminal does not reach the network). Returns its PID."""
    with open(log, "ab") as out:
        p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, env=env, start_new_session=True)
    _children[p.pid] = p
    return p.pid


def reap() -> None:
    """Collects the exit status of the children that have ended, so that
    they leave the process table."""
    for pid, p in list(_children.items()):
        if p.poll() is not None:
            del _children[pid]


def _stat_state(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return ""


def proc_alive(pid: int | None) -> bool:
    """True while PID runs (an ended process not reaped yet does not count)."""
    if not pid:
        return False
    state = _stat_state(pid)
    return state not in ("", "Z", "X")


def cmdline(pid: int) -> str:
    """PID's command line, its arguments joined by spaces ("" when it has
    none: ended, or a kernel thread)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def node_running(netdir: str, name: str, pid: int | None) -> bool:
    """True when PID is alive and runs node NAME of the network in NETDIR
    (its command line names NETDIR/NAME/kivrc)."""
    return bool(pid) and f"{netdir}/{name}/kivrc" in cmdline(pid)


def gone(pid: int) -> bool:
    """True once PID has left the process table (reaped)."""
    reap()
    return not os.path.exists(f"/proc/{pid}")


def wait_until(seconds: float, condition: Callable[[], bool], step: float = 0.2) -> bool:
    """Tries CONDITION at once, then every STEP seconds until it holds or
    SECONDS have passed. Returns whether it held."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def signal_pid(pid: int, sig: int) -> bool:
    try:
        os.kill(pid, sig)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def stop(pids: dict[int, Callable[[], bool]]) -> int:
    """Stops processes: each PID whose check (is it still the process we
    mean?) holds gets TERM, up to 5 s to end, then KILL; then up to 2 s to
    leave the process table. Returns how many were sent TERM."""
    stopped = sum(1 for pid, ours in pids.items() if ours() and signal_pid(pid, signal.SIGTERM))
    for pid, ours in pids.items():
        if not wait_until(5, lambda ours=ours: not ours()) and ours():
            signal_pid(pid, signal.SIGKILL)
    # The nodes' parent is init once start has exited: give it a moment to
    # reap them, so that whoever looks next finds them gone.
    wait_until(2, lambda: all(gone(pid) for pid in pids))
    return stopped
