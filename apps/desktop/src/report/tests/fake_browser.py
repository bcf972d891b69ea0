#!/usr/bin/env python3
"""A stand-in for a headless Chromium-family browser, started by the PDF renderer tests.

    fake_browser.py MODE LOG_DIR [the browser arguments the renderer passes]

It notes its arguments and process id in LOG_DIR, writes DevToolsActivePort into the profile
folder the way Chromium does, and serves /json/list and a DevTools websocket on 127.0.0.1 whose
behaviour MODE picks (see MODES). Every command it receives is appended to LOG_DIR/commands.jsonl.
"""
import base64
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

MODES = {
    "exit",              # exits at once with status 1
    "silent",            # starts, leaves a child in its group, and never serves anything
    "print",             # answers every command; events, pings and binary frames on the way
    "two-pages",         # lists two pages with other URLs and cannot open a new one
    "other-url",         # lists one page with another URL; opens our page on Target.createTarget
    "hang",              # accepts the websocket, leaves a child in its group, never answers
    "bad-base64",        # the printed document is not Base64
    "no-data",           # the print result has no data
    "error-no-message",  # Page.enable fails with an error that has no message
    "error-message",     # Emulation.setEmulatedMedia fails with a message
    "close",             # closes the websocket when the first command arrives
    "no-ws",             # the page entry has no webSocketDebuggerUrl
    "bad-binary",        # answers Page.enable in a binary frame that is not UTF-8
    "malformed",         # answers Page.enable with text that is not JSON
    "blank-first",       # the readiness script runs in the blank first document, then loses its context
}

PDF_BYTES = b"%PDF-1.4\n% fake document from the test browser\n%%EOF\n"
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

mode = sys.argv[1]
log_dir = sys.argv[2]
browser_args = sys.argv[3:]
assert mode in MODES, mode
log_lock = threading.Lock()


def log(name, text):
    with log_lock:
        with open(os.path.join(log_dir, name), "a") as out:
            out.write(text + "\n")


def write_atomically(path, text):
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "w") as out:
        out.write(text)
    os.rename(temporary, path)


write_atomically(os.path.join(log_dir, "args.json"), json.dumps(browser_args))
write_atomically(os.path.join(log_dir, "pid"), str(os.getpid()))

if mode == "exit":
    sys.exit(1)


def leave_child():
    child = subprocess.Popen(["sleep", "300"])
    write_atomically(os.path.join(log_dir, "child"), str(child.pid))


if mode == "silent":
    leave_child()
    time.sleep(300)
    sys.exit(0)

profile = next(a.split("=", 1)[1] for a in browser_args if a.startswith("--user-data-dir="))
page_url = browser_args[-1]
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
port = listener.getsockname()[1]


def page(target_id, url, with_socket=True):
    entry = {"description": "", "id": target_id, "title": "page", "type": "page", "url": url}
    if with_socket:
        entry["webSocketDebuggerUrl"] = "ws://127.0.0.1:%d/devtools/page/%s" % (port, target_id)
    return entry


targets = [{"id": "UI", "type": "browser_ui", "url": "chrome://omnibox-popup.top-chrome/"}]
if mode == "two-pages":
    targets += [page("A", "file:///somewhere/a.html"), page("B", "file:///somewhere/b.html")]
elif mode == "other-url":
    targets += [page("OTHER", "file:///somewhere/else.html")]
elif mode == "no-ws":
    targets += [page("NOWS", page_url, with_socket=False)]
else:
    targets += [page("OURS", page_url)]
if mode == "hang":
    leave_child()


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_frame(conn):
    first, second = read_exactly(conn, 2)
    opcode = first & 0x0F
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exactly(conn, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exactly(conn, 8))[0]
    mask = read_exactly(conn, 4) if second & 0x80 else b"\0\0\0\0"
    payload = bytearray(read_exactly(conn, length))
    for i in range(length):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


