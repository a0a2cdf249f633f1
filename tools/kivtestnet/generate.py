"""The files of a network: a generated one (keys made here, addresses and
ports chosen here) or a prepared one (a directory of routers with their own
keys and fixed ports, like the demo network in tools/demo-net)."""

import dataclasses
import glob
import hashlib
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

from . import hosts, kivrc
from .errors import PORT_TAKEN, die
from .ports import free_ports, port_taken
from .state import Network, Node

# The first authority's last address byte; the others count down from it
# and the relays up.
AUTH_OCTET = 10
MAX_AUTHORITIES = AUTH_OCTET - 1
MAX_RELAYS = 200


def authority_names(count: int) -> list[str]:
    """auth, auth2, auth3, ..."""
    return ["auth"] + [f"auth{k}" for k in range(2, count + 1)]


def plan(authorities: int, relays: int, exits: int, hosts_mode: bool) -> list[Node]:
    """The routers of a generated network, without ports: the authorities on
    NET.10 downwards (auth on .10, auth2 on .9, ...), the relays from NET.11
    upwards, the first EXITS of them exits (NET is 127.0.0 on loopback,
    198.18.0 in hosts mode)."""
    net = "198.18.0" if hosts_mode else "127.0.0"
    nodes = [Node(name, "authority", f"{net}.{AUTH_OCTET - k}")
             for k, name in enumerate(authority_names(authorities))]
    nodes += [Node(f"relay{i}", "exit" if i <= exits else "relay", f"{net}.{AUTH_OCTET + i}")
              for i in range(1, relays + 1)]
    return nodes


def client_addr(k: int, hosts_mode: bool) -> str:
    """Client k's address: its own host's in hosts mode, else 127.0.0.1."""
    return f"198.18.1.{k}" if hosts_mode else "127.0.0.1"


def service_addr(k: int, hosts_mode: bool) -> str:
    return f"198.18.1.{100 + k}" if hosts_mode else "127.0.0.1"


