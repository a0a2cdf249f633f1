"""The accelerated clock (--clock-speed).

One process holds the clock: faketime's wrapper around a long sleep, which
shares the start of its clock with every process that names its shared
memory. Each node then runs with the clock library preloaded and that
memory named, so that all of them read one clock, restarts included.
"""

import os
import shutil
import signal
import subprocess
import time

from . import procs
from .errors import die
from .state import Network

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def start(net: Network, speed: str) -> None:
    """Starts the holder of a clock SPEED times faster than real time from
    now, and records it in the settings."""
    if not shutil.which("faketime") or not os.path.isfile(FAKETIME_LIB):
        raise die("--clock-speed needs faketime (tools/install-deps.sh installs it)")
    begin = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
    clock_file = os.path.join(net.dir, "clock")
    # (The holder runs in UTC: the start is written in UTC.)
    env = dict(os.environ, TZ="UTC")
    holder = subprocess.Popen(
        ["faketime", "-m", "-f", f"@{begin} x{speed}", "env", "FAKETIME_DONT_RESET=1", "sh", "-c",
         'echo "$FAKETIME_SHARED" >"$1.tmp" && mv "$1.tmp" "$1" && exec sleep 999999999',
         "clock", clock_file],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
        start_new_session=True)
    if not procs.wait_until(10, lambda: os.path.getsize(clock_file) > 0
                            if os.path.exists(clock_file) else False):
        raise die("the clock did not start")
    with open(clock_file, encoding="utf-8") as f:
        shared = f.read().strip()
    net.add_settings(clockspeed=speed, clockstart=begin, clockshared=shared,
                     clockpid=str(holder.pid))


def node_env(net: Network) -> list[str]:
    """The environment a node runs with, as NAME=VALUE words: nothing
    without a clock."""
    speed = net.setting("clockspeed")
    if not speed:
        return []
    return [f"LD_PRELOAD={FAKETIME_LIB}", f"FAKETIME=@{net.setting('clockstart')} x{speed}",
            "FAKETIME_DONT_RESET=1", f"FAKETIME_SHARED={net.setting('clockshared')}", "TZ=UTC"]


def _children(pid: int) -> list[int]:
    done = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], stdout=subprocess.PIPE,
                          text=True, stderr=subprocess.DEVNULL)
    return [int(p) for p in done.stdout.split() if p.isdigit()]


def stop(net: Network) -> None:
    """Ends the holder recorded in NET's settings and removes its shared
    memory."""
    pid = net.setting("clockpid")
    if not pid.isdigit():
        return
    holder = int(pid)
    # The wrapper and its sleep, both named by the wrapper's command line.
    if os.path.join(net.dir, "clock") in procs.cmdline(holder):
        for child in _children(holder):
            procs.signal_pid(child, signal.SIGTERM)
        if not procs.wait_until(5, lambda: procs.gone(holder)):
            procs.signal_pid(holder, signal.SIGKILL)
    # The wrapper removes its shared memory when it ends; a killed one cannot.
    for shm in net.setting("clockshared").split():
        for f in (f"/dev/shm/{shm.lstrip('/')}", f"/dev/shm/sem.{shm.lstrip('/')}"):
            try:
                os.remove(f)
            except OSError:
                pass
