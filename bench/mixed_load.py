#!/usr/bin/env python3
"""Mixed load against a server on 127.0.0.1 for DURATION seconds (600), all
at once: keep-alive tile fetches, pipelined requests, resets mid-reply
(SO_LINGER 0 after the first bytes of pipelined tiles or of a large file),
clients that ask for a large file and never read it (held a while, then
closed), request heads sent a line a write, bursts of new connections,
half-closes (shutdown(SHUT_WR) after the request, then the reply read) and a
few requests of a missing file. Every path is read whole once first (the
tiles and the small file must answer 200, the tiles with a whole JPEG, the
missing file 404); then every reply read whole must have that status, that
length and those bytes, a reply cut by a reset its status and, for 200, its
first bytes, and a non-reader's reply, read when it is closed, its status,
length and first bytes. Every 10 s it prints the server's resident memory,
its descriptors (and those open on --watch, the large file), the replies by
status and the errors so far; at the end, what each kind of client did and
every kind of error with its count.

  bench/mixed_load.py --port P --pid PID --tile /torvan_data/ID_10_3_5.jpg
      [--tile ...] --large /big.bin [--small /index.html]
      [--missing /none.jpg] [--first PATH] [--watch FILE] [--duration 600]

PanoServe: tiles /torvan_data/ID_L_R_C.jpg of its panorama folder (with
--first /torvan_data/root.xml, the listing that makes them known), a large
file of its web folder.
api_host: /SUBDIR/ID_L_R_C.jpg, the large file a /SUBDIR/NAME.pno download,
--small /SUBDIR/local_.html, --missing /SUBDIR/none.pno. Run against a
sanitizer build with log_path in ASAN_OPTIONS and UBSAN_OPTIONS, a report
is kept in a file; api_host ends by itself after its SECONDS, so the leak
check at exit runs too.

Bounded: every socket gives up after 15 s, every loop ends at the deadline,
and the tool stops by itself shortly after DURATION. Ends with 1 when a
check failed, the server died or a client could not stop.
"""
import argparse
import collections
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reset_load import reset, server_state  # noqa: E402
from web_file_clients import request  # noqa: E402

SOCKET_SECONDS = 15.0


class Tally:
    """Counts shared by the clients: replies by status, errors, and what each kind did."""

    def __init__(self):
        self.lock = threading.Lock()
        self.statuses = collections.Counter()
        self.errors = collections.Counter()
        self.done = collections.Counter()

    def status(self, status):
        with self.lock:
            self.statuses[status] += 1

    def error(self, what):
        with self.lock:
            self.errors[what] += 1

    def did(self, kind, count=1):
        with self.lock:
            self.done[kind] += count

    def snapshot(self):
        with self.lock:
            return dict(self.statuses), sum(self.errors.values())


