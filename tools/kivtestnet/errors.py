"""How the launcher fails: an exception carrying the message and the exit
status, which the command line prints ("kiv-testnet: ...") and exits with.

Exit status: 0 on success; 1 on a failure (explained); 2 for a usage error;
3 when a port the network needs is taken; 4 when hosts mode cannot make
network namespaces (not root, or no namespaces on this system).
"""

FAILED = 1
USAGE = 2
PORT_TAKEN = 3
NO_HOSTS = 4


class LauncherError(Exception):
    def __init__(self, message: str, status: int = FAILED):
        super().__init__(message)
        self.status = status


def die(message: str, status: int = FAILED) -> LauncherError:
    """The error to raise: `raise die("...")`."""
    return LauncherError(message, status)
