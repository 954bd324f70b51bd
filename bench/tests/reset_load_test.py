#!/usr/bin/env python3
"""bench/reset_load.py against a stub server on 127.0.0.1 whose first
connection (the tool's own read of the file) gets the file right and whose
later ones get each case's reply: the tool passes on the right reply only
and names what was wrong in every other case."""
import os
import socket
import socketserver
import subprocess
import sys
import threading

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reset_load.py")
BODY = bytes(range(256)) * 40

def reply(status, body, length=None):
    return (f"HTTP/1.1 {status}\r\nContent-Type: image/jpeg\r\n"
            f"Content-Length: {len(body) if length is None else length}\r\n\r\n").encode() + body

# case -> (the later connections' reply, the tool's verdict: None for a pass,
# else what its failure line names)
CASES = {
    "right": (reply("200 OK", BODY), None),
    "busy": (reply("503 NOT FOUND", b"Busy"), "status HTTP/1.1 503"),
    "length off by one": (reply("200 OK", BODY, len(BODY) - 1), f"Content-Length {len(BODY) - 1}, not {len(BODY)}"),
    "other bytes": (reply("200 OK", BODY[:100] + b"x" + BODY[101:]), "body bytes that are not the file's"),
    "no answer": (b"", "closed with no answer"),
}


class Stub(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.later = b""
        self.served_first = False
        self.lock = threading.Lock()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        with self.server.lock:
            answer = self.server.later if self.server.served_first else reply("200 OK", BODY)
            self.server.served_first = True
        data = b""
        try:
            while True:
                chunk = self.request.recv(65536)
                if not chunk:
                    return
                data += chunk
                requests = data.count(b"\r\n\r\n")
                if not requests:
                    continue
                data = data[data.rindex(b"\r\n\r\n") + 4:]
                if not answer:
                    return
                self.request.sendall(answer * requests)
                if b"Connection: close" in chunk:
                    return
        except OSError:
            pass


def main():
    stub = Stub()
    thread = threading.Thread(target=stub.serve_forever, daemon=True)
    thread.start()
    failures = []
    try:
        for case, (later, fault) in CASES.items():
            stub.later = later
            stub.served_first = False
            run = subprocess.run([sys.executable, TOOL, "--port", str(stub.server_address[1]), "--pid", str(os.getpid()),
                                  "--path", "/x.jpg", "--clients", "300", "--rounds", "1", "--concurrent", "50",
                                  "--settle", "0.1", "--limit", "15"], capture_output=True, text=True, timeout=20)
            if fault is None and run.returncode != 0:
                failures.append(f"{case}: failed on right answers:\n{run.stdout}{run.stderr}")
            elif fault is not None and (run.returncode == 0 or fault not in run.stderr):
                failures.append(f"{case}: exit {run.returncode}, expected a failure naming '{fault}':\n"
                                f"{run.stdout}{run.stderr}")
    finally:
        stub.shutdown()
        stub.server_close()
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
