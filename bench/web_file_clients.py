#!/usr/bin/env python3
"""PanoServe's memory and its slow readers, for large files of its web folder.

Runs the PanoServe program given from a temporary application folder on a
free port of 127.0.0.1 (under a descriptor limit of NOFILE when given) and
judges every reply:
  - CLIENTS clients (400) that ask for a SIZE MB web file (6) and never read
    it, held 5 s: PanoServe's resident memory before, at its highest while
    they wait, and after. A probe of a small file meanwhile (under --nofile
    a whole 503 too, the cap being full of clients in service) and one after
    they leave must get it whole with 200. Each held client's reply, read
    at the end of the hold, must be 200 with the file's Content-Length and
    bytes (with --nofile, 503 is right too, and a client not yet accepted
    is counted apart).
  - readers with a receive buffer of BUFFER bytes (SO_RCVBUF, 16384; 0 the
    kernel's default), one at each of RATES
    bytes a second (16000, 2000, 1000) of a SLOW_SIZE MB web file (30), at
    once, for SLOW_SECONDS (150) or until they have it whole: each reply
    must be 200 with the file's length and bytes, and the server's side of
    each reader's connection must stay ESTABLISHED as long as the reader
    reads. The server's side is looked at every second in /proc/net/tcp
    (what `ss -tn` shows): a reader cannot see a cut itself for a while, as
    the kernel still delivers what the server had queued before closing.
    The bytes each reader took must also grow between two looks 10 s apart,
    or as far apart as what its kernel may hold (twice SO_RCVBUF, 256 KB
    for the kernel's default) takes at its rate, when that is longer: while
    the reader drains it, the server's kernel waits for its window with
    probes spaced ever further apart (12.8 s after 25 s of a closed window),
    and its next bytes may come that late after the drain.
The program must still run at the end. Any wrong reply or cut ends the tool
with 1 and a line naming each. Everything talks to 127.0.0.1 only; the
tool stops by itself (every wait has a deadline) and ends the program.

  bench/web_file_clients.py build-bench/bin/PanoServe [--clients N] [--size MB]
      [--slow-size MB] [--rates 16000,2000,1000] [--slow-seconds S] [--no-slow]
      [--receive-buffer BUFFER] [--nofile N]
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reset_load import verdict  # noqa: E402

BLOCK = 1 << 20  # the web files are one random block of this size repeated
TCP_STATES = {1: "ESTABLISHED", 2: "SYN-SENT", 3: "SYN-RECV", 4: "FIN-WAIT-1", 5: "FIN-WAIT-2", 6: "TIME-WAIT",
              7: "CLOSE", 8: "CLOSE-WAIT", 9: "LAST-ACK", 10: "LISTEN", 11: "CLOSING"}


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


def server_side_states(port):
    """{client port: TCP state} of the server's sockets on 127.0.0.1:port, from /proc/net/tcp."""
    states = {}
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] == local:
                states[int(fields[2].split(":")[1], 16)] = int(fields[3], 16)
    return states


def parse_head(data):
    """(status, content length or None, body bytes so far) of a reply whose head has come."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[0].startswith(b"HTTP/1.") and parts[1].isdigit() else 0
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and value.strip().isdigit():
            length = int(value)
    return status, length, body


def read_head(sock, deadline):
    data = b""
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed before a whole head")
        data += chunk
        if len(data) > 65536:
            raise ValueError("a head over 64 KiB")
    return parse_head(data)


class WebFile:
    """A web file of the folder: its path, size and bytes (BLOCK repeated)."""

    def __init__(self, path, block, size):
        self.path, self.block, self.size = path, block, size

    def matches(self, offset, data):
        """True when data are the file's bytes at offset."""
        done = 0
        while done < len(data):
            at = (offset + done) % BLOCK
            piece = min(len(data) - done, BLOCK - at)
            if data[done:done + piece] != self.block[at:at + piece]:
                return False
            done += piece
        return offset + len(data) <= self.size

    def judge(self, status, length, body):
        """What is wrong with a reply's head and first bytes, or None."""
        if status != 200:
            return f"status {status}"
        if length != self.size:
            return f"Content-Length {length}, not {self.size}"
        if not self.matches(0, body):
            return "bytes that are not the file's"
        return None


def probe(port, path, expected, seconds=5.0, busy_ok=False):
    """What is wrong with one GET of path read whole (expected: its bytes), or None; and the seconds.
    busy_ok: a 503 whole (the server at its cap, every connection in service) is right too."""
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
    except OSError as error:
        return f"no answer ({error})", time.monotonic() - start
    status, length, body = parse_head(data)
    if busy_ok and status == 503 and length == len(body):
        return None, time.monotonic() - start
    if status != 200 or length != len(expected) or body != expected:
        return f"status {status}, {len(body)} bytes", time.monotonic() - start
    return None, time.monotonic() - start


