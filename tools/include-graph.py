#!/usr/bin/env python3
"""The include graph between Kiv's modules, in layers.

A module is a .cpp/.h pair of src/or (a header alone, such as or.h, is a
module too); src/common, tools, bench and fuzz each count as one module.
An edge A -> B means a file of A includes a header of B.

The modules are put in layers (layer 1 at the bottom): each module stands
above everything it includes. Includes that form a loop cannot all point
down; the fewest that must point up are listed, with the loops (strongly
connected modules) themselves. Also printed: the largest
files and the longest functions in src/ (functions need Universal Ctags).

    tools/include-graph.py [--dot FILE] [--max-function LINES]

Exit status 0; 1 when a function in src/ is longer than --max-function.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDER_MODULES = ["src/common", "tools", "bench", "fuzz"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def source_files():
    for top in ["src/common", "src/or", "tools", "bench", "fuzz"]:
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            if "corpus" in dirpath or "demo-net" in dirpath:
                continue
            for n in sorted(names):
                if n.endswith((".cpp", ".h", ".inc")):
                    yield os.path.relpath(os.path.join(dirpath, n), ROOT)


def module_of(path):
    for folder in FOLDER_MODULES:
        if path.startswith(folder + "/"):
            return folder + "/"
    stem = os.path.splitext(os.path.basename(path))[0]
    if path.endswith(".inc"):
        return "config"  # the built-in text, included by config alone
    return stem


def build_graph():
    files = list(source_files())
    header_module = {os.path.basename(f): module_of(f) for f in files if f.endswith((".h", ".inc"))}
    edges = collections.defaultdict(set)
    modules = set()
    for f in files:
        m = module_of(f)
        modules.add(m)
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as fh:
            for inc in INCLUDE.findall(fh.read()):
                target = header_module.get(os.path.basename(inc))
                if target and target != m:
                    edges[m].add(target)
    return modules, edges


def strongly_connected(modules, edges):
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            result.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(modules):
        if v not in index:
            visit(v)
    return result


def fewest_upward_order(component, edges):
    """A bottom-up order of one loop's modules with the fewest includes going up.

    Exact (over subsets) for loops of up to 18 modules, which is every loop
    Kiv ever had; a greedy order beyond that.
    """
    nodes = sorted(component)
    n = len(nodes)
    if n > 18:
        return sorted(nodes, key=lambda m: len(edges.get(m, ())))
    bit = {m: 1 << i for i, m in enumerate(nodes)}
    includes = [sum(bit[b] for b in edges.get(m, ()) if b in bit) for m in nodes]
    included_by = [0] * n
    for i, m in enumerate(nodes):
        for j, other in enumerate(nodes):
            if includes[j] & bit[m]:
                included_by[i] |= 1 << j
    best = {0: (0, None)}
    for subset in range(1 << n):
        if subset not in best:
            continue
        cost = best[subset][0]
        for i in range(n):
            if subset & (1 << i):
                continue
            # Placing i above the modules already placed: every one of them
            # that includes i includes upward.
            c = cost + bin(included_by[i] & subset).count("1")
            nxt = subset | (1 << i)
            if nxt not in best or c < best[nxt][0]:
                best[nxt] = (c, (subset, i))
    order, subset = [], (1 << n) - 1
    while subset:
        prev, i = best[subset][1]
        order.append(nodes[i])
        subset = prev
    return list(reversed(order))


def feedback_edges(modules, edges):
    """The includes that go up when every loop is ordered with the fewest."""
    upward = []
    for component in strongly_connected(modules, edges):
        if len(component) < 2:
            continue
        position = {m: i for i, m in enumerate(fewest_upward_order(component, edges))}
        upward += [(a, b) for a in component for b in edges.get(a, ())
                   if b in position and position[a] < position[b]]
    return sorted(upward)


def layers(modules, edges, upward):
    down = {m: {b for b in edges.get(m, ()) if (m, b) not in upward} for m in modules}
    layer = {}

    def height(m):
        if m not in layer:
            layer[m] = 0
            layer[m] = 1 + max((height(b) for b in down[m]), default=0)
        return layer[m]

    for m in modules:
        height(m)
    return layer


def longest_functions(limit):
    ctags = shutil.which("ctags")
    if not ctags:
        return None
    out = subprocess.run([ctags, "-R", "--languages=C++", "--kinds-C++=f", "--fields=+ne", "-o", "-",
                          os.path.join(ROOT, "src")], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split("\t")
        fields = dict(p.split(":", 1) for p in parts[3:] if ":" in p)
        if "line" in fields and "end" in fields:
            n = int(fields["end"]) - int(fields["line"]) + 1
            found.append((n, os.path.relpath(parts[1], ROOT), parts[0]))
    return sorted(found, reverse=True)[:limit]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dot", help="also write the graph, in layers, for graphviz")
    ap.add_argument("--max-function", type=int, default=0,
                    help="fail when a function in src/ is longer than this many lines")
    args = ap.parse_args()

    modules, edges = build_graph()
    n_edges = sum(len(v) for v in edges.values())
    cycles = [c for c in strongly_connected(modules, edges) if len(c) > 1]
    upward = feedback_edges(modules, edges)
    layer = layers(modules, edges, set(upward))
    print(f"modules {len(modules)}, includes between modules {n_edges}, "
          f"layers {max(layer.values())}, includes going up {len(upward)}, loops {len(cycles)}")
    for top in range(max(layer.values()), 0, -1):
        print(f"  layer {top:2}: " + " ".join(sorted(m for m in modules if layer[m] == top)))
    for a, b in upward:
        print(f"  up: {a} -> {b}")
    for c in cycles:
        print("  loop: " + " ".join(c))

    sizes = []
    for f in source_files():
        if f.startswith("src/"):
            with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as fh:
                sizes.append((sum(1 for _ in fh), f))
    sizes.sort(reverse=True)
    print("largest files: " + ", ".join(f"{f} {n}" for n, f in sizes[:5]))
    longest = longest_functions(5)
    status = 0
    if longest is None:
        print("longest functions: (no ctags)")
    else:
        print("longest functions: " + ", ".join(f"{name} ({f}) {n}" for n, f, name in longest))
        if args.max_function and longest and longest[0][0] > args.max_function:
            status = 1

    if args.dot:
        with open(args.dot, "w") as fh:
            fh.write("digraph kiv {\n  rankdir=BT; node [shape=box, fontname=Helvetica];\n")
            for top in range(1, max(layer.values()) + 1):
                names = " ".join(f'"{m}"' for m in sorted(modules) if layer[m] == top)
                fh.write(f"  {{ rank=same; {names} }}\n")
            for a in sorted(edges):
                for b in sorted(edges[a]):
                    style = ' [color=red, constraint=false]' if (a, b) in set(upward) else ""
                    fh.write(f'  "{a}" -> "{b}"{style};\n')
            fh.write("}\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
