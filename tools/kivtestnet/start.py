"""The start subcommand: makes a network's directory and files, and starts
its nodes in order (the authority first, then the other routers together,
then the clients)."""

import dataclasses
import os
import shutil
import sys
import time

from . import clock, generate, hosts, kivrc, procs, ready, status
from .errors import PORT_TAKEN, LauncherError, die
from .launch import Launcher
from .state import Network, Node

# How long the authority may take to write its descriptor.
DESCRIPTOR_SECONDS = 20
# Starts of a generated network, when a port it picked is taken meanwhile.
START_ATTEMPTS = 3


@dataclasses.dataclass
class StartOptions:
    dir: str
    kiv: str
    authorities: int = 1
    relays: int = 5
    exits: int | None = None
    clients: int = 1
    period: str = ""
    wait: int = 0
    source: str = ""           # --from: a prepared network
    builtin_directory: bool = False  # --demo: clients use kiv's built-in directory
    debug_log: bool = False
    hosts: bool = False
    clock_speed: str = ""


def check_options(o: StartOptions) -> None:
    """Refuses what cannot be started, before anything is touched; fills in
    the defaults that depend on other options."""
    if not (os.path.isfile(o.kiv) and os.access(o.kiv, os.X_OK)):
        raise die(f"no kiv executable at '{o.kiv}' (run 'make build' first)")
    o.kiv = os.path.realpath(o.kiv)
    if o.hosts:
        if o.source:
            raise die("--hosts starts a generated network; it does not go with --from or --demo")
        hosts.check_possible()
    if o.source:
        return
    if not 1 <= o.authorities <= generate.MAX_AUTHORITIES:
        raise die(f"the number of authorities must be 1 to {generate.MAX_AUTHORITIES}")
    if not 1 <= o.relays <= generate.MAX_RELAYS:
        raise die(f"the number of relays must be 1 to {generate.MAX_RELAYS}")
    if o.exits is None:
        o.exits = (o.relays + 2) // 3
    if o.exits > o.relays:
        raise die(f"more exits ({o.exits}) than relays ({o.relays})")
    o.period = o.period or "10"


def refuse_running(net: Network) -> None:
    if net.load() and any(procs.node_running(net.dir, n.name, n.pid) for n in net.nodes):
        raise die(f"a network is still running in {net.dir} (stop it first)")


def clear_remains(net: Network, o: StartOptions) -> None:
    """An earlier network's stop was not run, or its run crashed: its hosts
    and its clock go, and so does its directory."""
    if o.hosts:
        hosts.remove_stale(net.dir)
    old = Network(net.dir)
    old.load()
    if old.setting("clockpid"):
        clock.stop(old)
    shutil.rmtree(net.dir, ignore_errors=True)
    try:
        os.makedirs(net.dir, mode=0o700)
    except OSError:
        raise die(f"cannot create {net.dir}") from None
    os.chmod(net.dir, 0o700)


def begin_directory(net: Network, o: StartOptions) -> kivrc.Common:
    """The new network's empty nodes file, its settings, clock and bridge;
    returns what every node's file shares."""
    net.nodes = []
    net.save()
    router_file = "" if o.builtin_directory else net.router_file
    net.settings = {}
    net.add_settings(kiv=o.kiv, period=o.period, routerfile=router_file,
                     debuglog="1" if o.debug_log else "0", hosts="1" if o.hosts else "0")
    if o.clock_speed:
        clock.start(net, o.clock_speed)
    if o.hosts:
        open(net.hosts_file, "w").close()
        hosts.make_bridge(net)
    return kivrc.Common(net.dir, o.period, o.debug_log, router_file, os.environ)


def make_nodes(net: Network, o: StartOptions, common: kivrc.Common,
               prepared: list[generate.Prepared] | None, lib_dir: str) -> None:
    """Every node's files and line, then (in hosts mode) the origin."""
    if prepared:
        generate.make_prepared(net, common, o.source, prepared)
    else:
        generate.make_generated(net, common, o.authorities, o.relays, o.exits)
    for k in range(1, o.clients + 1):
        generate.add_client(net, common, k)
    if o.hosts:
        hosts.add_host(net, "origin", hosts.ORIGIN_ADDR)
        hosts.write_names(net)
        pid = hosts.start_origin(net, lib_dir)
        print(f"  origin     started (pid {pid}), web server: http://origin/ "
              f"({hosts.ORIGIN_ADDR}:{hosts.HTTP_PORT}), files in {net.dir}/origin/www")