def held_clients(args, port, server, web, index, faults):
    pid = server.pid
    before = resident_kib(pid)
    clients = []
    try:
        for n in range(args.clients):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                clients.append(s)
                s.sendall(request(web.path))
            except OSError as error:
                faults.append(f"client {n + 1} of those that never read: {error}")
                break
        highest = resident_kib(pid)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            highest = max(highest, resident_kib(pid))
            time.sleep(0.1)
        fault, seconds = probe(port, "/index.html", index, busy_ok=bool(args.nofile))
        print(f"  probe meanwhile: {fault or 'the file whole, or 503 under --nofile'} in {seconds:.3f} s")
        if fault:
            faults.append(f"the probe while {args.clients} clients wait: {fault}")
        highest = max(highest, resident_kib(pid))
        verdicts = {}
        deadline = time.monotonic() + 5
        for s in clients:
            try:
                status, length, body = read_head(s, deadline)
                fault = web.judge(status, length, body)
                if fault and not (args.nofile and status == 503):
                    verdict = f"wrong: {fault}"
                else:
                    verdict = "503" if fault else "200, the file's first bytes"
            except (OSError, EOFError, ValueError) as error:
                verdict = (f"not answered yet: {error}" if args.nofile and isinstance(error, socket.timeout)
                           else f"wrong: {error}")
            verdicts[verdict] = verdicts.get(verdict, 0) + 1
    finally:
        for s in clients:
            s.close()
    time.sleep(1)
    after = resident_kib(pid)
    print(f"{args.clients} clients of a {web.size >> 20} MB {web.path} that never read: resident {before} KiB before, "
          f"{highest} KiB at the highest (+{(highest - before) / 1024:.1f} MB), {after} KiB after they left")
    print("  their replies: " + ", ".join(f"{n} {v}" for v, n in sorted(verdicts.items())))
    for verdict, n in verdicts.items():
        if verdict.startswith("wrong"):
            faults.append(f"{n} of the clients that never read: {verdict[7:]}")
    fault, seconds = probe(port, "/index.html", index)
    print(f"  probe after they left: {fault or '200, the file whole'} in {seconds:.3f} s")
    if fault:
        faults.append(f"the probe after the clients that never read left: {fault}")


