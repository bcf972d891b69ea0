#!/usr/bin/env python3
"""A stand-in for a headless Chromium-family browser, started by the PDF renderer tests.

    fake_browser.py MODE LOG_DIR [the browser arguments the renderer passes]

It notes its arguments and process id in LOG_DIR, makes the folder of its single-instance socket
in TMPDIR and links it from the profile the way Chromium does, and speaks the DevTools protocol
over --remote-debugging-pipe: commands arrive on descriptor 3 and answers leave on descriptor 4,
each message a JSON text ended by a NUL byte. How it answers is picked by MODE (see MODES). Every
command it receives is appended to LOG_DIR/commands.jsonl. Asked to, it hands the printed document
out as a stream that IO.read reads in pieces (each Base64-encoded, at most the size asked for), as
Chromium does; the document it printed is written to LOG_DIR/printed.pdf. Like Chromium, it quits when descriptor
3 reaches its end, removing its socket folder, its helpers ending with it.
"""
import base64
import json
import os
import random
import shutil
import string
import subprocess
import sys
import time

MODES = {
    "exit",              # exits at once with status 1
    "silent",            # starts, leaves a child in its group, and never reads a command
    "print",             # answers every command; events and answers that are not ours on the way
    "two-pages",         # lists two pages with other URLs and cannot open a new one
    "other-url",         # lists one page with another URL; opens our page on Target.createTarget
    "hang",              # attaches, leaves a child in its group, never answers a page command
    "large",             # prints a document of several pieces, read in pieces of many sizes
    "bad-base64",        # a piece of the printed document is not Base64
    "no-data",           # the print result has neither a stream nor data
    "read-error",        # the second read of the document's stream (in pieces of 16 bytes) fails
    "read-hang",         # never answers the second read of the document's stream (pieces of 16 bytes)
    "oversized",         # answers a read of the document's stream with a message of 9 MiB
    "endless",           # answers every read of the document's stream with an empty piece
    "error-no-message",  # Page.enable fails with an error that has no message
    "error-message",     # Emulation.setEmulatedMedia fails with a message
    "close",             # closes its answer pipe when the first page command arrives
    "no-session",        # attaching answers no session
    "bad-utf8",          # answers Page.enable with bytes that are not UTF-8
    "malformed",         # answers Page.enable with text that is not JSON
    "blank-first",       # the readiness script runs in the blank first document, then loses its context
    "crash",             # on Page.printToPDF tells that the page crashed (Inspector.targetCrashed), answers nothing
    "crash-target",      # on Page.printToPDF tells Target.targetCrashed of the page, answers nothing
    "detach",            # on Page.printToPDF tells Target.detachedFromTarget of the page's session, answers nothing
    "die",               # on Page.printToPDF exits, a child it leaves holding its end of the answers
}

PDF_BYTES = b"%PDF-1.4\n% fake document from the test browser\n%%EOF\n"
# Larger than two pieces of 1 MiB, every byte value, the same on every run.
LARGE_PDF_BYTES = b"%PDF-1.7\n" + random.Random(35).randbytes(5 * 1024 * 1024 // 2 + 123)

mode = sys.argv[1]
log_dir = sys.argv[2]
browser_args = sys.argv[3:]
assert mode in MODES, mode


def log(name, text):
    with open(os.path.join(log_dir, name), "a") as out:
        out.write(text + "\n")


def write_atomically(path, text):
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "w") as out:
        out.write(text)
    os.rename(temporary, path)


document = LARGE_PDF_BYTES if mode == "large" else PDF_BYTES
with open(os.path.join(log_dir, "printed.pdf"), "wb") as out:
    out.write(document)
write_atomically(os.path.join(log_dir, "args.json"), json.dumps(browser_args))
write_atomically(os.path.join(log_dir, "pid"), str(os.getpid()))

if mode == "exit":
    sys.exit(1)