class Replies:
    """Reads the replies of one connection one after another (they may come pipelined)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("closed by the server")
        self.buffer += chunk

    def status_line(self):
        """The status of the reply whose first bytes have come, without taking it."""
        while len(self.buffer) < 12:
            self._fill()
        if not self.buffer.startswith(b"HTTP/1."):
            raise ValueError("a reply that is not HTTP/1.x")
        return int(self.buffer[9:12])

    def next(self):
        """(status, body, closes) of the next reply, read whole."""
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > 65536:
                raise ValueError("a reply head over 64 KiB")
            self._fill()
        end = self.buffer.index(b"\r\n\r\n")
        lines = bytes(self.buffer[:end]).split(b"\r\n")
        del self.buffer[: end + 4]
        status = int(lines[0].split()[1])
        length = None
        closes = False
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value)
            elif name == b"connection" and value.strip().lower() == b"close":
                closes = True
        if length is None:
            raise ValueError("a reply without Content-Length")
        while len(self.buffer) < length:
            self._fill()
        body = bytes(self.buffer[:length])
        del self.buffer[:length]
        return status, body, closes


def connect(port, receive_buffer=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(SOCKET_SECONDS)
    try:
        sock.connect(("127.0.0.1", port))
    except OSError:
        sock.close()
        raise
    return sock


class Load:
    """The clients of one run; each kind loops until the deadline."""

    def __init__(self, args, tally):
        self.args = args
        self.port = args.port
        self.tally = tally
        self.deadline = time.monotonic() + args.duration
        self.stop = threading.Event()
        self.bodies = {}  # path -> its body, as first read
        self.rng_lock = threading.Lock()

    def over(self):
        return self.stop.is_set() or time.monotonic() >= self.deadline

    def pause(self, seconds):
        self.stop.wait(max(0.0, min(seconds, self.deadline - time.monotonic())))

    def learn(self):
        """Asks for the --first paths, then reads each tile, the small and the large file
        once: the bodies later replies must have."""
        for path in self.args.first:
            with connect(self.port) as sock:
                sock.sendall(request(path))
                Replies(sock).next()
        for path in self.args.tile + [self.args.small, self.args.large]:
            with connect(self.port) as sock:
                sock.sendall(request(path))
                status, body, _ = Replies(sock).next()
            if status != 200 or not body:
                sys.exit(f"mixed_load: {path} answered {status} with {len(body)} bytes")
            if path in self.args.tile and not (body.startswith(b"\xff\xd8") and body.endswith(b"\xff\xd9")):
                sys.exit(f"mixed_load: {path} answered 200 with {len(body)} bytes that are not a whole JPEG")
            self.bodies[path] = body
        with connect(self.port) as sock:
            sock.sendall(request(self.args.missing))
            status, _, _ = Replies(sock).next()
        if status != 404:
            sys.exit(f"mixed_load: {self.args.missing} answered {status}, not 404")

    def check(self, kind, path, status, body):
        self.tally.status(status)
        if path == self.args.missing:
            if status != 404:
                self.tally.error(f"{kind}: {path} answered {status}")
            return
        expected = self.bodies[path]
        if status != 200:
            self.tally.error(f"{kind}: {path} answered {status}")
        elif len(body) != len(expected):
            self.tally.error(f"{kind}: {path} came with {len(body)} of {len(expected)} bytes")
        elif body != expected:
            self.tally.error(f"{kind}: {path} came with other bytes than its own")

    def check_start(self, kind, path, data):
        """Judges a reply of path of which only the first bytes were read (data: from its
        head on, at least the head)."""
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0][9:12]) if lines[0].startswith(b"HTTP/1.") and lines[0][9:12].isdigit() else 0
        self.tally.status(status)
        expected = self.bodies[path]
        lengths = [l.partition(b":")[2].strip() for l in lines[1:] if l.lower().startswith(b"content-length:")]
        if status != 200:
            self.tally.error(f"{kind}: {path} answered {status}")
        elif lengths != [str(len(expected)).encode()]:
            self.tally.error(f"{kind}: {path} came with Content-Length {lengths}, not {len(expected)}")
        elif not expected.startswith(body[: len(expected)]):
            self.tally.error(f"{kind}: {path} began with other bytes than its own")

    def some_path(self, rng, missing_share=0.0):
        if rng.random() < missing_share:
            return self.args.missing
        return rng.choice(self.args.tile)

    def guarded(self, kind, body):
        """Runs body(rng) over and over until the deadline, counting what went wrong."""
        rng = random.Random(hash(kind) ^ threading.get_ident())
        while not self.over():
            try:
                body(rng)
            except (OSError, EOFError, ValueError) as error:
                if not self.over():
                    self.tally.error(f"{kind}: {type(error).__name__}: {error}")
                    self.pause(0.2)

    # Keep-alive: up to 200 tiles a connection, one after another.
    def keep_alive(self, rng):
        with connect(self.port) as sock:
            replies = Replies(sock)
            for _ in range(200):
                if self.over():
                    return
                path = self.some_path(rng)
                sock.sendall(request(path))
                status, body, closes = replies.next()
                self.check("keep-alive", path, status, body)
                self.tally.did("keep-alive tiles")
                if closes:
                    return

    # Pipelining: 8 requests at once (now and then one of a missing file), 20 times a connection.
    def pipelined(self, rng):
        with connect(self.port) as sock:
            replies = Replies(sock)
            for _ in range(20):
                if self.over():
                    return
                paths = [self.some_path(rng, 0.05) for _ in range(8)]
                sock.sendall(b"".join(request(p) for p in paths))
                for path in paths:
                    status, body, closes = replies.next()
                    self.check("pipelined", path, status, body)
                    if closes:
                        return
                self.tally.did("pipelined batches")

    # Resets mid-reply: 4 pipelined tiles or the large file; the first reply's head and
    # first bytes read, then reset.
    def resets(self, rng):
        sock = connect(self.port)
        try:
            if rng.random() < 0.5:
                path = self.some_path(rng)
                sock.sendall(b"".join(request(p) for p in [path] + [self.some_path(rng) for _ in range(3)]))
            else:
                path = self.args.large
                sock.sendall(request(path))
            replies = Replies(sock)
            while b"\r\n\r\n" not in replies.buffer:
                if len(replies.buffer) > 65536:
                    raise ValueError("a reply head over 64 KiB")
                replies._fill()
            self.check_start("resets", path, replies.buffer)
            self.tally.did("resets mid-reply")
        finally:
            reset(sock)

    # Non-readers: up to 16 clients of the large file that read nothing, each held
    # 1 to 14 s (some past the server's readTimeout); then the reply's first bytes, there
    # by then, are judged and the client closed.
    def non_readers(self, rng):
        held = []  # (sock, until)
        try:
            while not self.over():
                now = time.monotonic()
                for sock, until in [h for h in held if h[1] <= now]:
                    held.remove((sock, until))
                    try:
                        sock.setblocking(False)
                        data = sock.recv(65536)
                        if b"\r\n\r\n" in data:
                            self.check_start("non-readers", self.args.large, data)
                        else:
                            self.tally.error(f"non-readers: no whole reply head by the end of the hold "
                                             f"({len(data)} bytes)")
                    except BlockingIOError:
                        self.tally.error("non-readers: no reply within their hold")
                    except OSError as error:
                        self.tally.error(f"non-readers: {type(error).__name__}: {error}")
                    finally:
                        sock.close()
                    self.tally.did("non-readers")
                while len(held) < 16 and not self.over():
                    sock = connect(self.port)
                    try:
                        sock.sendall(request(self.args.large))
                    except OSError:
                        sock.close()
                        raise
                    held.append((sock, time.monotonic() + rng.uniform(1.0, 14.0)))
                self.pause(0.2)
        finally:
            for sock, _ in held:
                sock.close()

    # Slow heads: the request a line a write, 0.1 to 0.3 s apart, then the reply read.
    def slow_heads(self, rng):
        path = rng.choice(self.args.tile + [self.args.small])
        lines = [f"GET {path} HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "User-Agent: mixed_load\r\n",
                 "Accept: */*\r\n", "Accept-Language: en\r\n", "Cache-Control: no-cache\r\n", "\r\n"]
        with connect(self.port) as sock:
            for line in lines:
                sock.sendall(line.encode())
                self.pause(rng.uniform(0.1, 0.3))
                if self.over():
                    return
            status, body, _ = Replies(sock).next()
            self.check("slow heads", path, status, body)
            self.tally.did("slow heads")

    # Bursts: every 5 s, 100 new connections at once; most ask for a tile (a few for a
    # missing file), a tenth send nothing and close; then the replies are read.
    def bursts(self, rng):
        clients = []
        try:
            for _ in range(100):
                sock = connect(self.port)
                if rng.random() < 0.1:
                    sock.close()
                    self.tally.did("burst connections closed silent")
                    continue
                path = self.some_path(rng, 0.05)
                clients.append((sock, path))
                sock.sendall(request(path))
            for sock, path in clients:
                status, body, _ = Replies(sock).next()
                self.check("bursts", path, status, body)
                self.tally.did("burst replies")
        finally:
            for sock, _ in clients:
                sock.close()
        self.pause(5.0)

    # Half-closes: the request, shutdown(SHUT_WR), then the reply read to its end.
    def half_closes(self, rng):
        path = rng.choice(self.args.tile + [self.args.small, self.args.missing])
        with connect(self.port) as sock:
            sock.sendall(request(path))
            sock.shutdown(socket.SHUT_WR)
            status, body, _ = Replies(sock).next()
            self.check("half-closes", path, status, body)
            self.tally.did("half-closes")
        self.pause(0.05)


def sample(args, tally, start):
    rss, fds, on_watch = server_state(args.pid, args.watch)
    statuses, errors = tally.snapshot()
    shown = ", ".join(f"{s}: {n}" for s, n in sorted(statuses.items()))
    print(f"{time.monotonic() - start:6.0f} s: RSS {rss:.1f} MB, {fds} descriptors, {on_watch} on the watched file; "
          f"replies {shown or 'none'}; {errors} errors", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--tile", action="append", required=True, help="a tile's path (repeatable)")
    parser.add_argument("--large", required=True, help="a large file's path (the non-readers' and some resets')")
    parser.add_argument("--small", default="/index.html", help="a small file's path")
    parser.add_argument("--missing", default="/no_such_file.html", help="a path answered 404")
    parser.add_argument("--first", action="append", default=[], help="a path asked once before (repeatable)")
    parser.add_argument("--watch", default="", help="the large file on disk: its descriptors are counted")
    parser.add_argument("--duration", type=float, default=600.0)
    parser.add_argument("--every", type=float, default=10.0, help="seconds between samples")
    args = parser.parse_args()
    if not 1 <= args.duration <= 3600:
        sys.exit("mixed_load: a duration of 1 to 3600 s")

    tally = Tally()
    load = Load(args, tally)
    load.learn()
    kinds = [("keep-alive", load.keep_alive, 4), ("pipelined", load.pipelined, 2), ("resets", load.resets, 2),
             ("non-readers", load.non_readers, 1), ("slow heads", load.slow_heads, 2), ("bursts", load.bursts, 1),
             ("half-closes", load.half_closes, 2)]
    threads = []
    for kind, body, count in kinds:
        for _ in range(count):
            thread = threading.Thread(target=load.guarded, args=(kind, body), daemon=True)
            thread.start()
            threads.append(thread)
    start = time.monotonic()
    died = False
    sample(args, tally, start)
    while not load.over():
        load.pause(args.every)
        if not os.path.exists(f"/proc/{args.pid}/status"):
            print("mixed_load: the server has ended", file=sys.stderr)
            died = True
            load.stop.set()
            break
        sample(args, tally, start)
    load.stop.set()
    give_up = time.monotonic() + 2 * SOCKET_SECONDS
    for thread in threads:
        thread.join(max(0.0, give_up - time.monotonic()))
    stuck = sum(thread.is_alive() for thread in threads)
    if not died:
        time.sleep(2.0)  # the server's last connections close
        print("after the clients stopped:")
        sample(args, tally, start)
    print("done: " + ", ".join(f"{kind} {n}" for kind, n in sorted(tally.done.items())))
    print("errors: " + (", ".join(f"{what} ({n})" for what, n in tally.errors.most_common()) or "none"))
    if stuck:
        print(f"mixed_load: {stuck} clients did not stop", file=sys.stderr)
    return 1 if died or stuck or tally.errors else 0


if __name__ == "__main__":
    sys.exit(main())
