"""When a network can carry a stream (start -w): the stages it goes
through, and how a client's circuits are read.

A network is ready when every router is listed as running by every
authority, every pair of routers is linked (a relay extends a circuit only
over a link it already has: a client that builds before the relays have
linked sees its first builds fail, and after more than five failures it
launches nothing until its next circuit period), and each client has opened
a circuit. Each stage is a check that names what is still missing (nothing
once it holds).
"""

import dataclasses
import re
import subprocess
import time
from collections.abc import Callable

from . import directory, hosts, kivrc, links, netmap, procs
from .state import Network, Node

# The notice a client logs when its first circuit opens.
FIRST_CIRCUIT = "Kiv has successfully opened a circuit"
SEVERITIES = ("debug", "info", "notice", "warn", "err")
# How often a stage is looked at.
STEP_SECONDS = 0.5


@dataclasses.dataclass
class Stage:
    done_text: str                  # what holds once it is done
    missing_text: str               # what is said of it at the end of the wait
    missing: Callable[[], list[str]]  # what is still missing (nothing once done)


def missing_listed(net: Network) -> list[str]:
    """The routers some authority does not list as running, each with the
    authorities that do not ("relay3 (by auth2)" when there are several),
    and the authorities that gave no directory."""
    dirs = directory.fetch_all(net)
    out = [f"no directory from {name}" for name, d in dirs.items() if d is None]
    got = {name: d for name, d in dirs.items() if d is not None}
    for r in net.routers():
        lacking = [name for name, d in got.items() if not d.runs(r.name)]
        if lacking:
            out.append(r.name if len(dirs) == 1 else f"{r.name} (by {', '.join(lacking)})")
    return out


def missing_links(net: Network) -> list[str]:
    """The pairs of routers with no link between them, as "a-b"."""
    routers = net.routers()
    linked = links.linked_pairs(net, [r for r in routers
                                      if procs.node_running(net.dir, r.name, r.pid)])
    return [f"{a}-{b}" for a, b in links.missing_pairs(routers, linked)]


def _read(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def has_opened_circuit(net: Network, n: Node) -> bool:
    """Whether client N's log says its first circuit opened."""
    return FIRST_CIRCUIT in _read(net.log(n.name))


def missing_circuits(net: Network, clients: list[Node]) -> list[str]:
    return [n.name for n in clients if not has_opened_circuit(net, n)]


def level_shows(level: str, severity: str) -> bool:
    """Whether a log of LEVEL (a severity, or a range low-high) takes
    messages of SEVERITY."""
    low, _, high = level.partition("-")
    rank = SEVERITIES.index
    try:
        return rank(low) <= rank(severity) <= (rank(high) if high else len(SEVERITIES))
    except ValueError:
        return True


def log_shows(net: Network, n: Node, severity: str) -> bool:
    """Whether N's kiv.log (its file's first LogLevel) takes messages of
    SEVERITY."""
    return level_shows(kivrc.conf_value(_read(net.kivrc(n.name)), "LogLevel") or "notice",
                       severity)


def stages(net: Network, clients: list[Node]) -> tuple[list[Stage], list[Stage]]:
    """The stages before the clients start, and those after."""
    routers = net.routers()
    authorities = net.authorities()
    by = "the authority" if len(authorities) == 1 else f"each of the {len(authorities)} authorities"
    pairs = len(routers) * (len(routers) - 1) // 2
    before = [Stage(f"every router listed as running by {by}",
                    "not every router is listed as running", lambda: missing_listed(net)),
              Stage(f"every pair of the {len(routers)} routers linked ({pairs} pairs)",
                    "not every pair of routers is linked", lambda: missing_links(net))]
    after = []
    if clients:
        after.append(Stage(f"every client has opened a circuit ({len(clients)} client(s))",
                           "not every client has opened a circuit",
                           lambda: missing_circuits(net, clients)))
    return before, after


class Wait:
    """A bounded wait through stages, against one deadline, saying how long
    each took."""

    def __init__(self, seconds: int):
        self.seconds = seconds
        self.begin = time.monotonic()
        self.deadline = self.begin + seconds
        self.last = self.begin
        self.took: list[tuple[str, float]] = []
        self.failed: tuple[Stage, list[str]] | None = None

    def through(self, stage_list: list[Stage]) -> bool:
        """Waits for each stage in turn; False (and the missing things
        recorded) for the first that does not hold by the deadline."""
        for stage in stage_list:
            if self.failed:
                return False
            left = max(0.0, self.deadline - time.monotonic())
            if not procs.wait_until(left, lambda: not stage.missing(), STEP_SECONDS):
                self.failed = (stage, stage.missing())
                return False
            now = time.monotonic()
            self.took.append((stage.done_text, now - self.last))
            print(f"  {stage.done_text}: {now - self.last:.1f} s"
                  + (f" more ({now - self.begin:.1f} s in all)" if len(self.took) > 1 else ""))
            self.last = now
        return not self.failed

    def verdict(self) -> str:
        """What the wait came to, as a line."""
        if self.failed:
            stage, missing = self.failed
            shown = ", ".join(missing[:20]) + (f" and {len(missing) - 20} more"
                                               if len(missing) > 20 else "")
            return f"After {self.seconds} s, {stage.missing_text}: {shown or '(it holds now)'}."
        total = self.last - self.begin
        return f"The network can carry a stream: ready {total:.1f} s after its routers started."


# --- a client's open circuits, for status ---------------------------------------------

_OPEN_SAMPLE = re.compile(r'^kiv_circuits\{state="open",purpose="([a-z_]+)"\} ([0-9]+)', re.M)
# Circuits a node carries for others, not its own.
_FOR_OTHERS = ("relay", "intro_point", "rend_point_waiting", "rend_point_joined")


def open_from_metrics(text: str) -> int:
    """The node's own open circuits, from its metrics text."""
    return sum(int(n) for purpose, n in _OPEN_SAMPLE.findall(text) if purpose not in _FOR_OTHERS)


def metrics_endpoint(kivrc_text: str) -> str:
    """The metrics port a node's file gives it, as address:port ("" for
    none); a bare port is on 127.0.0.1."""
    value = kivrc.conf_value(kivrc_text, "MetricsPort")
    if not value:
        return ""
    return value if ":" in value else f"127.0.0.1:{value}"


def open_circuits(net: Network, n: Node) -> int | None:
    """How many circuits of its own client N has open: from its metrics
    port when it has one, else from its log (which must take info
    messages); None when neither tells."""
    endpoint = metrics_endpoint(_read(net.kivrc(n.name)))
    if endpoint:
        cmd = hosts.on_host(net, n.name, ["curl", "-s", "--max-time", "5",
                                          f"http://{endpoint}/metrics"])
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if done.returncode == 0 and "kiv_circuits" in done.stdout:
            return open_from_metrics(done.stdout)
    if not log_shows(net, n, "info"):
        return None
    return len(netmap.open_circuits(_read(net.log(n.name))))
