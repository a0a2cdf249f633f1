"""Free ports on a loopback address, and whether a fixed one is taken."""

import socket


def free_ports(addr: str, count: int = 1) -> list[int]:
    """COUNT distinct TCP ports that are free on ADDR now (whoever binds
    them next gets them). Raises OSError when ADDR cannot be bound."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket()
            held.append(s)
            s.bind((addr, 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def port_taken(port: int, addr: str) -> bool:
    """True when PORT on ADDR cannot be bound the way kiv binds it (with
    address reuse, so connections of an earlier run still in TIME_WAIT do
    not count)."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        return False
    except OSError:
        return True
    finally:
        s.close()
