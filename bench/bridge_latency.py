#!/usr/bin/env python3
"""bench/bridge_latency.py <corvane executable> [rounds]: how long a bridge call takes to come back.

Starts `corvane --headless` with a private home and data folder, opens a session with its start
URL, and calls it over the WebSocket bridge the way the page does, one call at a time. Two kinds of
answer are timed in the same run: a short one (about 40 bytes) and a long one (about 8 KB, more than
one frame's worth of the server's write buffer). Both are the answer to a command name the core
does not know ("Command ... not found"), whose length sets the answer's size; the core's own work
is the same for both. Prints the median of each in milliseconds and their ratio: near 1 when the
long answer leaves at once, far above when its later parts wait for the client's acknowledgement.

Standard library only: a minimal WebSocket client (RFC 6455, masked text frames out, unfragmented
or fragmented text frames in).
"""
import base64
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def read_start_url(process, limit_s=60):
    deadline = time.monotonic() + limit_s
    line = b""
    while not line.endswith(b"\n"):
        if time.monotonic() > deadline:
            raise SystemExit("bridge bench: no start URL from corvane")
        chunk = process.stdout.readline()
        if not chunk:
            raise SystemExit("bridge bench: corvane ended before printing its start URL")
        line += chunk
    return line.decode().strip()


def http_get(port, target, host, extra=""):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}\r\n{extra}Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode("latin-1")


class Bridge:
    """One connection of the page. The start URL opens a session; a second connection of the same
    session passes the first one's cookie (the start URL is good for one session only)."""

    def __init__(self, start_url, cookie=None):
        rest = start_url[len("http://"):]
        self.host = rest[: rest.index("/")]
        port = int(self.host.split(":")[1])
        if cookie is None:
            answer = http_get(port, rest[rest.index("/"):], self.host)
            cookie = next(
                line.split(":", 1)[1].strip().split(";")[0]
                for line in answer.split("\r\n")
                if line.lower().startswith("set-cookie:") and "corvane_session=" in line
            )
        self.cookie = cookie
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET /bridge HTTP/1.1\r\nHost: {self.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nOrigin: http://{self.host}\r\n"
                f"Cookie: {cookie}\r\n\r\n"
            ).encode()
        )
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(65536)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise SystemExit("bridge bench: the WebSocket upgrade was refused: " + head.decode("latin-1"))
        self.next_id = 0

    def _take(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("bridge bench: the bridge closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def _send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
        repeated = (mask * (len(payload) // 4 + 1))[: len(payload)]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(len(payload), "big")
        self.sock.sendall(header + mask + masked)

    def _read_message(self):
        parts = []
        while True:
            first, second = self._take(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack("!H", self._take(2))
            elif length == 127:
                (length,) = struct.unpack("!Q", self._take(8))
            parts.append(self._take(length))
            if first & 0x80:
                return b"".join(parts).decode()

    def call(self, command):
        self.next_id += 1
        self._send_text(json.dumps({"id": self.next_id, "cmd": command, "args": {}}))
        while True:
            frame = json.loads(self._read_message())
            if frame.get("id") == self.next_id:
                return frame


def median_ms(bridge, command, rounds):
    bridge.call(command)  # the first call of a kind warms nothing up twice
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        frame = bridge.call(command)
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times), len(json.dumps(frame))


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: bridge_latency.py <corvane executable> [rounds]")
    program = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    with tempfile.TemporaryDirectory(prefix="corvane-bridge-bench-") as folder:
        home = os.path.join(folder, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(folder, "data"))
        process = subprocess.Popen(
            [program, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env, start_new_session=True
        )
        try:
            bridge = Bridge(read_start_url(process))
            short_ms, short_bytes = median_ms(bridge, "no_such_command", rounds)
            long_ms, long_bytes = median_ms(bridge, "x" * 8000, rounds)
        finally:
            process.terminate()
            process.wait(timeout=30)
    print(f"bridge_short_answer_bytes: {short_bytes}")
    print(f"bridge_short_answer_ms: {short_ms:.3f}")
    print(f"bridge_long_answer_bytes: {long_bytes}")
    print(f"bridge_long_answer_ms: {long_ms:.3f}")
    print(f"bridge_long_answer_ratio: {long_ms / short_ms:.3g}")


if __name__ == "__main__":
    main()