def send_frame(conn, opcode, payload):
    header = bytes([0x80 | opcode])
    if len(payload) < 126:
        header += bytes([len(payload)])
    elif len(payload) < 65536:
        header += bytes([126]) + struct.pack(">H", len(payload))
    else:
        header += bytes([127]) + struct.pack(">Q", len(payload))
    conn.sendall(header + payload)


def send_json(conn, value, binary=False):
    send_frame(conn, 2 if binary else 1, json.dumps(value).encode())


def next_message(conn):
    """The next text or binary message; answers pings, notes the client's pongs."""
    while True:
        opcode, payload = read_frame(conn)
        if opcode == 8:
            log("closes.txt", payload.hex())
            send_frame(conn, 8, b"")
            raise ConnectionError("closed by the client")
        if opcode == 9:
            send_frame(conn, 10, payload)
        elif opcode == 10:
            log("pongs.txt", payload.decode())
        elif opcode in (1, 2):
            return payload


def serve_browser_socket(conn):
    while True:
        request = json.loads(next_message(conn))
        log("commands.jsonl", json.dumps(request))
        if request["method"] == "Target.createTarget":
            targets.append(page("CREATED", "file:///the-created-page.html"))
            send_json(conn, {"id": request["id"], "result": {"targetId": "CREATED"}})
        else:
            send_json(conn, {"id": request["id"], "error": {"message": "not here"}})


evaluations = []


def serve_page_socket(conn):
    while True:
        request = json.loads(next_message(conn))
        log("commands.jsonl", json.dumps(request))
        method, command_id = request["method"], request["id"]
        if mode == "hang":
            continue
        if mode == "close":
            send_frame(conn, 8, b"")
            return
        if mode == "bad-binary" and method == "Page.enable":
            send_frame(conn, 2, b'{"id": 1, "result": "\xff\xfe"}')
            continue
        if mode == "malformed" and method == "Page.enable":
            send_frame(conn, 1, b"this is not json")
            continue
        if mode == "error-no-message" and method == "Page.enable":
            send_json(conn, {"id": command_id, "error": {"code": -32000}})
            continue
        if mode == "error-message" and method == "Emulation.setEmulatedMedia":
            send_json(conn, {"id": command_id, "error": {"code": -32000, "message": "boom"}})
            continue
        # What a real browser sends between request and answer: an event, an answer to an id that
        # is not this one, a ping; the answer to Page.enable comes in a binary frame.
        send_json(conn, {"method": "Page.frameStartedLoading", "params": {"frameId": "F"}})
        send_json(conn, {"id": command_id + 1000, "result": {}})
        send_frame(conn, 9, ("ping-%d" % command_id).encode())
        result = {}
        if method == "Page.printToPDF":
            if mode == "bad-base64":
                result = {"data": base64.b64encode(PDF_BYTES).decode()[:-4] + "A==="}
            elif mode != "no-data":
                result = {"data": base64.b64encode(PDF_BYTES).decode()}
        elif method == "Runtime.evaluate":
            evaluations.append(command_id)
            if mode == "blank-first" and len(evaluations) == 2:
                send_json(conn, {"id": command_id, "error": {"code": -32000, "message": "Execution context was destroyed."}})
                continue
            where = "about:blank" if mode == "blank-first" and len(evaluations) == 1 else page_url
            result = {"result": {"type": "string", "value": where}}
        send_json(conn, {"id": command_id, "result": result}, binary=(method == "Page.enable"))


def handle(conn):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.split(b"\r\n\r\n", 1)[0].decode().split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        if headers.get("upgrade", "").lower() == "websocket":
            is_page = path.startswith("/devtools/page/")
            if not is_page and not (path.startswith("/devtools/browser/") and mode == "other-url"):
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
            accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            (serve_page_socket if is_page else serve_browser_socket)(conn)
        elif path == "/json/list":
            body = json.dumps(targets).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body)
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    except (ConnectionError, OSError):
        pass
    finally:
        conn.close()


write_atomically(os.path.join(profile, "DevToolsActivePort"), "%d\n/devtools/browser/fake-browser" % port)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=handle, args=(conn,), daemon=True).start()