def start_authorities(net: Network, launcher: Launcher, common: kivrc.Common | None) -> None:
    """The authorities first: a generated network's authorities'
    descriptors are the others' list of directory servers (COMMON is given
    for a generated network). Several authorities must also name each
    other: they start once to write their descriptors, and again with the
    router file that holds them all."""
    authorities = net.authorities()
    several = common is not None and len(authorities) > 1
    start_together(launcher, authorities, quiet=several)
    if common is None:
        return
    descriptors = [os.path.join(net.node_dir(a.name), "data", "router.desc") for a in authorities]
    for a, desc in zip(authorities, descriptors):
        if not procs.wait_until(DESCRIPTOR_SECONDS, lambda: _has_signature(desc)):
            launcher.fail(a, "wrote no descriptor")
    with open(net.router_file, "w", encoding="utf-8") as out:
        for desc in descriptors:
            with open(desc, encoding="utf-8") as f:
                out.write(f.read())
    if several:
        launcher.stop(authorities)
        for a in authorities:
            generate.write_router_file(net, common, a, net.router_file)
        start_together(launcher, authorities)


def _has_signature(path: str) -> bool:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return any(line.startswith("router-signature") for line in f)
    except OSError:
        return False


def start_together(launcher: Launcher, nodes: list, quiet: bool = False) -> None:
    """Starts NODES together (a hundred relays one after the other would
    take minutes), then checks them in order and (unless QUIET) says so."""
    for n in nodes:
        launcher.begin(n)
    for n in nodes:
        launcher.check(n)
        if not quiet:
            launcher.started(n)


def summary(net: Network, o: StartOptions) -> str:
    clients = len(net.clients())
    if o.source:
        return (f"Started the {len(net.nodes) - clients} router(s) of {o.source} and {clients} "
                f"client(s) in {net.dir}.")
    authorities = "an authority" if o.authorities == 1 else f"{o.authorities} authorities"
    return (f"Started {authorities}, {o.relays} relay(s) ({o.exits} exit(s)) and {clients} "
            f"client(s) in {net.dir}.")


def run(o: StartOptions, lib_dir: str) -> int:
    check_options(o)
    prepared = generate.read_prepared(o.source) if o.source else None
    if prepared:
        generate.check_prepared_ports(o.source, prepared)
    net = Network(o.dir)
    refuse_running(net)
    # A generated network's ports are picked free a moment before its nodes
    # bind them, and another program (a test running beside this one, say)
    # may take one in between. The start that meets it has stopped what it
    # started; it is made again, with new ports. A prepared network's ports
    # are its own, and hosts mode gives every node a host of its own.
    retries = 0 if prepared or o.hosts else START_ATTEMPTS - 1
    for _ in range(retries):
        try:
            return start_network(net, o, prepared, lib_dir)
        except LauncherError as e:
            if e.status != PORT_TAKEN:
                raise
            print(f"kiv-testnet: {e} Starting again with new ports.", file=sys.stderr)
    return start_network(net, o, prepared, lib_dir)


def start_network(net: Network, o: StartOptions,
                  prepared: list[generate.Prepared] | None, lib_dir: str) -> int:
    clear_remains(net, o)
    common = begin_directory(net, o)
    make_nodes(net, o, common, prepared, lib_dir)

    launcher = Launcher(net, o.kiv)
    began = time.monotonic()
    start_authorities(net, launcher, None if o.source else common)
    start_together(launcher, [n for n in net.routers() if not n.is_authority])
    # The clients last, once (with -w) every router is listed as running and
    # linked to every other: their first directory names the whole network,
    # and their first circuits can be extended.
    wait = None
    if o.wait:
        print(f"The routers took {time.monotonic() - began:.1f} s to start. Waiting at most "
              f"{o.wait} s until the network can carry a stream:")
        wait = ready.Wait(o.wait)
        before, after = ready.stages(net, observable_clients(net, net.clients()))
        wait.through(before)
    start_together(launcher, net.clients())
    if wait:
        wait.through(after)
    print(summary(net, o))
    return report(net, wait, before[0]) if wait else 0


def report(net: Network, wait: ready.Wait, listing: ready.Stage) -> int:
    """How the wait went, and the status; 1 when it ran out."""
    if wait.failed and wait.failed[0] is listing:
        print(f"Not every router is listed as running after {wait.seconds} s.")
    else:
        print("Every router is listed as running.")
    print(wait.verdict())
    status.show(net)
    return 1 if wait.failed else 0


def observable_clients(net: Network, clients: list[Node]) -> list[Node]:
    """The clients whose first circuit their log will show (it is logged at
    notice); says which it will not."""
    shown = [n for n in clients if ready.log_shows(net, n, "notice")]
    hidden = [n.name for n in clients if n not in shown]
    if hidden:
        print(f"(Not waiting for a circuit of {', '.join(hidden)}: its LogLevel hides the notice "
              "that says its first circuit opened.)")
    return shown
