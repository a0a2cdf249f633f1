"""A picture of the network (the map subcommand): routers as nodes, open OR
links as edges and each client's open circuits as coloured paths, written as
graphviz text and drawn as SVG and PNG.

The layout, the graph text and the reading of circuits from a log are pure
functions; `draw` gathers what they need from the running network.
"""

import dataclasses
import math
import shutil
import subprocess
import time

from . import directory, links, procs
from .errors import die
from .state import Network, Node

# A network of more nodes than this is drawn as rings placed here.
RING_THRESHOLD = 12
COLORS = ("red", "blue", "darkgreen", "darkorange", "purple", "deeppink", "brown", "teal",
          "goldenrod", "navy")
_TWO_PI = 6.2831853  # (the value the pictures have always been placed with)


def ring_radius(routers: int) -> float:
    """The radius of the routers' ring, in inches (72 points each)."""
    return routers * 0.27 if routers > 14 else 2.6


def ring_layout(nodes: list[Node]) -> dict[str, str]:
    """Places, as graphviz "x,y" points, for a large network: the routers
    on a circle (where a fully linked network reads best), clients and
    services on a wider one outside it, each set spread evenly. Computing
    the places here keeps graphviz from laying out thousands of links
    itself, which takes it minutes. Empty for a small network, which
    graphviz lays out."""
    if len(nodes) <= RING_THRESHOLD:
        return {}
    routers = [n for n in nodes if n.is_router]
    others = [n for n in nodes if not n.is_router]
    inner = 72 * ring_radius(len(routers))
    outer = 72 * (ring_radius(len(routers)) + 1.6)
    places = {}
    for k, n in enumerate(routers):
        a = _TWO_PI * k / len(routers)
        places[n.name] = f"{inner * math.cos(a):.0f},{inner * math.sin(a):.0f}"
    for k, n in enumerate(others):
        a = _TWO_PI * (k + 0.5) / len(others)
        places[n.name] = f"{outer * math.cos(a):.0f},{outer * math.sin(a):.0f}"
    return places


def open_circuits(log_text: str) -> list[list[str]]:
    """The circuits a client's log says opened and not since closed, each as
    its hops' names. A circuit's route is the line after the one that says
    it opened. A node started again (its log reopened other than by a
    reload) has no circuit of the earlier process."""
    open_: dict[str, list[str]] = {}
    want = None
    reloading = False
    for line in log_text.splitlines():
        words = line.split()
        if " Circuit " in line and " opened after " in line:
            want = _after(words, "Circuit")
        elif want is not None and "circ (length" in line:
            hops = [w[:-len("(open)")] for w in words if w.endswith("(open)")]
            if hops:
                open_[want] = hops
            want = None
        elif " Circuit " in line and " closed." in line:
            open_.pop(_after(words, "Circuit") or "", None)
        elif "Received reload signal" in line:
            reloading = True
        elif "Configuration reloaded." in line or "Reloading the configuration failed" in line:
            reloading = False
        elif "Successfully opened LogFile" in line and not reloading:
            open_.clear()
            want = None
    return list(open_.values())


def _after(words: list[str], word: str) -> str | None:
    for i, w in enumerate(words[:-1]):
        if w == word:
            return words[i + 1]
    return None


@dataclasses.dataclass
class View:
    """What the picture shows: the nodes, which of them are up (running,
    and listed as running when they are routers), the open links between
    them and each client's open circuits."""

    nodes: list[Node]
    up: set[str]
    links: set[tuple[str, str]]
    circuits: list[list[str]]  # each the client's name, then its hops
    title: str


def dot_text(v: View) -> str:
    """The graphviz text of the picture."""
    large = len(v.nodes) > RING_THRESHOLD
    places = ring_layout(v.nodes)
    # (Straight links for a large network: routing thousands of curves
    # takes graphviz minutes.) The rings are placed to leave room: graphviz
    # moves nothing.
    size = ', size="24,24"' if large else ""
    out = ["graph kivnet {",
           f"  graph [overlap={'true' if large else 'false'}, splines={'false' if large else 'true'}, "
           f"outputorder=edgesfirst, fontname=Helvetica{size},",
           f"         label=\"{v.title}\", labelloc=t];",
           "  node [fontname=Helvetica, fontsize=10, style=filled, fillcolor=white];",
           f"  edge [color=gray70, penwidth={'0.4' if large else '1'}];"]
    for n in v.nodes:
        attrs = _node_attrs(n, n.name in v.up, places.get(n.name))
        out.append(f'  "{n.name}" [label="{n.name}\\n{n.role}\\n{n.addr}", {attrs}];')
    out += [f'  "{a}" -- "{b}";' for a, b in sorted(v.links)]
    for k, path in enumerate(v.circuits):
        color = COLORS[k % len(COLORS)]
        out += [f'  "{a}" -- "{b}" [color={color}, penwidth=2.5];' for a, b in zip(path, path[1:])]
    out.append("}")
    return "\n".join(out) + "\n"


def _node_attrs(n: Node, up: bool, place: str | None) -> str:
    attrs = {"authority": "shape=doubleoctagon, fillcolor=gold",
             "exit": "shape=ellipse, fillcolor=lightblue",
             "relay": "shape=ellipse"}.get(n.role, "shape=box, fillcolor=palegreen")
    if not up:
        attrs += ", fillcolor=gray85, fontcolor=gray50, color=gray60"
    if place:
        attrs += f', pos="{place}"'
    return attrs


def gather(net: Network) -> View:
    """What the running network looks like now."""
    dirs = [d for d in directory.fetch_all(net).values() if d is not None]
    alive = {n.name for n in net.nodes if procs.node_running(net.dir, n.name, n.pid)}
    up = {n.name for n in net.nodes if n.name in alive
          and not (n.is_router and dirs and not all(d.runs(n.name) for d in dirs))}
    pairs = links.linked_pairs(net, [n for n in net.nodes if n.name in alive])
    circuits = []
    for n in net.clients():
        try:
            with open(net.log(n.name), encoding="utf-8", errors="replace") as f:
                circuits += [[n.name] + hops for hops in open_circuits(f.read())]
        except FileNotFoundError:
            pass
    title = f"Kiv testnet in {net.dir}, {time.strftime('%Y-%m-%d %H:%M:%S')}"
    return View(net.nodes, up, pairs, circuits, title)


def draw(net: Network, prefix: str) -> str:
    """Writes PREFIX.dot, .svg and .png; returns what it drew, as a line."""
    if not shutil.which("dot"):
        raise die("map needs graphviz (tools/install-deps.sh installs it)")
    v = gather(net)
    with open(f"{prefix}.dot", "w", encoding="utf-8") as f:
        f.write(dot_text(v))
    # One layout, both pictures.
    engine = ["neato", "-n"] if len(v.nodes) > RING_THRESHOLD else ["neato"]
    done = subprocess.run(engine + ["-Tsvg", "-o", f"{prefix}.svg", "-Tpng", "-o", f"{prefix}.png",
                                    f"{prefix}.dot"])
    if done.returncode != 0:
        raise die(f"graphviz could not draw {prefix}.dot")
    return (f"Drew {len(v.nodes)} nodes, {len(v.links)} open links and {len(v.circuits)} open "
            f"circuits: {prefix}.svg, {prefix}.png ({prefix}.dot)")
