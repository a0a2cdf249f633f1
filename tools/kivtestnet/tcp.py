"""The kernel's table of TCP sockets, as the nodes' links and listeners.

Read from /proc: /proc/PID/net/tcp is the table of PID's network namespace
(this machine's for a loopback network, the node's own host in hosts mode),
and /proc/PID/fd says which of its sockets PID holds. A hundred nodes with
thousands of links are read in one pass, without a program per node.
"""

import dataclasses
import os
import socket
import struct

ESTABLISHED = "01"
LISTEN = "0A"


@dataclasses.dataclass(frozen=True)
class TcpSocket:
    local: str   # address:port
    remote: str  # address:port
    state: str   # the kernel's code: ESTABLISHED, LISTEN, ...
    inode: int


def _endpoint(hex_endpoint: str) -> str:
    """"0100007F:1F90" (the address as the kernel prints it, in host byte
    order) -> "127.0.0.1:8080"."""
    addr, _, port = hex_endpoint.partition(":")
    return f"{socket.inet_ntoa(struct.pack('=I', int(addr, 16)))}:{int(port, 16)}"


def parse_table(text: str, state: str | None = None,
                inodes: set[int] | None = None) -> list[TcpSocket]:
    """The sockets of a /proc/net/tcp text (its heading line skipped): all
    of them, or those in STATE and among INODES. (Lines are told apart
    before their addresses are decoded: a hundred relays' table has tens of
    thousands of lines.)"""
    sockets = []
    for line in text.splitlines()[1:]:
        f = line.split(None, 10)
        if len(f) < 10 or (state is not None and f[3] != state):
            continue
        try:
            inode = int(f[9])
            if inodes is not None and inode not in inodes:
                continue
            sockets.append(TcpSocket(_endpoint(f[1]), _endpoint(f[2]), f[3], inode))
        except (ValueError, struct.error):
            continue
    return sockets


def socket_inodes(pid: int) -> set[int]:
    """The inodes of the sockets PID holds (empty when it cannot be read)."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


class Snapshot:
    """One look at the tables of the namespaces the given processes live
    in, each read once however many nodes share it."""

    def __init__(self) -> None:
        self._texts: dict[int, str] = {}

    def _text(self, pid: int) -> str:
        """The table of PID's network namespace, as the kernel prints it."""
        try:
            ns = os.stat(f"/proc/{pid}/ns/net").st_ino
        except OSError:
            return ""
        if ns not in self._texts:
            try:
                with open(f"/proc/{pid}/net/tcp", encoding="ascii") as f:
                    self._texts[ns] = f.read()
            except OSError:
                self._texts[ns] = ""
        return self._texts[ns]

    def listening(self, pid: int) -> set[str]:
        """The endpoints something listens on in PID's namespace."""
        return {s.local for s in parse_table(self._text(pid), LISTEN)}

    def established(self, pid: int) -> list[TcpSocket]:
        """The established connections PID itself holds."""
        return parse_table(self._text(pid), ESTABLISHED, socket_inodes(pid))
