#!/usr/bin/env python3
"""serve-dir.py PORT [DIR [ADDRESS]]: serves DIR (default: the current
directory) over HTTP on ADDRESS:PORT (default 127.0.0.1), a thread per request, like `python3 -m http.server`
but with a deep accept queue. The standard server listens with a queue of
five: a hundred clients connecting at once (through an exit, say) have
their SYNs dropped and retried after 1, 3, 7 and 15 seconds, which is the
web server's delay, not the network's."""
import functools
import http.server
import os
import sys


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024
    daemon_threads = True


def main():
    port = int(sys.argv[1])
    directory = sys.argv[2] if len(sys.argv) > 2 else os.getcwd()
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    with Server((address, port), handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
