"""kiv-testnet: runs a Kiv network on this machine, on loopback only. It is
either generated, of any size, and forms by itself (the relays upload their
descriptors to the authority, it admits them by fingerprint, everyone
fetches the signed directory over HTTP and the routers link to each
other), or prepared beforehand with its keys and fixed ports, like the
demo network in tools/demo-net. Hidden-service nodes can be added to
either.

  tools/kiv-testnet start [-a AUTHORITIES] [-n RELAYS] [-e EXITS] [-c CLIENTS] [-p PERIOD]
                          [-w SECONDS] [--from NETDIR | --demo | --hosts]
                          [--clock-speed FACTOR] [--debug-log] [-d DIR] [-k KIV]
  tools/kiv-testnet add service -t ADDRESS:PORT [-v PORT] [-d DIR]
  tools/kiv-testnet add client [-d DIR]
  tools/kiv-testnet status [-d DIR]
  tools/kiv-testnet restart NODE... [-d DIR]
  tools/kiv-testnet stop [NODE...] [-d DIR]
  tools/kiv-testnet exec [-d DIR] NODE COMMAND...
  tools/kiv-testnet map [-o PREFIX] [-d DIR]

(tools/kiv-testnet.sh, its former name, runs it with the same arguments.)

start   makes DIR (default /tmp/kiv-testnet-$USER; it must not hold a running
        network) and starts AUTHORITIES directory authorities (default 1, at
        most 9: auth, auth2, auth3, ...), RELAYS relays (default 5), of
        which EXITS (default a third, at least 1) are exits whose policy
        accepts loopback destinations only, and CLIENTS clients (default 1).
        Each router runs on its own address 127.0.0.x (the authorities on
        127.0.0.10 downwards: auth on .10, auth2 on .9, ...; the relays from
        127.0.0.11 on) with its own data directory and free ports on that
        address; each client has a SOCKS port on 127.0.0.1. Every listener
        binds to its loopback address. The routers' identity keys are made
        first, so that their fingerprints are in every authority's
        approved-routers file before it starts: each authority approves
        every router, the authorities included, and every node's router
        file names every authority (several authorities start once to write
        their descriptors, then again naming each other). PERIOD (default 10) is every node's DirFetchPostPeriod: how
        often routers upload (to every authority) and everyone fetches.
        With -w, start returns only once the network can carry a stream, or
        SECONDS have passed since its routers started: it waits until every
        router is listed as running by every authority and every pair of
        routers is linked, then starts the clients and waits until each has
        opened a circuit (the notice in its log). It prints how long each
        stage took and the status; past SECONDS it says which stage is
        missing and for which nodes, and exits 1.
        --from NETDIR starts the prepared network NETDIR instead: a router
        for each subdirectory NAME holding a kivrc (Nickname NAME) and its
        keys, with that file's addresses and fixed ports, which must be on
        127.0.0.0/8 and free (else start exits 3 and starts nothing). Each
        runs from a private copy of its subdirectory, so the prepared files
        stay as they are, and NETDIR/dirservers is the routers' and the
        clients' router file. --demo is --from tools/demo-net with clients
        that have no directory configuration: kiv's built-in directory text
        names that network. -p applies there only when given.
        --hosts puts every node, and a small origin web server, on a host of
        its own: a network namespace with one address from the
        benchmarking range 198.18.0.0/15 (the authorities from 198.18.0.10
        downwards, the relays from 198.18.0.11 on, clients from 198.18.1.1, services from
        198.18.1.101, the origin 198.18.2.1, known to every host as
        "origin"), all joined by a bridge in a namespace of its own and to
        nothing else: no host has a route anywhere else. Nodes listen on
        their host's address with fixed ports (OR 9001, directory 9030,
        SOCKS 9050; the origin serves DIR/origin/www on port 80), and exits
        keep the default exit policy. It needs root; without namespaces it
        says so and exits 4. A start that finds namespaces of a crashed run
        of DIR (or of a network whose directory is gone) removes them first.
        --clock-speed FACTOR runs every node on one accelerated clock
        (faketime), FACTOR times faster than real time from the moment of
        the start: a simulated day at FACTOR 120 takes 12 real minutes.
        --debug-log: every node also logs at debug level to debug.log.
add     service: one more node, a client that publishes ADDRESS:PORT as
        port PORT (default 80) of a hidden service, named service (then
        service2, ...). It waits until the service has its .onion name.
        client: one more client (the next free clientK), like those start
        makes; it returns once its SOCKS port is open.
status  prints, per node, its role, address and ports, whether it runs,
        whether its descriptor is in the authorities' directories (and
        listed as running there: "running in 2 of 3" when they differ), for
        a client or service how many circuits of its own it has open (from
        its metrics port if it has one, else from its log; "?" when its log
        level hides them) and how many OR links it has open.
restart stops the named nodes and starts them again with the same files.
stop    ends exactly the processes start recorded (checked by PID and
        command line), or only those of the named nodes, and leaves DIR
        with its logs. Stopping the whole network also removes the hosts
        (namespaces, bridge, origin) and the clock that start made.
exec    runs COMMAND on NODE's host (its namespace in hosts mode, this
        machine otherwise; NODE may be "origin"), with KIV_ADDR (the node's
        address), KIV_SOCKS (its SOCKS address:port, for clients and
        services) and KIV_ORIGIN (the origin web server's name in hosts
        mode) in its environment; its exit status is the command's.
          tools/kiv-testnet exec client1 sh -c 'curl --socks5-hostname $KIV_SOCKS http://origin/'
map     draws the running network with graphviz as PREFIX.dot, PREFIX.svg
        and PREFIX.png (default DIR/map): routers as nodes (the authorities
        and the exits marked, routers that are down or not listed as
        running by every authority greyed), open OR links as edges, and each client's open
        circuits (from its log) as coloured paths.

Each node started prints a line "NAME started (pid N), ..." once its
listeners are open. A node that does not come up is reported with the end
of its log, and the nodes this command started are stopped again.
tools/kiv-lib.sh reads DIR/nodes for scripts (net_nodes, net_get).

KIV_TESTNET_DIR, when set, is the default DIR. KIV_TESTNET_CONF, when set,
holds extra configuration lines added to every node's kivrc (for instance
"BandwidthRate 1000000000"), and KIV_TESTNET_CONF_<NAME>
(KIV_TESTNET_CONF_relay2, ...) lines for node NAME alone, which win over
those; every node has "MaxConnPerAddress 0" unless they set it (all nodes
connect from 127.0.0.1). KIV_TESTNET_EXIT_POLICY replaces the exits' policy
(default "accept 127.0.0.0/8:*,reject *:*"). KIV_TESTNET_LOGLEVEL (default
info) is the level of every node's kiv.log; with KIV_LOG_MICROSECONDS=1 in
the environment the nodes stamp their log lines to the microsecond.

Exit status: 0 on success; 1 on a failure (explained); 2 for a usage error;
3 when a port the network needs is taken (a generated loopback network is
first started again with new ports, three times at most); 4 when hosts mode
cannot make network namespaces (not root, or no namespaces on this system).

The program: cli (this module: the command line), start (the start
subcommand) and commands (the others), on top of state (the files of a
network directory: nodes, settings, hosts), kivrc (each node's
configuration text), generate (keys, addresses and ports of a generated or
prepared network), launch (starting and stopping nodes), procs, ports,
tcp and links (processes, ports and the kernel's table of connections),
directory (the authorities' directories), hosts (namespaces), clock
(faketime) and netmap (the picture).
"""

