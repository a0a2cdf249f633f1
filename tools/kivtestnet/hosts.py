"""Hosts mode: a network namespace per node, joined by a bridge.

Every namespace of the network in DIR is named kivtn-TAG-NAME (TAG from
DIR's path), the bridge's kivtn-TAG-net; DIR/hosts has a line per host,
"name namespace address". Each host's /etc/netns/NAMESPACE/hosts (which
`ip netns exec` puts in place of /etc/hosts) names every host, and its
empty resolv.conf keeps name lookups on the host. Which directory each
tag's hosts belong to: OWNERS/TAG holds it.
"""

import hashlib
import os
import pwd
import shutil
import subprocess
import sys
import time

from . import procs
from .errors import NO_HOSTS, die
from .state import Host, Network, append_host
from .tcp import Snapshot

# The benchmarking range, and the fixed ports every host uses.
PREFIX_LEN = 15
ORIGIN_ADDR = "198.18.2.1"
OR_PORT = 9001
DIR_PORT = 9030
SOCKS_PORT = 9050
HTTP_PORT = 80
OWNERS = "/run/kiv-testnet"
NETNS_ETC = "/etc/netns"


def fail(why: str):
    return die(f"hosts mode needs root and network namespaces: {why}", NO_HOSTS)


def tag(netdir: str) -> str:
    return hashlib.sha1(netdir.encode()).hexdigest()[:8]


def namespace(netdir: str, name: str) -> str:
    return f"kivtn-{tag(netdir)}-{name}"


def host_of(net: Network, name: str) -> str | None:
    """NAME's namespace; "" for a loopback network, whose nodes share this
    host; None when a hosts-mode network has no such host."""
    if not os.path.exists(net.hosts_file):
        return ""
    return next((h.namespace for h in net.hosts() if h.name == name), None)


def on_host(net: Network, name: str, cmd: list[str]) -> list[str]:
    """CMD as run on NAME's host."""
    ns = host_of(net, name)
    if ns is None:
        raise die(f"no host '{name}' in {net.dir}")
    return ["ip", "netns", "exec", ns] + cmd if ns else cmd


