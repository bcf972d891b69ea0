#!/usr/bin/env python3
"""bench/bridge_search_typing.py <corvane executable> <library folder> [word]: typing a conversation search.

Starts `corvane --headless` on a copy of a library folder (library.sqlite3 and the app-install.json
it is keyed with, such as the folder `corvane-bench review <folder>` leaves) and plays the page
while the user types a word into the conversation search: one `list_review_chats` call per letter,
a letter every 100 ms, each call sent without waiting for the answer of the one before, as the
page sends them. Meanwhile a second connection calls a cheap command (`list_ready_imports`) again
and again. Prints, in milliseconds: when the answer for the whole word arrived (from the first
letter), the slowest and the median cheap call while the searches ran, and a cheap call on its own
before the typing began, measured in the same run.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_latency import Bridge, read_start_url  # noqa: E402


class Page(Bridge):
    def send(self, command, args):
        self.next_id += 1
        self._send_text(json.dumps({"id": self.next_id, "cmd": command, "args": args}))
        return self.next_id

    def receive(self):
        return json.loads(self._read_message())

    def call_args(self, command, args):
        sent = self.send(command, args)
        while True:
            frame = self.receive()
            if frame.get("id") == sent:
                return frame


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: bridge_search_typing.py <corvane executable> <library folder> [word]")
    program, library = sys.argv[1], sys.argv[2]
    word = sys.argv[3] if len(sys.argv) > 3 else "zebra"
    with tempfile.TemporaryDirectory(prefix="corvane-typing-bench-") as folder:
        home = os.path.join(folder, "home")
        app_data = os.path.join(folder, "data", "com.corvane.desktop")
        os.makedirs(home)
        shutil.copytree(library, app_data)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(folder, "data"))
        process = subprocess.Popen(
            [program, "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env, start_new_session=True
        )
        try:
            url = read_start_url(process)
            page = Page(url)
            other = Page(url, page.cookie)
            imports = page.call_args("list_ready_imports", {})
            import_id = imports["value"][0]["importId"]
            page.call_args("list_review_chats", {"importId": import_id, "search": None, "limit": 500})
            alone = []
            for _ in range(20):
                start = time.perf_counter()
                other.call_args("list_ready_imports", {})
                alone.append((time.perf_counter() - start) * 1000.0)

            typing_done = threading.Event()
            cheap = []

            def call_cheap():
                while not typing_done.is_set():
                    start = time.perf_counter()
                    other.call_args("list_ready_imports", {})
                    cheap.append((time.perf_counter() - start) * 1000.0)
                    time.sleep(0.02)

            worker = threading.Thread(target=call_cheap)
            start = time.perf_counter()
            worker.start()
            last_id = None
            for i in range(1, len(word) + 1):
                last_id = page.send("list_review_chats", {"importId": import_id, "search": word[:i], "limit": 500})
                time.sleep(0.1)
            rows = None
            while True:
                frame = page.receive()
                if frame.get("id") == last_id:
                    if not frame.get("ok"):
                        raise SystemExit("bridge typing bench: the last search failed: " + json.dumps(frame))
                    rows = len(frame["value"])
                    break
            word_ms = (time.perf_counter() - start) * 1000.0
            typing_done.set()
            worker.join()
        finally:
            process.terminate()
            process.wait(timeout=60)
    print(f"typing_word: {word}")
    print(f"typing_word_rows: {rows}")
    print(f"typing_last_answer_ms: {word_ms:.1f}")
    print(f"typing_cheap_calls: {len(cheap)}")
    print(f"typing_cheap_call_max_ms: {max(cheap):.1f}")
    print(f"typing_cheap_call_median_ms: {statistics.median(cheap):.2f}")
    print(f"cheap_call_alone_median_ms: {statistics.median(alone):.2f}")


if __name__ == "__main__":
    main()