import argparse
import os
import re
import sys

from . import commands, start
from .errors import USAGE, LauncherError

LIB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(LIB_DIR)


def default_dir() -> str:
    user = os.environ.get("USER") or str(os.getuid())
    return os.environ.get("KIV_TESTNET_DIR") or f"/tmp/kiv-testnet-{user}"


# --- argument types -----------------------------------------------------------------


def _matching(pattern: str, what: str):
    def check(text: str) -> str:
        if not re.fullmatch(pattern, text):
            raise argparse.ArgumentTypeError(f"{what} expected, not '{text}'")
        return text
    return check


count = _matching(r"[0-9]+", "a count (0, 1, 2, ...)")
positive = _matching(r"[1-9][0-9]*", "a positive whole number")
nonempty = _matching(r".+", "a value")
target = _matching(r"(127|198\.1[89])\.[0-9.]+:[0-9]+", "a loopback or 198.18.0.0/15 address:port")


def existing_dir(text: str) -> str:
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError(f"no directory '{text}'")
    return os.path.realpath(text)


# --- the parsers --------------------------------------------------------------------


def _parser(name: str, summary: str) -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=f"kiv-testnet {name}", description=summary)
    p.add_argument("-d", dest="dir", type=nonempty, default=default_dir(), metavar="DIR",
                   help="the network's directory (default $KIV_TESTNET_DIR, else "
                        "/tmp/kiv-testnet-$USER)")
    return p


