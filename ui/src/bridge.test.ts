import { describe, expect, it } from "vitest";
import {
  BridgeClient,
  BridgeError,
  CONNECTION_LOST,
  RECONNECT_DELAYS_MS,
  bridgeUrl,
  isDesktopShell,
  type BridgeSocket,
} from "./bridge";

// A socket that records what the client sends and lets the test play the core's part.
class FakeSocket implements BridgeSocket {
  readyState = 0;
  sent: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = [];
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;

  send(data: string): void {
    this.sent.push(JSON.parse(data));
  }
  close(): void {
    this.readyState = 3;
    this.onclose?.({});
  }
  openNow(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(message: unknown): void {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  answer(id: number, value: unknown): void {
    this.deliver({ id, ok: true, value });
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const urls: string[] = [];
  // The reconnection timers, run by hand.
  const timers: Array<{ task: () => void; delayMs: number }> = [];
  const client = new BridgeClient(
    "ws://127.0.0.1:9/bridge",
    (url) => {
      urls.push(url);
      const socket = new FakeSocket();
      sockets.push(socket);
      return socket;
    },
    (task, delayMs) => timers.push({ task, delayMs }),
  );
  const runTimers = () => {
    for (const timer of timers.splice(0)) timer.task();
  };
  return { client, sockets, urls, timers, runTimers };
}

describe("BridgeClient calls", () => {
  it("queues calls until the socket opens, then sends them in order and matches answers by id", async () => {
    const { client, sockets, urls } = setup();
    const first = client.invoke<string[]>("default_backup_roots");
    const second = client.invoke("list_review_chats", { importId: "a", limit: 5 });
    expect(sockets).toHaveLength(1);
    expect(urls).toEqual(["ws://127.0.0.1:9/bridge"]);
    expect(sockets[0]!.sent).toEqual([]);

    sockets[0]!.openNow();
    expect(sockets[0]!.sent.map((frame) => frame.cmd)).toEqual(["default_backup_roots", "list_review_chats"]);
    expect(sockets[0]!.sent[1]!.args).toEqual({ importId: "a", limit: 5 });

    // Answers arrive out of order.
    const [a, b] = sockets[0]!.sent;
    sockets[0]!.answer(b!.id, []);
    sockets[0]!.answer(a!.id, ["/home/x/Backup"]);
    await expect(first).resolves.toEqual(["/home/x/Backup"]);
    await expect(second).resolves.toEqual([]);
  });

  it("rejects with the core's error text unchanged", async () => {
    const { client, sockets } = setup();
    const call = client.invoke("list_review_chats", {});
    sockets[0]!.openNow();
    const text = "invalid args `importId` for command `list_review_chats`: command list_review_chats missing required key importId";
    sockets[0]!.deliver({ id: sockets[0]!.sent[0]!.id, ok: false, error: text });
    const error = await call.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(BridgeError);
    expect((error as Error).message).toBe(text);
  });

  it("answers null for a missing value and ignores frames it cannot place", async () => {
    const { client, sockets } = setup();
    const call = client.invoke("restart_application");
    sockets[0]!.openNow();
    sockets[0]!.onmessage?.({ data: "not json" });
    sockets[0]!.deliver({ id: 999, ok: true, value: 1 });
    sockets[0]!.deliver({ id: sockets[0]!.sent[0]!.id, ok: true });
    await expect(call).resolves.toBeNull();
  });

  it("rejects waiting calls when the connection closes and reconnects on the next call", async () => {
    const { client, sockets } = setup();
    const lost = client.invoke("check_for_updates");
    sockets[0]!.openNow();
    sockets[0]!.close();
    await expect(lost).rejects.toThrow(CONNECTION_LOST);

    const next = client.invoke("get_app_preferences");
    expect(sockets).toHaveLength(2);
    sockets[1]!.openNow();
    sockets[1]!.answer(sockets[1]!.sent[0]!.id, { appLanguage: "de" });
    await expect(next).resolves.toEqual({ appLanguage: "de" });
  });

  it("rejects when the socket cannot even be created", async () => {
    const client = new BridgeClient("ws://x/bridge", () => {
      throw new Error("blocked");
    });
    await expect(client.invoke("x")).rejects.toThrow("blocked");
  });
});

describe("BridgeClient events", () => {
  async function listening() {
    const env = setup();
    const received: unknown[] = [];
    const pendingListen = env.client.listen<{ stage: string }>("ingest-progress", (payload) => received.push(payload));
    const socket = env.sockets[0]!;
    socket.openNow();
    expect(socket.sent[0]).toMatchObject({ cmd: "event.listen", args: { event: "ingest-progress" } });
    socket.answer(socket.sent[0]!.id, 7);
    const unlisten = await pendingListen;
    return { ...env, socket, received, unlisten };
  }

  it("hands each event of the listened name to its handler, and no other", async () => {
    const { socket, received } = await listening();
    socket.deliver({ event: "ingest-progress", payload: { stage: "importing" } });
    socket.deliver({ event: "export-progress", payload: { stage: "planning" } });
    expect(received).toEqual([{ stage: "importing" }]);
  });

  it("stops delivering after unlisten and tells the core", async () => {
    const { socket, received, unlisten } = await listening();
    const done = unlisten();
    expect(socket.sent[1]).toMatchObject({ cmd: "event.unlisten", args: { event: "ingest-progress", eventId: 7 } });
    socket.answer(socket.sent[1]!.id, null);
    await done;
    socket.deliver({ event: "ingest-progress", payload: { stage: "late" } });
    expect(received).toEqual([]);
    // A second unlisten sends nothing more.
    await unlisten();
    expect(socket.sent).toHaveLength(2);
  });

  it("keeps delivering to the other handlers when one throws", async () => {
    const { client, socket, received } = await listening();
    const other: unknown[] = [];
    const second = client.listen("ingest-progress", (payload) => other.push(payload));
    socket.answer(socket.sent[1]!.id, 8);
    await second;
    // A third handler that throws sits after the other two.
    const third = client.listen("ingest-progress", () => {
      throw new Error("handler failed");
    });
    socket.answer(socket.sent[2]!.id, 9);
    await third;
    const swallowed = new Promise<void>((resolve) => {
      const original = globalThis.queueMicrotask;
      globalThis.queueMicrotask = (fn) => {
        globalThis.queueMicrotask = original;
        expect(fn).toThrow("handler failed");
        resolve();
      };
    });
    socket.deliver({ event: "ingest-progress", payload: 1 });
    await swallowed;
    expect(received).toEqual([1]);
    expect(other).toEqual([1]);
  });
});

describe("BridgeClient reconnection", () => {
  // A client listening to import progress (core id 7) and menu actions (core id 8) on socket 0.
  async function listeningToTwo() {
    const env = setup();
    const progress: unknown[] = [];
    const menu: unknown[] = [];
    const first = env.client.listen("ingest-progress", (payload) => progress.push(payload));
    const second = env.client.listen("menu-action", (payload) => menu.push(payload));
    const socket = env.sockets[0]!;
    socket.openNow();
    socket.answer(socket.sent[0]!.id, 7);
    socket.answer(socket.sent[1]!.id, 8);
    const [unlistenProgress, unlistenMenu] = await Promise.all([first, second]);
    return { ...env, progress, menu, unlistenProgress, unlistenMenu };
  }

  it("registers every listener again on the new socket and delivers its events there", async () => {
    const { client, sockets, timers, runTimers, progress, menu, unlistenProgress } = await listeningToTwo();
    sockets[0]!.close();
    expect(timers.map((timer) => timer.delayMs)).toEqual([RECONNECT_DELAYS_MS[0]]);
    runTimers();
    expect(sockets).toHaveLength(2);

    // A call made while the new socket opens waits behind the registrations.
    const call = client.invoke("list_ready_imports");
    const socket = sockets[1]!;
    socket.openNow();
    expect(socket.sent.map((frame) => [frame.cmd, frame.args])).toEqual([
      ["event.listen", { event: "ingest-progress" }],
      ["event.listen", { event: "menu-action" }],
      ["list_ready_imports", {}],
    ]);
    // The new connection numbers its listeners afresh.
    socket.answer(socket.sent[0]!.id, 1);
    socket.answer(socket.sent[1]!.id, 2);
    socket.answer(socket.sent[2]!.id, []);
    await call;

    socket.deliver({ event: "ingest-progress", payload: { stage: "importing" } });
    socket.deliver({ event: "menu-action", payload: "open-settings" });
    expect(progress).toEqual([{ stage: "importing" }]);
    expect(menu).toEqual(["open-settings"]);

    // Removing a listener names the id of the current connection, not the old one.
    const done = unlistenProgress();
    expect(socket.sent[3]).toMatchObject({ cmd: "event.unlisten", args: { event: "ingest-progress", eventId: 1 } });
    socket.answer(socket.sent[3]!.id, null);
    await done;
  });

  it("re-registers on a socket opened by a call before the timer fired, and opens no second one", async () => {
    const { client, sockets, timers, runTimers } = await listeningToTwo();
    sockets[0]!.close();
    void client.invoke("get_app_preferences");
    expect(sockets).toHaveLength(2);
    sockets[1]!.openNow();
    expect(sockets[1]!.sent.map((frame) => frame.cmd)).toEqual(["event.listen", "event.listen", "get_app_preferences"]);
    expect(timers).toHaveLength(1);
    runTimers();
    expect(sockets).toHaveLength(2);
  });

  it("forgets listeners removed while disconnected, and takes back one removed mid-registration", async () => {
    const { sockets, runTimers, progress, unlistenProgress, unlistenMenu } = await listeningToTwo();
    sockets[0]!.close();
    // Nothing is sent for a listener the core no longer holds.
    await unlistenProgress();
    runTimers();
    const socket = sockets[1]!;
    socket.openNow();
    expect(socket.sent).toEqual([expect.objectContaining({ cmd: "event.listen", args: { event: "menu-action" } })]);

    const removed = unlistenMenu();
    await removed;
    socket.answer(socket.sent[0]!.id, 4);
    expect(socket.sent[1]).toMatchObject({ cmd: "event.unlisten", args: { event: "menu-action", eventId: 4 } });
    socket.deliver({ event: "ingest-progress", payload: "late" });
    expect(progress).toEqual([]);
  });

  it("waits longer after each failed attempt, and starts over once connected", async () => {
    const { sockets, timers, runTimers } = await listeningToTwo();
    sockets[0]!.close();
    for (let attempt = 1; attempt <= RECONNECT_DELAYS_MS.length + 1; attempt++) {
      runTimers();
      sockets[attempt]!.close(); // the core cannot be reached: closed without opening
    }
    expect(timers.map((timer) => timer.delayMs)).toEqual([RECONNECT_DELAYS_MS.at(-1)]);
    runTimers();
    sockets.at(-1)!.openNow();
    sockets.at(-1)!.close();
    expect(timers.map((timer) => timer.delayMs)).toEqual([RECONNECT_DELAYS_MS[0]]);
  });

  it("does not reconnect on its own when nothing listens", async () => {
    const { client, sockets, timers } = setup();
    const call = client.invoke("check_for_updates");
    sockets[0]!.openNow();
    sockets[0]!.close();
    await expect(call).rejects.toThrow(CONNECTION_LOST);
    expect(timers).toEqual([]);
    expect(sockets).toHaveLength(1);
  });
});

describe("desktop shell detection", () => {
  it.each([
    ["", false],
    ["corvane_bridge=1", true],
    ["theme=dark; corvane_bridge=1", true],
    ["corvane_bridge=0", false],
    ["xcorvane_bridge=1", false],
  ])("cookie %j gives %s", (cookie, expected) => {
    expect(isDesktopShell(cookie)).toBe(expected);
  });

  it("builds the bridge URL on the page's own origin", () => {
    expect(bridgeUrl({ protocol: "http:", host: "127.0.0.1:4312" })).toBe("ws://127.0.0.1:4312/bridge");
  });
});