def fingerprint(key_file: str) -> str:
    """The fingerprint of a PEM private key: SHA-1 of the public key's
    PKCS#1 DER encoding, as ten groups of four upper-case hex digits."""
    der = subprocess.run(["openssl", "rsa", "-in", key_file, "-RSAPublicKey_out", "-outform",
                          "DER"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    digest = hashlib.sha1(der).hexdigest().upper()
    return " ".join(digest[i:i + 4] for i in range(0, 40, 4))


def _make_key(net: Network, name: str) -> None:
    keys = os.path.join(net.node_dir(name), "data", "keys")
    os.makedirs(keys, mode=0o700, exist_ok=True)
    for d in (net.node_dir(name), os.path.join(net.node_dir(name), "data"), keys):
        os.chmod(d, 0o700)
    key = os.path.join(keys, "identity.key")
    if subprocess.run(["openssl", "genrsa", "-traditional", "-out", key, "1024"],
                      stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode != 0:
        raise die(f"openssl could not make a key for {name}")
    os.chmod(key, 0o600)


def make_keys(net: Network, routers: list[Node]) -> str:
    """Every router's identity key, made first: an authority reads its
    approved set only at start. Returns the approved-routers text (a
    "name FINGERPRINT" line per router)."""
    if not shutil.which("openssl"):
        raise die("openssl is needed to make the routers' keys")
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        list(pool.map(lambda n: _make_key(net, n.name), routers))
        prints = list(pool.map(
            lambda n: fingerprint(os.path.join(net.node_dir(n.name), "data", "keys", "identity.key")),
            routers))
    return "".join(f"{n.name} {fp}\n" for n, fp in zip(routers, prints))


def assign_ports(net: Network, n: Node) -> None:
    """A host of its own has the same ports everywhere; on loopback, free
    ports on the node's own address."""
    if net.hosts_mode:
        n.or_port = hosts.OR_PORT
        n.dir_port = hosts.DIR_PORT if n.is_authority else 0
        return
    try:
        ports = free_ports(n.addr, 2 if n.is_authority else 1)
    except OSError:
        raise die(f"cannot bind on {n.addr} (is 127.0.0.0/8 routed to loopback?)") from None
    n.or_port = ports[0]
    n.dir_port = ports[1] if n.is_authority else 0


def make_generated(net: Network, common: kivrc.Common, authorities: int, relays: int,
                   exits: int) -> None:
    """A generated network's routers: keys, the authorities' approved sets
    (each approves every router, the authorities included), configuration
    files, and their lines in the nodes file."""
    routers = plan(authorities, relays, exits, net.hosts_mode)
    approved = make_keys(net, routers)
    for n in routers:
        if n.is_authority:
            with open(os.path.join(net.node_dir(n.name), "data", "approved-routers"), "w",
                      encoding="utf-8") as f:
                f.write(approved)
        if net.hosts_mode:
            hosts.add_host(net, n.name, n.addr)
        assign_ports(net, n)
        write_router_file(net, common, n, None if n.is_authority else net.router_file)
        net.add(n)


def write_router_file(net: Network, common: kivrc.Common, n: Node, router_file: str | None) -> None:
    """A generated router's kivrc. An authority names no router file until
    the authorities' descriptors exist; with several authorities each then
    names it, to learn the others and upload its descriptor to them."""
    _write(net.kivrc(n.name), kivrc.router_text(common, n.name, n.role, n.addr, n.or_port,
                                                n.dir_port, net.hosts_mode, router_file))


def add_client(net: Network, common: kivrc.Common, k: int) -> Node:
    """Client k: its directory, host, configuration and line."""
    name = f"client{k}"
    os.makedirs(net.node_dir(name), mode=0o700, exist_ok=True)
    n = Node(name, "client", client_addr(k, net.hosts_mode))
    if net.hosts_mode:
        hosts.add_host(net, name, n.addr)
        n.socks_port = hosts.SOCKS_PORT
    else:
        n.socks_port = free_ports("127.0.0.1")[0]
    _write(net.kivrc(name), kivrc.client_text(common, name, n.addr, n.socks_port))
    return net.add(n)


def add_service_node(net: Network, common: kivrc.Common, target: str, virtual_port: int) -> Node:
    """One more node, a client that publishes TARGET as VIRTUAL_PORT of a
    hidden service, named service (then service2, ...)."""
    k, name = 1, "service"
    while net.find(name):
        k += 1
        name = f"service{k}"
    os.makedirs(net.node_dir(name), mode=0o700, exist_ok=True)
    n = Node(name, "service", service_addr(k, net.hosts_mode))
    if net.hosts_mode:
        hosts.add_host(net, name, n.addr)
        hosts.write_names(net)
        n.socks_port = hosts.SOCKS_PORT
    else:
        n.socks_port = free_ports("127.0.0.1")[0]
    _write(net.kivrc(name), kivrc.client_text(common, name, n.addr, n.socks_port,
                                              (virtual_port, target)))
    return net.add(n)


def _write(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# --- prepared networks ------------------------------------------------------


@dataclasses.dataclass
class Prepared:
    """A router of a prepared network, as its own file describes it."""

    node: Node
    source: str  # its directory in the prepared network
    kivrc: str   # its own file's text


def read_prepared(source: str) -> list[Prepared]:
    """The routers of the prepared network SOURCE, the authorities first
    (the others fetch from them). Only loopback: a node whose file would
    listen anywhere else is not started."""
    if not os.path.isfile(os.path.join(source, "dirservers")):
        raise die(f"{source} has no dirservers file")
    found = []
    for rc in sorted(glob.glob(os.path.join(source, "*", "kivrc"))):
        if not os.path.isfile(rc):
            continue
        with open(rc, encoding="utf-8") as f:
            text = f.read()
        found.append(Prepared(_prepared_node(rc, text), os.path.dirname(rc), text))
    if not found:
        raise die(f"{source} holds no router (a subdirectory with a kivrc)")
    return ([p for p in found if p.node.is_authority] +
            [p for p in found if not p.node.is_authority])


def _prepared_node(rc: str, text: str) -> Node:
    name = os.path.basename(os.path.dirname(rc))
    value = lambda key: kivrc.conf_value(text, key)  # noqa: E731
    bind = value("ORBindAddress")
    if not (value("Address").startswith("127.") and bind.startswith("127.")):
        raise die(f"{rc} does not bind to 127.0.0.0/8; not starting it")
    or_port = int(value("ORPort") or 0)
    dir_port = int(value("DirPort") or 0)
    if dir_port:
        if not value("DirBindAddress").startswith("127."):
            raise die(f"{rc} does not bind its directory port to 127.0.0.0/8")
        return Node(name, "authority", bind, or_port, dir_port)
    exit_ = any(line.startswith("ExitPolicy ") and "accept" in line for line in text.splitlines())
    return Node(name, "exit" if exit_ else "relay", bind, or_port, 0)


def check_prepared_ports(source: str, routers: list[Prepared]) -> None:
    """Exits 3 (without starting anything) when a fixed port is taken."""
    needed = sorted(p for r in routers for p in (r.node.or_port, r.node.dir_port) if p)
    busy = sorted(p for r in routers for p in (r.node.or_port, r.node.dir_port)
                  if p and port_taken(p, r.node.addr))
    if busy:
        raise die(f"port(s) {' '.join(map(str, busy))} are already in use, and the network of "
                  f"{source} needs {' '.join(map(str, needed))}.", PORT_TAKEN)


def make_prepared(net: Network, common: kivrc.Common, source: str,
                  routers: list[Prepared]) -> None:
    """Each router runs from a private copy of its directory, so the
    prepared files stay as they are."""
    shutil.copyfile(os.path.join(source, "dirservers"), net.router_file)
    for r in routers:
        name = r.node.name
        os.makedirs(net.node_dir(name), mode=0o700)
        data = os.path.join(net.node_dir(name), "data")
        shutil.copytree(r.source, data)
        os.remove(os.path.join(data, "kivrc"))
        for root, dirs, files in os.walk(data):
            os.chmod(root, 0o700)
            for f in files:
                os.chmod(os.path.join(root, f), 0o600)
        _write(net.kivrc(name), kivrc.prepared_text(common, name, r.kivrc, net.router_file))
        net.add(dataclasses.replace(r.node))
