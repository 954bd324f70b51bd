#!/usr/bin/env python3
"""Clients that hang up rudely: each connects to a server on 127.0.0.1, sends
PIPELINE requests for PATH at once, reads the first bytes of the answer (or,
with --at-once, nothing) and resets the connection (SO_LINGER 0), as a
browser dropping its pending tile loads does. ROUNDS rounds of CLIENTS
clients, CONCURRENT at a time; after each round (and a pause for the server
to settle) prints the server's resident memory, its descriptors, and those
open on WATCH (a file the server serves).

Every answer is judged against PATH as read whole once before the rounds
(status 200 expected): its status line must be 200, its Content-Length that
length and the body bytes that came before the reset those of PATH. After
each round a probe reads PATH whole again and must get it. A client that is
refused, cut, or gets no whole head within 5 s counts as failed. The tool
ends with 1, naming what was wrong, when any answer was wrong or any client
failed.

  bench/reset_load.py --port P --pid PID --path /x/y.jpg [--clients 20000]
      [--rounds 3] [--pipeline 4] [--concurrent 200] [--watch FILE] [--at-once]

Bounded: every client gives up after 5 s, and the whole run after
--limit seconds (600).
"""
import argparse
import collections
import os
import selectors
import socket
import struct
import sys
import time


def server_state(pid, watch):
    rss_kb = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
    fds = 0
    on_watch = 0
    real = os.path.realpath(watch) if watch else None
    for fd in os.listdir(f"/proc/{pid}/fd"):
        fds += 1
        try:
            if real and os.readlink(f"/proc/{pid}/fd/{fd}") == real:
                on_watch += 1
        except OSError:
            pass
    return rss_kb / 1024.0, fds, on_watch


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def verdict(tool, faults, right):
    """Prints each fault, then FAILED, or the line saying all was right; the exit code."""
    for fault in faults:
        print(f"{tool}: {fault}", file=sys.stderr)
    if faults:
        print(f"{tool}: FAILED", file=sys.stderr)
        return 1
    print(f"{tool}: {right}")
    return 0


def fetch(port, path, seconds=5.0):
    """(status, head, body) of one GET of path read whole on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = bytearray()
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.") else 0
    return status, head, body


def judge(data, expected):
    """What is wrong with the first bytes of an answer whose head has come whole, or None."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1."):
        return f"not an HTTP reply: {lines[0][:40]!r}"
    if parts[1] != b"200":
        return f"status {lines[0].decode(errors='replace')}"
    lengths = [l.split(b":", 1)[1].strip() for l in lines[1:] if l.lower().startswith(b"content-length:")]
    if lengths != [str(len(expected)).encode()]:
        return f"Content-Length {b', '.join(lengths).decode(errors='replace') or 'missing'}, not {len(expected)}"
    if not expected.startswith(body[: len(expected)]):
        return "body bytes that are not the file's"
    return None


def run_round(args, expected, deadline):
    request = (f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * args.pipeline).encode()
    selector = selectors.DefaultSelector()
    started = 0
    answered = 0
    faults = collections.Counter()  # what went wrong -> clients
    live = {}  # sock -> [state, start, bytes read]

    def drop(sock):
        selector.unregister(sock)
        del live[sock]
        reset(sock)

    while (started < args.clients or live) and time.monotonic() < deadline:
        while started < args.clients and len(live) < args.concurrent:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            started += 1
            try:
                sock.connect(("127.0.0.1", args.port))
            except BlockingIOError:
                pass
            except OSError as error:
                faults[f"connect: {error.strerror}"] += 1
                sock.close()
                continue
            selector.register(sock, selectors.EVENT_WRITE)
            live[sock] = ["connecting", time.monotonic(), bytearray()]
        for key, events in selector.select(timeout=0.05):
            sock = key.fileobj
            state = live[sock]
            try:
                if state[0] == "connecting":
                    error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if error:
                        raise OSError(error, os.strerror(error))
                    sock.send(request)
                    if not args.at_once:
                        state[0] = "reading"
                        selector.modify(sock, selectors.EVENT_READ)
                        continue
                    answered += 1
                    drop(sock)
                    continue
                data = sock.recv(65536)
                if not data:
                    faults["closed before a whole head" if state[2] else "closed with no answer"] += 1
                    drop(sock)
                    continue
                state[2] += data
                if b"\r\n\r\n" not in state[2]:
                    if len(state[2]) > 65536:
                        faults["a head over 64 KiB"] += 1
                        drop(sock)
                    continue
                fault = judge(bytes(state[2]), expected)
                if fault:
                    faults[fault] += 1
                else:
                    answered += 1
            except OSError as error:
                faults[f"{state[0]}: {error.strerror}"] += 1
            drop(sock)
        now = time.monotonic()
        for sock in [s for s, st in live.items() if now - st[1] > 5.0]:
            faults["no whole head within 5 s"] += 1
            drop(sock)
    for sock in list(live):
        drop(sock)
    return answered, faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--clients", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pipeline", type=int, default=4)
    parser.add_argument("--concurrent", type=int, default=200)
    parser.add_argument("--watch", default="")
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--at-once", action="store_true", help="reset right after sending")
    parser.add_argument("--limit", type=float, default=600.0)
    args = parser.parse_args()
    deadline = time.monotonic() + args.limit
    status, _, expected = fetch(args.port, args.path)
    if status != 200:
        print(f"reset_load: FAILED: {args.path} answered {status} before the rounds, not 200", file=sys.stderr)
        return 1
    print(f"{args.path}: {len(expected)} bytes")
    rss, fds, on_watch = server_state(args.pid, args.watch)
    print(f"before: RSS {rss:.1f} MB, {fds} descriptors, {on_watch} on the watched file")
    wrong = []
    for round_number in range(1, args.rounds + 1):
        start = time.monotonic()
        answered, faults = run_round(args, expected, deadline)
        took = time.monotonic() - start
        time.sleep(args.settle)
        rss, fds, on_watch = server_state(args.pid, args.watch)
        failed = sum(faults.values())
        print(f"round {round_number}: {answered} {'sent' if args.at_once else 'answered right'}, {failed} failed "
              f"in {took:.1f} s; RSS {rss:.1f} MB, {fds} descriptors, {on_watch} on the watched file", flush=True)
        for fault, count in faults.most_common():
            wrong.append(f"round {round_number}: {count} clients: {fault}")
        try:
            status, _, body = fetch(args.port, args.path)
        except OSError as error:
            status, body = f"no answer ({error})", b""
        if status != 200 or body != expected:
            wrong.append(f"round {round_number}: the probe after it got {status} with {len(body)} bytes, "
                         f"not 200 with the file's {len(expected)}")
        if time.monotonic() >= deadline:
            wrong.append("time limit reached")
            break
    return verdict("reset_load", wrong, "every probe after a round was right" if args.at_once else
                   "every answer was right")


if __name__ == "__main__":
    sys.exit(main())