profile = next(a.split("=", 1)[1] for a in browser_args if a.startswith("--user-data-dir="))
page_url = browser_args[-1]
socket_dir = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                          "org.chromium.Chromium." + "".join(random.choice(string.ascii_letters) for _ in range(6)))
os.mkdir(socket_dir, 0o700)
open(os.path.join(socket_dir, "SingletonSocket"), "w").close()
os.symlink(os.path.join(socket_dir, "SingletonSocket"), os.path.join(profile, "SingletonSocket"))
children = []


def leave_child():
    child = subprocess.Popen(["sleep", "300"])
    children.append(child)
    write_atomically(os.path.join(log_dir, "child"), str(child.pid))


def quit_like_chromium():
    for child in children:
        child.kill()
    shutil.rmtree(socket_dir, ignore_errors=True)
    sys.exit(0)


if mode == "silent":
    leave_child()
    time.sleep(300)
    sys.exit(0)


def page(target_id, url):
    return {"targetId": target_id, "type": "page", "title": "page", "url": url, "attached": False}


targets = [{"targetId": "UI", "type": "browser_ui", "title": "", "url": "chrome://omnibox-popup.top-chrome/"}]
if mode == "two-pages":
    targets += [page("A", "file:///somewhere/a.html"), page("B", "file:///somewhere/b.html")]
elif mode == "other-url":
    targets += [page("OTHER", "file:///somewhere/else.html")]
else:
    targets += [page("OURS", page_url)]
if mode == "hang":
    leave_child()

answers_open = True


def send_bytes(data):
    """Writes to descriptor 4; a large answer goes out in pieces, with pauses, as a pipe carries it."""
    if not answers_open:
        return
    for at in range(0, len(data), 4096):
        os.write(4, data[at:at + 4096])


def encode(value):
    return json.dumps(value).encode() + b"\0"


def send(value):
    send_bytes(encode(value))


def send_split(value):
    """One message in two writes with a pause between, so that a read sees half of it first."""
    data = encode(value)
    half = len(data) // 2
    send_bytes(data[:half])
    time.sleep(0.01)
    send_bytes(data[half:])


pending = b""


def next_command():
    global pending
    while b"\0" not in pending:
        chunk = os.read(3, 65536)
        if not chunk:
            quit_like_chromium()
        pending += chunk
    message, pending = pending.split(b"\0", 1)
    return json.loads(message)


def answer_browser(request):
    method, command_id = request["method"], request["id"]
    if method == "Target.getTargets":
        send({"id": command_id, "result": {"targetInfos": targets}})
    elif method == "Target.createTarget" and mode == "other-url":
        targets.append(page("CREATED", "file:///the-created-page.html"))
        send({"id": command_id, "result": {"targetId": "CREATED"}})
    elif method == "Target.attachToTarget":
        target_id = request["params"]["targetId"]
        if mode == "no-session":
            send({"id": command_id, "result": {}})
            return
        session = "SESSION-" + target_id
        send({"method": "Target.attachedToTarget", "params": {"sessionId": session, "targetInfo": {}}})
        send({"id": command_id, "result": {"sessionId": session}})
    else:
        send({"id": command_id, "error": {"code": -32601, "message": "not here"}})


evaluations = []
reads = []
stream_at = 0


