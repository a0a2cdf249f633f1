"""The nodes' OR links, from the kernel's table: established TCP
connections a node's process holds whose far end is some router's OR port
(links it opened) or whose near end is its own OR port (links it took)."""

from itertools import combinations

from .state import Network, Node
from .tcp import Snapshot


def or_endpoints(net: Network) -> dict[str, str]:
    """Each router's OR endpoint (address:port), to its name."""
    return {n.or_endpoint: n.name for n in net.routers()}


def count_links(node: Node, endpoints: dict[str, str], snap: Snapshot) -> int:
    """How many OR links NODE's process has open."""
    own = node.or_endpoint if node.is_router else None
    return sum(1 for s in snap.established(node.pid)
               if s.remote in endpoints or (own is not None and s.local == own))


def pair(a: str, b: str) -> tuple[str, str]:
    return (a, b) if a < b else (b, a)


def linked_pairs(net: Network, alive: list[Node], snap: Snapshot | None = None
                 ) -> set[tuple[str, str]]:
    """The pairs of nodes with a link between them, each pair once (as
    (lesser name, greater name)): each such link is some node's outgoing
    connection to a router's OR port."""
    snap = snap or Snapshot()
    endpoints = or_endpoints(net)
    pairs = set()
    for n in alive:
        for s in snap.established(n.pid):
            other = endpoints.get(s.remote)
            if other is not None and other != n.name:
                pairs.add(pair(n.name, other))
    return pairs


def missing_pairs(routers: list[Node], linked: set[tuple[str, str]]) -> list[tuple[str, str]]:
    """The pairs of ROUTERS with no link between them."""
    return [p for p in (pair(a.name, b.name) for a, b in combinations(routers, 2))
            if p not in linked]