def _ip(*args: str, stdin: str | None = None) -> bool:
    return subprocess.run(["ip", *args], input=stdin, text=True, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def _ip_out(*args: str) -> str:
    done = subprocess.run(["ip", *args], text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    return done.stdout if done.returncode == 0 else ""


def namespaces() -> list[str]:
    return [line.split()[0] for line in _ip_out("netns", "list").splitlines() if line.split()]


def namespace_pids(ns: str) -> list[int]:
    return [int(p) for p in _ip_out("netns", "pids", ns).split() if p.isdigit()]


def check_possible() -> None:
    if not shutil.which("ip"):
        raise fail("the ip command (iproute2) is missing")
    if os.geteuid() != 0:
        raise fail(f"run it as root (this is user {pwd.getpwuid(os.geteuid()).pw_name})")
    probe = f"kivtn-probe-{os.getpid()}"
    if not _ip("netns", "add", probe):
        raise fail("cannot create namespaces on this system")
    _ip("netns", "del", probe)


def remove_tag(t: str) -> None:
    """Removes the namespaces of one tag: the processes inside them (only
    ever ours: nothing else runs in them), the namespaces (and with the
    bridge's, every link), and their /etc/netns files."""
    prefix = f"kivtn-{t}-"
    for ns in namespaces():
        if ns.startswith(prefix):
            for pid in namespace_pids(ns):
                procs.signal_pid(pid, 9)
    for ns in namespaces():
        if ns.startswith(prefix):
            _ip("netns", "del", ns)
            shutil.rmtree(os.path.join(NETNS_ETC, ns), ignore_errors=True)
    if os.path.isdir(NETNS_ETC):
        for d in os.listdir(NETNS_ETC):
            if d.startswith(prefix):
                shutil.rmtree(os.path.join(NETNS_ETC, d), ignore_errors=True)
    try:
        os.remove(os.path.join(OWNERS, t))
    except OSError:
        pass


def _stale(t: str) -> tuple[bool, str]:
    """Whether the hosts of tag T are a crashed run's: their network's
    directory is gone, or none of them has had a process for five minutes.
    Also returns the directory they belong to."""
    owner_file = os.path.join(OWNERS, t)
    try:
        with open(owner_file, encoding="utf-8") as f:
            owner = f.read().strip()
    except OSError:
        owner = ""
    if not owner or not os.path.isdir(owner):
        return True, owner
    busy = any(namespace_pids(ns) for ns in namespaces() if ns.startswith(f"kivtn-{t}-"))
    old = time.time() - os.stat(owner_file).st_mtime > 300
    return not busy and old, owner


def remove_stale(netdir: str) -> None:
    """Namespaces left by a crashed run: this directory's, and those of a
    network whose directory is gone, or that has had no process at all for
    five minutes."""
    remove_tag(tag(netdir))
    for ns in namespaces():
        if not (ns.startswith("kivtn-") and ns.endswith("-net")) or len(ns) != len("kivtn--net") + 8:
            continue
        t = ns[len("kivtn-"):-len("-net")]
        if not all(c in "0123456789abcdef" for c in t):
            continue
        stale, owner = _stale(t)
        if stale:
            print(f"kiv-testnet: removing the stale hosts of {owner or 'a removed network'} "
                  f"(kivtn-{t}-*)", file=sys.stderr)
            remove_tag(t)


def make_bridge(net: Network) -> None:
    """The bridge's namespace, with the bridge."""
    br = namespace(net.dir, "net")
    if not _ip("netns", "add", br):
        raise fail(f"cannot create namespace {br} (are you root?)")
    os.makedirs(OWNERS, exist_ok=True)
    with open(os.path.join(OWNERS, tag(net.dir)), "w", encoding="utf-8") as f:
        f.write(net.dir + "\n")
    if not (_ip("-n", br, "link", "add", "br0", "type", "bridge")
            and _ip("-n", br, "link", "set", "br0", "up")):
        raise fail(f"cannot make a bridge in {br}")


def add_host(net: Network, name: str, addr: str) -> None:
    """One host: its namespace, joined to the bridge by a veth pair, with
    one address and no route beyond the range."""
    ns = namespace(net.dir, name)
    br = namespace(net.dir, "net")
    port = f"p{len(net.hosts()) + 1}"
    if not _ip("netns", "add", ns):
        raise fail(f"cannot create namespace {ns}")
    ok = (_ip("-n", br, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
          and _ip("-n", br, "link", "set", port, "master", "br0")
          and _ip("-n", br, "link", "set", port, "up")
          and _ip("-n", ns, "link", "set", "lo", "up")
          and _ip("-n", ns, "addr", "add", f"{addr}/{PREFIX_LEN}", "dev", "eth0")
          and _ip("-n", ns, "link", "set", "eth0", "up"))
    if not ok:
        raise fail(f"cannot give {ns} its link and address {addr}")
    append_host(net.hosts_file, Host(name, ns, addr))


def names_text(hosts_list: list[Host]) -> str:
    """The hosts file every host gets."""
    return "127.0.0.1 localhost\n" + "".join(f"{h.addr} {h.name}\n" for h in hosts_list)


def write_names(net: Network) -> None:
    """The names every host knows, once all hosts exist, and the link address
    of every other host. The kernel's table of neighbours learnt by ARP is
    shared by all namespaces and holds 1,024 entries by default: a hundred
    hosts that each talk to a hundred others overflow it ("neighbor table
    overflow"), and then connects stall in SYN-SENT. Permanent entries do not
    count against it, so each host is told every other host's address as a
    static LAN would be configured."""
    all_hosts = net.hosts()
    names = names_text(all_hosts)
    macs = {}
    for h in all_hosts:
        etc = os.path.join(NETNS_ETC, h.namespace)
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w", encoding="utf-8") as f:
            f.write(names)
        open(os.path.join(etc, "resolv.conf"), "w").close()
        fields = _ip_out("-n", h.namespace, "-br", "link", "show", "dev", "eth0").split()
        macs[h.addr] = fields[2] if len(fields) > 2 else ""
    for h in all_hosts:
        batch = "".join(f"neigh replace {a} lladdr {m} dev eth0 nud permanent\n"
                        for a, m in macs.items() if a != h.addr)
        if batch and not _ip("-n", h.namespace, "-batch", "-", stdin=batch):
            raise fail(f"cannot give {h.namespace} its neighbours")


def start_origin(net: Network, lib_dir: str) -> int:
    """The origin web server: tools/serve-dir.py on its own host, port 80.
    Returns its PID."""
    www = os.path.join(net.dir, "origin", "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "w", encoding="utf-8") as f:
        f.write(f"origin of the Kiv testnet in {net.dir}\n")
    pid = procs.spawn(["ip", "netns", "exec", namespace(net.dir, "origin"), "python3",
                       os.path.join(lib_dir, "serve-dir.py"), str(HTTP_PORT), www, ORIGIN_ADDR],
                      net.dir, os.path.join(net.dir, "origin", "http.log"))
    net.add_settings(origin=str(pid))
    endpoint = f"{ORIGIN_ADDR}:{HTTP_PORT}"
    if not procs.wait_until(10, lambda: endpoint in Snapshot().listening(pid)):
        raise die(f"the origin web server did not start (see {net.dir}/origin/http.log)")
    return pid


def teardown(net: Network) -> None:
    """Ends the origin web server and removes every host of the network."""
    pid = net.setting("origin")
    if pid.isdigit() and f"{net.dir}/origin/www" in procs.cmdline(int(pid)):
        procs.signal_pid(int(pid), 15)
    remove_tag(tag(net.dir))
