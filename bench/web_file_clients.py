#!/usr/bin/env python3
"""PanoServe's memory and its slow readers, for large files of its web folder.

Runs the PanoServe program given from a temporary application folder on a
free port of 127.0.0.1 and measures:
  - CLIENTS clients (400) that ask for a SIZE MB web file (6) and never read
    it: PanoServe's resident memory before, at its highest while they wait,
    and whether a probe of a small file is answered meanwhile;
  - one client with a 16 KiB receive buffer that reads a SLOW_SIZE MB web
    file (30) at RATE bytes a second (16,000): the bytes it got, and whether
    it got the file whole or the server ended the connection first.
Everything talks to 127.0.0.1 only; the slow reader stops after
MAX_SECONDS (2,400) and the program is ended at the end.

  bench/web_file_clients.py build-bench/bin/PanoServe [--clients N] [--size MB]
      [--slow-size MB] [--rate BYTES] [--max-seconds S] [--no-slow]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def probe(port, path, seconds=5.0):
    """(status line, seconds) of one GET read whole, or (None, seconds)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
            s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n", 1)[0].decode(), time.monotonic() - start
    except OSError:
        return None, time.monotonic() - start


def held_clients(port, pid, path, count):
    before = resident_kib(pid)
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request(path))
        clients.append(s)
    highest = resident_kib(pid)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        highest = max(highest, resident_kib(pid))
        time.sleep(0.1)
    status, seconds = probe(port, "/index.html")
    highest = max(highest, resident_kib(pid))
    for s in clients:
        s.close()
    time.sleep(1)
    after = resident_kib(pid)
    print(f"{count} clients of a {os.path.basename(path)} that never read: resident {before} KiB before, "
          f"{highest} KiB at the highest (+{(highest - before) / 1024:.1f} MB), {after} KiB after they left")
    print(f"  probe meanwhile: {status or 'no answer'} in {seconds:.3f} s")


def slow_reader(port, path, rate, max_seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect(("127.0.0.1", port))
    s.settimeout(60)
    s.sendall(request(path))
    start = time.monotonic()
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    got = len(body)
    ended = "got it whole"
    while got < length:
        if time.monotonic() - start > max_seconds:
            ended = f"stopped by this tool after {max_seconds} s"
            break
        try:
            chunk = s.recv(min(4096, length - got))
        except ConnectionResetError:
            chunk = b""
        except socket.timeout:
            ended = "nothing for 60 s"
            break
        if not chunk:
            ended = "the server ended the connection"
            break
        got += len(chunk)
        # Keeps to the rate from the start.
        ahead = got / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    s.close()
    print(f"reader at {rate} B/s, 16 KiB receive buffer: {got} of {length} bytes in "
          f"{time.monotonic() - start:.1f} s: {ended}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("panoserve")
    parser.add_argument("--clients", type=int, default=400)
    parser.add_argument("--size", type=int, default=6)
    parser.add_argument("--slow-size", type=int, default=30)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--max-seconds", type=int, default=2400)
    parser.add_argument("--no-slow", action="store_true")
    args = parser.parse_args()
    if not 1 <= args.clients <= 1000 or not 1 <= args.size <= 100 or not 1 <= args.slow_size <= 100:
        sys.exit("web_file_clients: 1 to 1000 clients, files of 1 to 100 MB")

    work = tempfile.mkdtemp(prefix="web_file_clients.")
    server = None
    try:
        os.makedirs(f"{work}/webroot")
        os.makedirs(f"{work}/panofiles")
        shutil.copy(args.panoserve, f"{work}/PanoServe")
        with open(f"{work}/webroot/index.html", "w") as f:
            f.write("<html></html>\n")
        for name, mb in (("held.bin", args.size), ("slow.bin", args.slow_size)):
            with open(f"{work}/webroot/{name}", "wb") as f:
                f.write(os.urandom(1 << 20) * mb)
        port = free_port()
        with open(f"{work}/severconfig.ini", "w") as f:
            f.write(f"[listener]\nhost=127.0.0.1\nport={port}\n")
        server = subprocess.Popen([f"{work}/PanoServe"], stdout=subprocess.DEVNULL,
                                  stderr=open(f"{work}/stderr", "w"))
        for _ in range(100):
            if "Application has started" in open(f"{work}/stderr").read():
                break
            time.sleep(0.1)
        else:
            sys.exit("web_file_clients: PanoServe did not start:\n" + open(f"{work}/stderr").read())
        held_clients(port, server.pid, "/held.bin", args.clients)
        if not args.no_slow:
            slow_reader(port, "/slow.bin", args.rate, args.max_seconds)
    finally:
        if server:
            server.terminate()
            server.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
