"""The subcommands that work on a network already started: add, status,
restart, stop, exec and map."""

import os
import sys

from . import clock, generate, hosts, kivrc, netmap, procs, status
from .errors import die
from .launch import Launcher
from .state import Network, Node

# How long a new hidden service may take to write its .onion name.
HOSTNAME_SECONDS = 20


def recorded(netdir: str) -> Network:
    """The network recorded in NETDIR, or the error that there is none."""
    net = Network(netdir)
    if not net.load():
        raise die(f"no network recorded in {net.dir}")
    return net


def kiv_of(net: Network, kiv: str) -> str:
    """The kiv executable: the one given, else the one the network was
    started with."""
    kiv = kiv or net.setting("kiv")
    if not (os.path.isfile(kiv) and os.access(kiv, os.X_OK)):
        raise die(f"no kiv executable at '{kiv}'")
    return kiv


def common_of(net: Network) -> kivrc.Common:
    """What a node added later shares with those started: the settings
    start recorded."""
    return kivrc.Common(net.dir, net.setting("period"), net.setting("debuglog") == "1",
                        net.setting("routerfile"), os.environ)


def named(net: Network, names: list[str]) -> list[Node]:
    """The nodes NAMES name, or every node without names."""
    if not names:
        return list(net.nodes)
    found = []
    for name in names:
        n = net.find(name)
        if n is None:
            raise die(f"no node '{name}' in {net.dir}")
        found.append(n)
    return found


def cmd_add_service(netdir: str, kiv: str, target: str, virtual_port: int) -> int:
    """One more node, a client that publishes TARGET as VIRTUAL_PORT of a
    hidden service; waits until the service has its .onion name."""
    net = recorded(netdir)
    launcher = Launcher(net, kiv_of(net, kiv))
    n = generate.add_service_node(net, common_of(net), target, virtual_port)
    launcher.launch(n)
    hostname = os.path.join(net.node_dir(n.name), "hs", "hostname")
    if not procs.wait_until(HOSTNAME_SECONDS, lambda: _not_empty(hostname)):
        launcher.fail(n, f"wrote no hostname file in {HOSTNAME_SECONDS} s")
    launcher.started(n)
    return 0


def cmd_add_client(netdir: str, kiv: str) -> int:
    """One more client, the next free clientK, configured like those start
    made."""
    net = recorded(netdir)
    launcher = Launcher(net, kiv_of(net, kiv))
    k = 1
    while net.find(f"client{k}"):
        k += 1
    n = generate.add_client(net, common_of(net), k)
    if net.hosts_mode:
        hosts.write_names(net)
    launcher.launch(n)
    launcher.started(n)
    return 0


def _not_empty(path: str) -> bool:
    try:
        return os.path.getsize(path) > 0
    except OSError:
        return False


def cmd_status(netdir: str, kiv: str) -> int:
    net = recorded(netdir)
    kiv_of(net, kiv)
    status.show(net)
    return 0


def cmd_restart(netdir: str, kiv: str, names: list[str]) -> int:
    """Stops the named nodes and starts them again with the same files."""
    net = recorded(netdir)
    launcher = Launcher(net, kiv_of(net, kiv))
    for n in named(net, names):
        launcher.stop([n])
        launcher.launch(n)
        launcher.started(n)
    return 0


def cmd_stop(netdir: str, names: list[str]) -> int:
    """Ends exactly the processes start recorded, or only those of the
    named nodes; stopping the whole network also removes its hosts and its
    clock."""
    net = recorded(netdir)
    stopped = Launcher(net, "").stop(named(net, names))
    print(f"Stopped {stopped} kiv process(es) of the network in {net.dir} (logs kept there).")
    if not names:
        if net.hosts_mode:
            hosts.teardown(net)
            print(f"Removed its hosts (namespaces kivtn-{hosts.tag(net.dir)}-*, their bridge and "
                  "the origin).")
        if net.setting("clockspeed"):
            clock.stop(net)
    return 0


def cmd_exec(netdir: str, name: str, command: list[str]) -> int:
    """Runs COMMAND on NAME's host, with KIV_ADDR, KIV_SOCKS and KIV_ORIGIN
    in its environment; its exit status is the command's."""
    net = recorded(netdir)
    n = net.find(name)
    has_hosts = os.path.exists(net.hosts_file)
    if n is not None:
        addr, socks = n.addr, (n.socks_endpoint if n.socks_port else "")
    elif name == "origin" and has_hosts:
        addr, socks = hosts.ORIGIN_ADDR, ""
    else:
        raise die(f"no node '{name}' in {net.dir}")
    env = dict(os.environ, KIV_ADDR=addr, KIV_SOCKS=socks, KIV_ORIGIN="origin" if has_hosts else "")
    ns = hosts.host_of(net, name)
    if ns is None:
        print(f"no host '{name}' in {net.dir}", file=sys.stderr)
        return 1
    cmd = ["ip", "netns", "exec", ns] + command if ns else command
    sys.stdout.flush()
    try:
        os.execvpe(cmd[0], cmd, env)
    except OSError as e:
        print(f"kiv-testnet: {cmd[0]}: {e.strerror}", file=sys.stderr)
        return 127


def cmd_map(netdir: str, kiv: str, out: str) -> int:
    net = recorded(netdir)
    kiv_of(net, kiv)
    print(netmap.draw(net, out or os.path.join(net.dir, "map")))
    return 0
