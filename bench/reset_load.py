#!/usr/bin/env python3
"""Clients that hang up rudely: each connects to a server on 127.0.0.1, sends
PIPELINE requests for PATH at once, reads the first bytes of the answer (or,
with --at-once, nothing) and resets the connection (SO_LINGER 0), as a
browser dropping its pending tile loads does. ROUNDS rounds of CLIENTS clients, CONCURRENT at a time; after each
round (and a pause for the server to settle) prints the server's resident
memory, its descriptors, and those open on WATCH (a file the server serves).

  bench/reset_load.py --port P --pid PID --path /x/y.jpg [--clients 20000]
      [--rounds 3] [--pipeline 4] [--concurrent 200] [--watch FILE] [--at-once]

Bounded: every client gives up after 5 s, and the whole run after
--limit seconds (600).
"""
import argparse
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


def run_round(args, deadline):
    request = (f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * args.pipeline).encode()
    selector = selectors.DefaultSelector()
    started = 0
    answered = 0
    failed = 0
    live = {}  # sock -> (state, start)
    while (started < args.clients or live) and time.monotonic() < deadline:
        while started < args.clients and len(live) < args.concurrent:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            try:
                sock.connect(("127.0.0.1", args.port))
            except BlockingIOError:
                pass
            except OSError:
                failed += 1
                sock.close()
                started += 1
                continue
            selector.register(sock, selectors.EVENT_WRITE)
            live[sock] = ["connecting", time.monotonic()]
            started += 1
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
                    selector.unregister(sock)
                    del live[sock]
                    reset(sock)
                    continue
                data = sock.recv(4096)
                if data:
                    answered += 1
                else:
                    failed += 1
            except OSError:
                failed += 1
            selector.unregister(sock)
            del live[sock]
            reset(sock)
        now = time.monotonic()
        for sock in [s for s, st in live.items() if now - st[1] > 5.0]:
            failed += 1
            selector.unregister(sock)
            del live[sock]
            reset(sock)
    for sock in list(live):
        selector.unregister(sock)
        reset(sock)
    return answered, failed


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
    rss, fds, on_watch = server_state(args.pid, args.watch)
    print(f"before: RSS {rss:.1f} MB, {fds} descriptors, {on_watch} on the watched file")
    for round_number in range(1, args.rounds + 1):
        start = time.monotonic()
        answered, failed = run_round(args, deadline)
        took = time.monotonic() - start
        time.sleep(args.settle)
        rss, fds, on_watch = server_state(args.pid, args.watch)
        print(f"round {round_number}: {answered} {'sent' if args.at_once else 'answered'}, {failed} failed in {took:.1f} s; "
              f"RSS {rss:.1f} MB, {fds} descriptors, {on_watch} on the watched file", flush=True)
        if time.monotonic() >= deadline:
            print("time limit reached", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