def read_piece(size):
    """The next piece of the document's stream: at most `size` bytes; in "large" mode, also
    shorter pieces, an empty one, and the first as text, the way the protocol allows."""
    global stream_at
    if mode in ("read-error", "read-hang"):
        size = min(size, 16)  # so that part of the document has arrived before the read that fails
    if mode == "large":
        sizes = [len(b"%PDF-1.7\n"), size, 0, size // 3 + 1, 7]
        size = min(size, sizes[(len(reads) - 1) % len(sizes)])
    piece = document[stream_at:stream_at + size]
    stream_at += len(piece)
    # The last piece carries eof itself in "print" mode; in "large" mode an empty piece does.
    eof = stream_at == len(document) and (mode != "large" or not piece)
    if mode == "large" and len(reads) == 1:
        return {"base64Encoded": False, "data": piece.decode("ascii"), "eof": eof}
    data = base64.b64encode(piece).decode()
    if mode == "bad-base64":
        data = data[:-4] + "A==="
    return {"base64Encoded": True, "data": data, "eof": eof}


def answer_page(request):
    global answers_open
    method, command_id, session = request["method"], request["id"], request["sessionId"]
    if mode == "hang":
        return
    if mode == "close":
        os.close(4)
        answers_open = False
        return
    if mode == "bad-utf8" and method == "Page.enable":
        send_bytes(b'{"id": %d, "result": "\xff\xfe"}\0' % command_id)
        return
    if method == "Page.printToPDF" and mode == "crash":
        send({"method": "Inspector.targetCrashed", "params": {}, "sessionId": session})
        return
    if method == "Page.printToPDF" and mode == "crash-target":
        send({"method": "Target.targetCrashed", "params": {"targetId": "OURS", "status": "crashed", "errorCode": 11}})
        return
    if method == "Page.printToPDF" and mode == "detach":
        send({"method": "Target.detachedFromTarget", "params": {"sessionId": session, "targetId": "OURS"}})
        return
    if method == "Page.printToPDF" and mode == "die":
        child = subprocess.Popen(["sleep", "300"], pass_fds=(4,))
        write_atomically(os.path.join(log_dir, "child"), str(child.pid))
        os._exit(1)
    if mode == "malformed" and method == "Page.enable":
        send_bytes(b"this is not json\0")
        return
    if mode == "error-no-message" and method == "Page.enable":
        send({"id": command_id, "sessionId": session, "error": {"code": -32000}})
        return
    if mode == "error-message" and method == "Emulation.setEmulatedMedia":
        send({"id": command_id, "sessionId": session, "error": {"code": -32000, "message": "boom"}})
        return
    # What a real browser sends between request and answer: an event of the page, an answer to
    # another id, and answers to this id that belong to the browser itself and to another session,
    # several of them in one write.
    send_bytes(encode({"method": "Page.frameStartedLoading", "params": {"frameId": "F"}, "sessionId": session}) +
               encode({"id": command_id + 1000, "sessionId": session, "result": {}}) +
               encode({"id": command_id, "result": {"not": "ours"}}) +
               encode({"id": command_id, "sessionId": "ANOTHER", "result": {"not": "ours"}}))
    result = {}
    if method == "Page.printToPDF":
        if mode == "no-data":
            result = {}
        elif request["params"].get("transferMode") == "ReturnAsStream":
            result = {"data": "", "stream": "STREAM-7"}
        else:
            result = {"data": base64.b64encode(document).decode()}
    elif method == "IO.read":
        assert request["params"]["handle"] == "STREAM-7", request
        reads.append(command_id)
        if len(reads) == 2 and mode == "read-hang":
            return
        if len(reads) == 2 and mode == "read-error":
            send({"id": command_id, "sessionId": session, "error": {"code": -32000, "message": "Read failed"}})
            return
        if mode == "oversized":
            send({"id": command_id, "sessionId": session,
                  "result": {"base64Encoded": True, "data": "A" * (9 << 20), "eof": False}})
            return
        result = read_piece(0 if mode == "endless" else request["params"]["size"])
    elif method == "IO.close":
        assert request["params"]["handle"] == "STREAM-7", request
    elif method == "Runtime.evaluate":
        evaluations.append(command_id)
        if mode == "blank-first" and len(evaluations) == 2:
            send({"id": command_id, "sessionId": session,
                  "error": {"code": -32000, "message": "Execution context was destroyed."}})
            return
        where = "about:blank" if mode == "blank-first" and len(evaluations) == 1 else page_url
        result = {"result": {"type": "string", "value": where}}
    send_split({"id": command_id, "sessionId": session, "result": result})


while True:
    request = next_command()
    log("commands.jsonl", json.dumps(request))
    if "sessionId" in request:
        answer_page(request)
    else:
        answer_browser(request)