def _with_kiv(p: argparse.ArgumentParser) -> argparse.ArgumentParser:
    p.add_argument("-k", dest="kiv", type=nonempty, metavar="KIV",
                   help="the kiv executable (default: build/kiv for start, then the one start used)")
    return p


def start_parser() -> argparse.ArgumentParser:
    p = _with_kiv(_parser("start", "Makes DIR and starts a network in it."))
    p.add_argument("-a", dest="authorities", type=positive, default="1", metavar="AUTHORITIES",
                   help="directory authorities (default 1, at most 9)")
    p.add_argument("-n", dest="relays", type=count, default="5", metavar="RELAYS",
                   help="relays besides the authority (default 5, at most 200)")
    p.add_argument("-e", dest="exits", type=count, metavar="EXITS",
                   help="how many of the relays are exits (default a third, at least 1)")
    p.add_argument("-c", dest="clients", type=count, default="1", metavar="CLIENTS",
                   help="clients (default 1)")
    p.add_argument("-p", dest="period", type=positive, metavar="PERIOD",
                   help="every node's DirFetchPostPeriod in seconds (default 10)")
    p.add_argument("-w", dest="wait", type=count, default="0", metavar="SECONDS",
                   help="wait at most SECONDS until the network can carry a stream: every router "
                        "listed as running, every pair linked, every client with a circuit")
    p.add_argument("--from", dest="source", type=existing_dir, metavar="NETDIR",
                   help="start the prepared network NETDIR")
    p.add_argument("--demo", action="store_true", help="start the demo network (tools/demo-net)")
    p.add_argument("--hosts", action="store_true",
                   help="every node on a host (network namespace) of its own; needs root")
    p.add_argument("--clock-speed", dest="clock_speed", type=positive,
                   metavar="FACTOR", help="every node on one clock FACTOR times faster")
    p.add_argument("--debug-log", dest="debug_log", action="store_true",
                   help="every node also logs at debug level to debug.log")
    return p


def add_parser() -> argparse.ArgumentParser:
    p = _with_kiv(_parser("add", "Adds a node to the running network: 'service', a hidden "
                                 "service publishing ADDRESS:PORT, or 'client'."))
    p.add_argument("kind", choices=["service", "client"], help="what to add")
    p.add_argument("-t", dest="target", type=target, metavar="ADDRESS:PORT",
                   help="the server the service publishes (service only; needed there)")
    p.add_argument("-v", dest="virtual_port", type=positive, default="80", metavar="PORT",
                   help="the service's port (default 80)")
    return p


def names_parser(name: str, summary: str, at_least_one: bool) -> argparse.ArgumentParser:
    p = _with_kiv(_parser(name, summary))
    p.add_argument("names", nargs="+" if at_least_one else "*", metavar="NODE")
    return p


def exec_parser() -> argparse.ArgumentParser:
    p = _parser("exec", "Runs COMMAND on NODE's host, with KIV_ADDR, KIV_SOCKS and KIV_ORIGIN "
                        "set; exits with its status.")
    p.add_argument("node", metavar="NODE")
    p.add_argument("command", nargs=argparse.REMAINDER, metavar="COMMAND...")
    return p


