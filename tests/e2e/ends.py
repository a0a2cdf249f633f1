# The destinations and applications of the end-to-end tests of how streams
# end (stream_ends.sh, killed_node.sh). Each records how its connections
# ended: "eof" for an orderly end, "reset" for an error.
#   ends.py upload PORT LOG     a server that reads until end of file, stores
#                               what came and answers its digest
#   ends.py stream PORT LOG     a server that sends without a length until
#                               the connection fails (60 s at most)
#   ends.py download SOCKS_PORT DPORT STARTED OUT
#                               reads through SOCKS from 127.0.0.1:DPORT
#                               until the stream ends (STARTED appears after
#                               1 MB)
#   ends.py send SOCKS_PORT DPORT STARTED OUT
#                               sends through SOCKS until the stream fails
#   ends.py leave SOCKS_PORT DPORT
#                               asks for 127.0.0.1:DPORT through SOCKS and
#                               leaves before the answer: three times with
#                               an end of file, three times with a reset
import hashlib, socket, struct, sys, threading, time

def record(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")

def serve(kind, port, log):
    lst = socket.create_server(("127.0.0.1", port), backlog=64)
    record(log, "listening")
    n = 0
    while True:
        conn, _ = lst.accept()
        n += 1
        threading.Thread(target=globals()[kind], args=(conn, n, log), daemon=True).start()

def upload(conn, n, log):  # reads until end of file, answers the digest
    got = bytearray()
    try:
        while True:
            b = conn.recv(65536)
            if not b:
                break
            got += b
    except OSError as e:
        record(log, "upload %d reset %d %s" % (n, len(got), type(e).__name__))
        return
    digest = hashlib.sha1(got).hexdigest()
    record(log, "upload %d eof %d %s" % (n, len(got), digest))
    try:
        conn.sendall(("sha1 %s\n" % digest).encode())
        conn.close()
    except OSError:
        pass

def stream(conn, n, log):  # sends without a length, 4 MB/s, for 60 s at most
    chunk = b"s" * 65536
    end = time.time() + 60
    try:
        while time.time() < end:
            conn.sendall(chunk)
            time.sleep(0.016)
        record(log, "stream %d still open" % n)
    except OSError as e:
        record(log, "stream %d reset %s" % (n, type(e).__name__))

def socks_request(port, host, dport):  # a SOCKS 5 request for host:dport, not yet answered
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + dport.to_bytes(2, "big"))
    return s

def socks(port, host, dport):  # a SOCKS 5 connection to host:dport
    s = socks_request(port, host, dport)
    reply = b""
    while len(reply) < 10:
        b = s.recv(10 - len(reply))
        assert b, "closed before the SOCKS reply"
        reply += b
    assert reply[1] == 0, reply
    return s

def leave(port, dport):  # three requests left with an end of file, three with a reset
    for reset in (False, True):
        for _ in range(3):
            s = socks_request(port, "127.0.0.1", dport)
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(0.5)

def download(port, dport, started, out):  # reads until the stream ends
    s = socks(port, "127.0.0.1", dport)
    got = 0
    try:
        while True:
            b = s.recv(65536)
            if not b:
                record(out, "eof %d %.3f" % (got, time.time()))
                return
            got += len(b)
            if got >= 1 << 20:
                open(started, "a").close()
    except OSError as e:
        record(out, "reset %d %.3f %s" % (got, time.time(), type(e).__name__))

def send(port, dport, started, out):  # sends (2 MB/s) until the stream fails
    s = socks(port, "127.0.0.1", dport)
    chunk = b"u" * 32768
    sent = 0
    end = time.time() + 60
    try:
        while time.time() < end:
            s.sendall(chunk)
            sent += len(chunk)
            if sent >= 1 << 20:
                open(started, "a").close()
            time.sleep(0.016)
        record(out, "still open %d" % sent)
    except OSError as e:
        record(out, "reset %d %.3f %s" % (sent, time.time(), type(e).__name__))

cmd = sys.argv[1]
if cmd in ("upload", "stream"):
    serve(cmd, int(sys.argv[2]), sys.argv[3])
elif cmd == "leave":
    leave(int(sys.argv[2]), int(sys.argv[3]))
else:
    globals()[cmd](int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
