"""The configuration file (kivrc) of each kind of node, as text.

Pure functions: what the environment contributes (KIV_TESTNET_CONF,
KIV_TESTNET_CONF_<NAME>, KIV_TESTNET_EXIT_POLICY, KIV_TESTNET_LOGLEVEL) is
passed in as a mapping, so that the text can be checked without starting
anything.
"""

import dataclasses
import re
from collections.abc import Mapping

# The exits' policy on loopback: destinations on this machine only.
LOOPBACK_EXIT_POLICY = "accept 127.0.0.0/8:*,reject *:*"


@dataclasses.dataclass
class Common:
    """What every node's file ends with, and what clients know of the
    network: the network's directory, its period, whether nodes keep a debug
    log, the clients' router file (empty: kiv's built-in directory) and the
    environment."""

    dir: str
    period: str = ""
    debug_log: bool = False
    router_file: str = ""
    env: Mapping[str, str] = dataclasses.field(default_factory=dict)


def closing_lines(c: Common, name: str) -> list[str]:
    """The lines every node ends with: its logs and the extra lines of
    KIV_TESTNET_CONF. With a debug log, info and above go to kiv.log for
    people and debug to debug.log; past the first pair, a LogLevel line goes
    with the LogFile line before it."""
    lines = [f"LogLevel {c.env.get('KIV_TESTNET_LOGLEVEL') or 'info'}",
             f"LogFile {c.dir}/{name}/kiv.log"]
    if c.debug_log:
        lines += [f"LogFile {c.dir}/{name}/debug.log", "LogLevel debug"]
    # (The first line of a keyword wins: a node's own lines come first.)
    for extra in (c.env.get(f"KIV_TESTNET_CONF_{name}"), c.env.get("KIV_TESTNET_CONF")):
        if extra:
            lines += extra.split("\n")
    # Every node connects from 127.0.0.1, like the honest users of one large
    # NAT: a hundred relays linking to one another would pass the limit per
    # address while their handshakes run (unless a line above sets it).
    lines.append("MaxConnPerAddress 0")
    return lines


def client_lines(c: Common) -> list[str]:
    """What clients and services know of the network."""
    lines = []
    if c.router_file:
        lines.append(f"RouterFile {c.router_file}")
    if c.period:
        lines.append(f"DirFetchPostPeriod {c.period}")
    return lines


def exit_policy_line(role: str, hosts: bool, env: Mapping[str, str]) -> str | None:
    """The exit policy of a generated router; None for the default one.
    On hosts of their own, exits keep the default policy (the benchmarking
    range is not among the private networks it refuses)."""
    if role != "exit":
        return "ExitPolicy reject *:*"
    policy = env.get("KIV_TESTNET_EXIT_POLICY") or ""
    if hosts:
        return f"ExitPolicy {policy}" if policy else None
    return f"ExitPolicy {policy or LOOPBACK_EXIT_POLICY}"


def router_text(c: Common, name: str, role: str, addr: str, or_port: int, dir_port: int,
                hosts: bool, router_file: str | None) -> str:
    """A generated router's file. An authority has a directory port and names
    the router file only when there are several authorities (ROUTER_FILE
    set): each must know the others to upload its descriptor to them."""
    lines = [f"Nickname {name}", f"Address {addr}", f"ORPort {or_port}",
             f"ORBindAddress {addr}", "SocksPort 0"]
    if dir_port:
        lines += [f"DirPort {dir_port}", f"DirBindAddress {addr}", "RecommendedVersions 0.0.7"]
    if router_file:
        lines.append(f"RouterFile {router_file}")
    policy = exit_policy_line(role, hosts, c.env)
    if policy:
        lines.append(policy)
    lines += [f"DataDirectory {c.dir}/{name}/data", f"DirFetchPostPeriod {c.period}",
              "NumCpus 1"]
    return "\n".join(lines + closing_lines(c, name)) + "\n"


def client_text(c: Common, name: str, addr: str, socks_port: int,
                service: tuple[int, str] | None = None) -> str:
    """A client's file; with SERVICE (virtual port, target address:port) a
    hidden service's."""
    lines = [f"SocksPort {socks_port}", f"SocksBindAddress {addr}"] + client_lines(c)
    if service:
        lines += [f"HiddenServiceDir {c.dir}/{name}/hs",
                  f"HiddenServicePort {service[0]} {service[1]}"]
    return "\n".join(lines + closing_lines(c, name)) + "\n"


# The lines of a prepared router's own file that the launcher sets itself.
_PREPARED_DROP = re.compile(r"^\s*(#|$)|^(DataDirectory|RouterFile|SocksPort|LogLevel|LogFile) ")


def prepared_text(c: Common, name: str, original: str, router_file: str) -> str:
    """A prepared router's file: its own lines, with the data directory, the
    router file and the logs the launcher gives it."""
    own = [line for line in original.splitlines() if not _PREPARED_DROP.search(line)]
    lines = own + [f"DataDirectory {c.dir}/{name}/data", f"RouterFile {router_file}",
                   "SocksPort 0"]
    if c.period:
        lines.append(f"DirFetchPostPeriod {c.period}")
    return "\n".join(lines + closing_lines(c, name)) + "\n"


def conf_value(text: str, key: str) -> str:
    """The value of the first line of KEY in a configuration text ("" when
    there is none)."""
    for line in text.splitlines():
        fields = line.split()
        if fields and fields[0] == key:
            return fields[1] if len(fields) > 1 else ""
    return ""