def map_parser() -> argparse.ArgumentParser:
    p = _with_kiv(_parser("map", "Draws the running network as PREFIX.dot, .svg and .png."))
    p.add_argument("-o", dest="out", type=nonempty, metavar="PREFIX",
                   help="where to write the pictures (default DIR/map)")
    return p


PARSERS = {
    "start": start_parser,
    "add": add_parser,
    "status": lambda: _with_kiv(_parser("status", "Prints every node's role, address, ports, "
                                                  "state, directory entry and links.")),
    "restart": lambda: names_parser("restart", "Stops the named nodes and starts them again.",
                                    True),
    "stop": lambda: names_parser("stop", "Stops the network, or only the named nodes.", False),
    "exec": exec_parser,
    "map": map_parser,
}


def top_usage() -> str:
    return __doc__


# --- dispatch -----------------------------------------------------------------------


def start_options(a: argparse.Namespace) -> start.StartOptions:
    source, builtin = a.source or "", False
    if a.demo:
        source, builtin = os.path.join(SOURCE_DIR, "tools", "demo-net"), True
    return start.StartOptions(
        dir=a.dir, kiv=a.kiv or os.path.join(SOURCE_DIR, "build", "kiv"),
        authorities=int(a.authorities), relays=int(a.relays),
        exits=None if a.exits is None else int(a.exits), clients=int(a.clients), period=a.period or "",
        wait=int(a.wait), source=source, builtin_directory=builtin, debug_log=a.debug_log,
        hosts=a.hosts, clock_speed=a.clock_speed or "")


def parse(argv: list[str]) -> tuple[str, argparse.Namespace]:
    """The subcommand and its arguments; exits 2 (with the usage) when they
    are not understood."""
    if not argv or argv[0] in ("-h", "--help"):
        print(top_usage(), file=sys.stdout if argv else sys.stderr)
        sys.exit(0 if argv else USAGE)
    if argv[0] not in PARSERS:
        print(f"kiv-testnet: unknown subcommand '{argv[0]}' (one of {', '.join(PARSERS)})",
              file=sys.stderr)
        sys.exit(USAGE)
    p = PARSERS[argv[0]]()
    if argv[0] == "exec":
        a = p.parse_args(argv[1:])
        if not a.command:
            p.error("a COMMAND is needed")
    else:
        a = p.parse_intermixed_args(argv[1:])
        if argv[0] == "add" and a.kind == "service" and not a.target:
            p.error("a service needs -t ADDRESS:PORT")
    a.dir = os.path.realpath(a.dir)
    a.kiv = getattr(a, "kiv", None) or ""
    a.out = getattr(a, "out", None) or ""
    return argv[0], a


def dispatch(cmd: str, a: argparse.Namespace) -> int:
    if cmd == "start":
        return start.run(start_options(a), LIB_DIR)
    if cmd == "add" and a.kind == "client":
        return commands.cmd_add_client(a.dir, a.kiv)
    if cmd == "add":
        return commands.cmd_add_service(a.dir, a.kiv, a.target, int(a.virtual_port))
    if cmd == "status":
        return commands.cmd_status(a.dir, a.kiv)
    if cmd == "restart":
        return commands.cmd_restart(a.dir, a.kiv, a.names)
    if cmd == "stop":
        return commands.cmd_stop(a.dir, a.names)
    if cmd == "exec":
        return commands.cmd_exec(a.dir, a.node, a.command)
    return commands.cmd_map(a.dir, a.kiv, a.out)


def main(argv: list[str] | None = None) -> int:
    # Line by line, even into a file: scripts watch for the "started" lines.
    sys.stdout.reconfigure(line_buffering=True)
    cmd, a = parse(sys.argv[1:] if argv is None else argv)
    try:
        return dispatch(cmd, a)
    except LauncherError as e:
        sys.stdout.flush()
        if str(e):
            print(f"kiv-testnet: {e}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        return 130