class SlowReader(threading.Thread):
    """Reads the web file at rate bytes a second until it has it whole, the stop event or a fault."""

    def __init__(self, port, web, rate, buffer, stop):
        super().__init__(daemon=True)
        self.web, self.rate, self.stop = web, rate, stop
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.client_port = self.sock.getsockname()[1]
        # The longest its bytes may pause: see the module's text.
        self.patience = max(10.0, 2 * (buffer or 131072) / rate)
        self.got = 0
        self.fault = None
        self.ended = "reading"
        self.start_time = time.monotonic()

    def run(self):
        try:
            self.sock.sendall(request(self.web.path))
            status, length, body = read_head(self.sock, time.monotonic() + 10)
            self.fault = self.web.judge(status, length, body)
            self.got = len(body)
            piece = max(256, min(4096, self.rate // 4))
            while not self.fault and self.got < self.web.size and not self.stop.is_set():
                try:
                    chunk = self.sock.recv(min(piece, self.web.size - self.got))
                except socket.timeout:
                    self.fault = "nothing came for 10 s"
                    break
                if not chunk:
                    self.fault = f"the server ended the connection after {self.got} bytes"
                    break
                if not self.web.matches(self.got, chunk):
                    self.fault = f"bytes at {self.got} that are not the file's"
                    break
                self.got += len(chunk)
                # Keeps to the rate from the start.
                self.stop.wait(max(0.0, self.got / self.rate - (time.monotonic() - self.start_time)))
            self.ended = "whole" if self.got >= self.web.size else "stopped"
        except (OSError, EOFError, ValueError) as error:
            self.fault = f"{type(error).__name__}: {error}"
        finally:
            self.ended = "whole" if self.got >= self.web.size else self.ended


def slow_readers(args, port, web, faults):
    stop = threading.Event()
    readers = [SlowReader(port, web, rate, args.receive_buffer, stop) for rate in args.rates]
    buffer = f"{args.receive_buffer} B receive buffer" if args.receive_buffer else "the kernel's receive buffer"
    cut = {}  # reader -> (seconds, the server side's state) at the first look that did not find it ESTABLISHED
    taken = {r: (0.0, 0) for r in readers}  # reader -> (seconds, bytes) at the last look of growth
    for reader in readers:
        reader.start()
    start = time.monotonic()
    try:
        while time.monotonic() - start < args.slow_seconds:
            stop.wait(1.0)
            now = time.monotonic() - start
            states = server_side_states(port)
            reading = [r for r in readers if r.is_alive() and r.ended == "reading"]
            for reader in reading:
                state = states.get(reader.client_port)
                if state != 1 and reader not in cut:
                    cut[reader] = (now, TCP_STATES.get(state, "gone"))
                seen, got = taken[reader]
                if now - seen >= reader.patience:
                    if reader.got <= got and reader not in cut:
                        cut[reader] = (now, f"ESTABLISHED, but no byte taken in {now - seen:.0f} s")
                    taken[reader] = (now, reader.got)
            if not reading:
                break
    finally:
        stop.set()
        for reader in readers:
            reader.join(15)
            reader.sock.close()
    for reader in readers:
        seconds = time.monotonic() - reader.start_time
        if reader in cut:
            verdict = f"cut: the server's side {cut[reader][1]} after {cut[reader][0]:.0f} s"
        elif reader.fault:
            verdict = f"wrong: {reader.fault}"
        elif reader.ended == "whole":
            verdict = "got it whole, the server's side ESTABLISHED throughout"
        else:
            verdict = "stopped by this tool, the server's side ESTABLISHED throughout"
        print(f"reader at {reader.rate} B/s, {buffer}: {reader.got} of {web.size} bytes in "
              f"{seconds:.1f} s: {verdict}")
        if reader in cut or reader.fault or reader.is_alive():
            faults.append(f"the reader at {reader.rate} B/s: {verdict if not reader.is_alive() else 'did not stop'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("panoserve")
    parser.add_argument("--clients", type=int, default=400)
    parser.add_argument("--size", type=int, default=6)
    parser.add_argument("--slow-size", type=int, default=30)
    parser.add_argument("--rates", default="16000,2000,1000", help="the slow readers' bytes a second")
    parser.add_argument("--slow-seconds", type=int, default=150)
    parser.add_argument("--no-slow", action="store_true")
    parser.add_argument("--receive-buffer", type=int, default=16384, help="the slow readers' SO_RCVBUF (0: the kernel's)")
    parser.add_argument("--nofile", type=int, default=0, help="PanoServe's descriptor limit (ulimit -n)")
    args = parser.parse_args()
    args.rates = [int(r) for r in args.rates.split(",") if r]
    if not 1 <= args.clients <= 1000 or not 1 <= args.size <= 100 or not 1 <= args.slow_size <= 100:
        sys.exit("web_file_clients: 1 to 1000 clients, files of 1 to 100 MB")
    if not 1 <= args.slow_seconds <= 3600 or not all(100 <= r <= 100_000_000 for r in args.rates) or len(args.rates) > 50:
        sys.exit("web_file_clients: 1 to 3600 s, up to 50 readers of 100 B/s to 100 MB/s")
    if not 0 <= args.receive_buffer <= 64 << 20:
        sys.exit("web_file_clients: a receive buffer of 0 to 64 MiB")
    # Ended by a signal, the program is ended too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))

    work = tempfile.mkdtemp(prefix="web_file_clients.")
    server = None
    faults = []
    try:
        os.makedirs(f"{work}/webroot")
        os.makedirs(f"{work}/panofiles")
        shutil.copy(args.panoserve, f"{work}/PanoServe")
        index = b"<html></html>\n"
        with open(f"{work}/webroot/index.html", "wb") as f:
            f.write(index)
        block = os.urandom(BLOCK)
        files = {}
        for name, mb in (("held.bin", args.size), ("slow.bin", args.slow_size)):
            with open(f"{work}/webroot/{name}", "wb") as f:
                f.write(block * mb)
            files[name] = WebFile(f"/{name}", block, mb * BLOCK)
        port = free_port()
        with open(f"{work}/severconfig.ini", "w") as f:
            f.write(f"[listener]\nhost=127.0.0.1\nport={port}\n")
        limit = None
        if args.nofile:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (args.nofile, args.nofile))  # noqa: E731
        with open(f"{work}/stderr", "w") as stderr:
            server = subprocess.Popen([f"{work}/PanoServe"], cwd=work, stdout=subprocess.DEVNULL, stderr=stderr,
                                      preexec_fn=limit)
        for _ in range(100):
            if "Application has started" in open(f"{work}/stderr").read():
                break
            time.sleep(0.1)
        else:
            sys.exit("web_file_clients: PanoServe did not start:\n" + open(f"{work}/stderr").read())
        print(f"PanoServe {args.panoserve} on 127.0.0.1:{port}" + (f", ulimit -n {args.nofile}" if args.nofile else ""))
        held_clients(args, port, server, files["held.bin"], index, faults)
        if not args.no_slow and server.poll() is None:
            slow_readers(args, port, files["slow.bin"], faults)
        if server.poll() is not None:
            lines = [l for l in open(f"{work}/stderr").read().splitlines() if l.strip()]
            faults.append(f"PanoServe ended ({server.returncode}); the last of what it wrote: "
                          + " | ".join(sorted(set(lines[-10:]), key=lines[-10:].index)))
    finally:
        if server and server.poll() is None:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(work, ignore_errors=True)
    return verdict("web_file_clients", faults, "every reply was right")


if __name__ == "__main__":
    sys.exit(main())
