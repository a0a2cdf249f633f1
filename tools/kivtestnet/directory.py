"""The authorities' signed directories, as the launcher reads them: which
routers each lists, and which of them it lists as running."""

import dataclasses
import subprocess

from . import hosts
from .state import Network, Node

# How long a request to a directory port may take.
HTTP_SECONDS = 5


@dataclasses.dataclass
class Directory:
    routers: set[str]
    running: set[str]

    def lists(self, name: str) -> bool:
        return name in self.routers

    def runs(self, name: str) -> bool:
        return name in self.running


def parse(text: str) -> Directory | None:
    """The routers a directory text lists and those it lists as running;
    None when the text is not a signed directory."""
    lines = text.splitlines()
    if not any(line.startswith("signed-directory") for line in lines):
        return None
    routers = {line.split()[1] for line in lines
               if line.startswith("router ") and len(line.split()) > 1}
    running: set[str] = set()
    for line in lines:
        if line.startswith("running-routers "):
            running.update(line.split()[1:])
    return Directory(routers, running)


def fetch_text(net: Network, authority: Node) -> str | None:
    """GET / from AUTHORITY's directory port, from its own host."""
    cmd = hosts.on_host(net, authority.name, [
        "curl", "-s", "-0", "--max-time", str(HTTP_SECONDS), f"http://{authority.dir_endpoint}/"])
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=HTTP_SECONDS + 5)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        return None
    return done.stdout.decode("utf-8", errors="replace")


def fetch(net: Network, authority: Node) -> Directory | None:
    text = fetch_text(net, authority)
    return parse(text) if text is not None else None


def fetch_all(net: Network) -> dict[str, Directory | None]:
    """Every authority's directory, by the authority's name (None for one
    that gave none)."""
    return {a.name: fetch(net, a) for a in net.authorities()}
