"""The status subcommand: per node, its role, address and ports, whether it
runs, whether its descriptor is in the authorities' directories (and listed
as running there), for a client or service whether it has a circuit of its
own open, and how many OR links it has open."""

from . import directory, hosts, links, procs, ready
from .state import Network, Node
from .tcp import Snapshot

_ROW = "{:<9} {:<9} {:<12} {:<6} {:<6} {:<6} {:<7} {:<22} {:<8} {}"


def listed_text(n: Node, dirs: list[directory.Directory | None]) -> str:
    """The IN DIRECTORY column: whether the authorities' directories list
    the router, and as running ("-" for a node that is not a router). With
    several authorities, a router not listed alike by all of them shows in
    how many of the directories that came it is listed as running."""
    if not n.is_router:
        return "-"
    got = [d for d in dirs if d is not None]
    if not got:
        return "(no directory)"
    listing = sum(d.lists(n.name) for d in got)
    running = sum(d.runs(n.name) for d in got)
    if running == len(got):
        return "yes, running"
    if listing == 0:
        return "no"
    if running == 0 and listing == len(got):
        return "yes"
    return f"running in {running} of {len(got)}"


def circuit_text(net: Network, n: Node, running: bool) -> str:
    """The CIRCUIT column: "N open" or "none" for a running client or
    service, "?" when neither its metrics nor its log tell, "-" otherwise."""
    if n.is_router or not running:
        return "-"
    count = ready.open_circuits(net, n)
    if count is None:
        return "?"
    return f"{count} open" if count else "none"


def _port(p: int) -> str:
    return str(p) if p else "-"


def rows(net: Network) -> list[str]:
    """The table: a heading and a line per node."""
    dirs = directory.fetch_all(net)
    endpoints = links.or_endpoints(net)
    snap = Snapshot()
    out = [_ROW.format("NODE", "ROLE", "ADDRESS", "OR", "DIR", "SOCKS", "STATE", "IN DIRECTORY",
                       "CIRCUIT", "LINKS")]
    for n in net.nodes:
        running = procs.node_running(net.dir, n.name, n.pid)
        count = str(links.count_links(n, endpoints, snap)) if running else "-"
        out.append(_ROW.format(n.name, n.role, n.addr, _port(n.or_port), _port(n.dir_port),
                               _port(n.socks_port), "running" if running else "stopped",
                               listed_text(n, list(dirs.values())),
                               circuit_text(net, n, running), count))
    silent = [name for name, d in dirs.items() if d is None]
    if silent and len(dirs) > 1:
        out.append(f"No directory from {', '.join(silent)} (of {len(dirs)} authorities).")
    return out


def footer(net: Network) -> list[str]:
    lines = []
    if net.hosts_mode:
        lines += [f"Each node runs on a host of its own (namespace {hosts.namespace(net.dir, 'NAME')}); "
                  "the origin web",
                  f"server is http://origin/ ({hosts.ORIGIN_ADDR}:{hosts.HTTP_PORT}). Run commands "
                  "there with 'exec NODE ...'."]
    speed = net.setting("clockspeed")
    if speed:
        lines.append(f"The nodes' clock runs {speed} times faster than real time since "
                     f"{net.setting('clockstart')} UTC.")
    return lines


def show(net: Network) -> None:
    print("\n".join(rows(net) + footer(net)))
