"""What a network directory records: its nodes, its settings and its hosts.

DIR/nodes has a line per node, "name role address or_port dir_port
socks_port pid" (an unused port is 0, the pid of a node not started yet is
"-"); tools/kiv-lib.sh reads it for the shell scripts (net_nodes, net_get),
so its format stays as it is. DIR/settings keeps, as key=value lines, what
later commands need to add or restart nodes alike (the kiv executable, the
clients' router file, the period, whether nodes keep a debug log, hosts
mode, the clock); the first line of a key wins, and lines are only ever
appended. DIR/hosts has a line per host in hosts mode, "name namespace
address".
"""

import dataclasses
import os

ROLES = ("authority", "exit", "relay", "client", "service")


class StateError(Exception):
    """A network directory whose files cannot be read."""


@dataclasses.dataclass
class Node:
    """One kiv process of the network, as the nodes file records it."""

    name: str
    role: str
    addr: str
    or_port: int = 0
    dir_port: int = 0
    socks_port: int = 0
    pid: int | None = None

    @property
    def is_router(self) -> bool:
        return self.or_port != 0

    @property
    def is_authority(self) -> bool:
        return self.role == "authority"

    @property
    def is_client(self) -> bool:
        """A node that builds circuits of its own for streams: clients and
        hidden services."""
        return self.role in ("client", "service")

    @property
    def or_endpoint(self) -> str:
        return f"{self.addr}:{self.or_port}"

    @property
    def dir_endpoint(self) -> str:
        return f"{self.addr}:{self.dir_port}"

    @property
    def socks_endpoint(self) -> str:
        return f"{self.addr}:{self.socks_port}"

    def to_line(self) -> str:
        pid = "-" if self.pid is None else str(self.pid)
        return (f"{self.name} {self.role} {self.addr} {self.or_port} {self.dir_port} "
                f"{self.socks_port} {pid}")

    @classmethod
    def from_line(cls, line: str) -> "Node | None":
        """The node a line of the nodes file records; None for a blank line."""
        fields = line.split()
        if not fields:
            return None
        if len(fields) != 7:
            raise StateError(f"a line of the nodes file has {len(fields)} fields: {line!r}")
        name, role, addr, orp, dirp, socksp, pid = fields
        try:
            return cls(name, role, addr, int(orp), int(dirp), int(socksp),
                       None if pid == "-" else int(pid))
        except ValueError:
            raise StateError(f"a line of the nodes file is not understood: {line!r}") from None


def read_nodes(path: str) -> list[Node] | None:
    """The nodes recorded in PATH; None when there is no such file."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    return [n for n in (Node.from_line(line) for line in lines) if n is not None]


def write_nodes(path: str, nodes: list[Node]) -> None:
    """Replaces PATH with NODES at once (a reader never sees half a file)."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("".join(n.to_line() + "\n" for n in nodes))
    os.replace(tmp, path)


def parse_settings(text: str) -> dict[str, str]:
    """key=value lines; the first line of a key wins."""
    settings: dict[str, str] = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key not in settings:
            settings[key] = value
    return settings


def read_settings(path: str) -> dict[str, str]:
    try:
        with open(path, encoding="utf-8") as f:
            return parse_settings(f.read())
    except FileNotFoundError:
        return {}


def append_settings(path: str, pairs: dict[str, str]) -> None:
    with open(path, "a", encoding="utf-8") as f:
        f.write("".join(f"{k}={v}\n" for k, v in pairs.items()))


@dataclasses.dataclass
class Host:
    """A network namespace of hosts mode."""

    name: str
    namespace: str
    addr: str


def read_hosts(path: str) -> list[Host]:
    try:
        with open(path, encoding="utf-8") as f:
            return [Host(*line.split()[:3]) for line in f if len(line.split()) >= 3]
    except FileNotFoundError:
        return []


def append_host(path: str, host: Host) -> None:
    with open(path, "a", encoding="utf-8") as f:
        f.write(f"{host.name} {host.namespace} {host.addr}\n")


class Network:
    """A network directory: where its files are, and its nodes in order (the
    authorities first, then the other routers, then clients and services)."""

    def __init__(self, directory: str):
        self.dir = os.path.realpath(directory)
        self.nodes: list[Node] = []
        self.settings: dict[str, str] = {}

    # Files of the network.
    @property
    def nodes_file(self) -> str:
        return os.path.join(self.dir, "nodes")

    @property
    def settings_file(self) -> str:
        return os.path.join(self.dir, "settings")

    @property
    def hosts_file(self) -> str:
        return os.path.join(self.dir, "hosts")

    @property
    def router_file(self) -> str:
        return os.path.join(self.dir, "dirservers")

    def node_dir(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def kivrc(self, name: str) -> str:
        return os.path.join(self.dir, name, "kivrc")

    def log(self, name: str) -> str:
        return os.path.join(self.dir, name, "kiv.log")

    def load(self) -> bool:
        """Reads the nodes and settings; False when no network is recorded."""
        nodes = read_nodes(self.nodes_file)
        if nodes is None:
            return False
        self.nodes = nodes
        self.settings = read_settings(self.settings_file)
        return True

    def save(self) -> None:
        write_nodes(self.nodes_file, self.nodes)

    def add(self, node: Node) -> Node:
        self.nodes.append(node)
        self.save()
        return node

    def set_pid(self, node: Node, pid: int) -> None:
        node.pid = pid
        self.save()

    def setting(self, key: str, default: str = "") -> str:
        return self.settings.get(key, default)

    def add_settings(self, **pairs: str) -> None:
        append_settings(self.settings_file, pairs)
        for k, v in pairs.items():
            self.settings.setdefault(k, v)

    @property
    def hosts_mode(self) -> bool:
        return self.setting("hosts", "0") == "1"

    def find(self, name: str) -> Node | None:
        return next((n for n in self.nodes if n.name == name), None)

    def routers(self) -> list[Node]:
        return [n for n in self.nodes if n.is_router]

    def authorities(self) -> list[Node]:
        return [n for n in self.nodes if n.is_authority]

    def clients(self) -> list[Node]:
        return [n for n in self.nodes if not n.is_router]

    def hosts(self) -> list[Host]:
        return read_hosts(self.hosts_file)
