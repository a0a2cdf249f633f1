"""Starting and stopping nodes, and saying so.

Each node started prints a line "NAME started (pid N), ..." once its
listeners are open. A node that does not come up is reported with the end
of its log, and the nodes this command started are stopped again.
"""

import os
import sys

from . import clock, hosts, procs
from .errors import FAILED, PORT_TAKEN, die
from .state import Network, Node
from .tcp import Snapshot

# How long a node may take to open its listeners.
START_SECONDS = 20


def describe(net: Network, n: Node) -> str:
    """What a node is, for its "started" line."""
    a = n.addr
    if n.role == "authority":
        return f"directory authority and relay: OR port {a}:{n.or_port}, directory port {a}:{n.dir_port}"
    if n.role == "exit":
        return f"exit relay: OR port {a}:{n.or_port}"
    if n.role == "relay":
        return f"relay: OR port {a}:{n.or_port}"
    if n.role == "client":
        if net.setting("routerfile"):
            return f"client: SOCKS port {a}:{n.socks_port}"
        return (f"client: SOCKS port {a}:{n.socks_port}, no directory configuration "
                "(kiv's built-in text names the network)")
    d = net.node_dir(n.name)
    ports = [line[len("HiddenServicePort "):].replace(" ", " -> ", 1)
             for line in _read(os.path.join(d, "kivrc")).splitlines()
             if line.startswith("HiddenServicePort ")]
    onion = _read(os.path.join(d, "hs", "hostname")).rstrip("\n")
    return f"hidden service {onion} (port {chr(10).join(ports)}): SOCKS port {a}:{n.socks_port}"


def _read(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _tail(path: str, lines: int) -> list[str]:
    return _read(path).splitlines()[-lines:]


def failure_text(net: Network, name: str, why: str) -> str:
    """That node NAME WHY (for instance "exited during start-up"), with the
    end of its log and of its terminal output, indented (as node_failure in
    tools/kiv-lib.sh says it)."""
    log, out = net.log(name), os.path.join(net.node_dir(name), "stdout.log")
    text = [""]
    if _read(log):
        text.append(f"FAILED: {name} {why}. The end of its log:")
        text += ["    " + line for line in _tail(log, 25)]
    else:
        text.append(f"FAILED: {name} {why} before it opened its log file.")
    if _read(out):
        text.append("  and of its terminal output:")
        text += ["    " + line for line in _tail(out, 10)]
    return "\n".join(text)


def started_line(net: Network, n: Node) -> str:
    return f"  {n.name:<10} started (pid {n.pid}), {describe(net, n)}"


class Launcher:
    """Starts the nodes of NET with the kiv executable KIV, and remembers
    which it started, to stop them again when one fails."""

    def __init__(self, net: Network, kiv: str):
        self.net = net
        self.kiv = kiv
        self.launched: list[Node] = []

    def command(self, n: Node) -> list[str]:
        run = [self.kiv, "-f", self.net.kivrc(n.name)]
        env = clock.node_env(self.net)
        if env:
            run = ["env"] + env + run
        if self.net.hosts_mode:
            run = ["ip", "netns", "exec", hosts.namespace(self.net.dir, n.name)] + run
        return run

    def begin(self, n: Node) -> None:
        """Starts the node."""
        d = self.net.node_dir(n.name)
        self.net.set_pid(n, procs.spawn(self.command(n), d, os.path.join(d, "stdout.log")))
        self.launched.append(n)

    def is_up(self, n: Node) -> bool:
        """Whether the node listens on every port it was given (seen in the
        kernel's table, whatever the node's log level)."""
        listening = Snapshot().listening(n.pid)
        return all(f"{n.addr}:{p}" in listening for p in (n.or_port, n.dir_port, n.socks_port) if p)

    def check(self, n: Node) -> None:
        """Waits until the node started is up; one that ended will not be."""
        procs.wait_until(START_SECONDS, lambda: not procs.proc_alive(n.pid) or self.is_up(n))
        if not procs.proc_alive(n.pid):
            self.fail(n, "exited during start-up")
        if not self.is_up(n):
            self.fail(n, f"did not open its listeners in {START_SECONDS} s")

    def launch(self, n: Node) -> None:
        self.begin(n)
        self.check(n)

    def started(self, n: Node) -> None:
        print(started_line(self.net, n))

    def fail(self, n: Node, why: str):
        """Reports the node, stops what this command started, and ends the
        command."""
        print(failure_text(self.net, n.name, why), file=sys.stderr)
        self.stop(self.launched)
        node_dir = self.net.node_dir(n.name)
        for f in ("kiv.log", "stdout.log"):
            if "Could not bind to port" in _read(os.path.join(node_dir, f)):
                raise die(f"{n.name} could not bind its port: another program took it after "
                          "the check.", PORT_TAKEN)
        raise die("", FAILED)

    def stop(self, nodes: list[Node]) -> int:
        """TERM, up to 5 s to end, then KILL; returns how many were running."""
        net = self.net
        return procs.stop({n.pid: (lambda n=n: procs.node_running(net.dir, n.name, n.pid))
                           for n in nodes if n.pid})
