// The page's client of the core's command bridge.
//
// One WebSocket to /bridge on the page's own origin carries every call and every event:
//   call   {"id": n, "cmd": name, "args": {...}}
//   answer {"id": n, "ok": true, "value": v} or {"id": n, "ok": false, "error": "text"}
//   event  {"event": name, "payload": p}
// The socket opens on the first call; calls made before it is open wait in order. When it
// closes, the calls still waiting are rejected and the next call opens a new one. The core forgets
// a closed connection's listeners, so while the page listens to anything the client also opens a
// new socket on its own (after a short, growing pause) and registers every listener there again
// before anything else is sent: import progress and menu actions keep arriving after a reconnect.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type CommandArgs = Record<string, unknown>;
export type EventHandler<T> = (payload: T) => void;
export type Unlisten = () => Promise<void>;
// Runs `task` once after `delayMs` milliseconds (setTimeout; tests hand in their own).
export type Schedule = (task: () => void, delayMs: number) => void;

// A rejected call. `message` is the core's error text, meant to be shown unchanged.
export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BridgeError";
  }
}

// The part of the WebSocket interface the client uses, so tests can hand in their own.
export interface BridgeSocket {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

// The bridge's own answers to a command, which travel as the core's answers do (a rejected call's
// text) and are translated like them, by their English, on the message line that shows them.
export const CONNECTION_LOST = "The connection to the Corvane core was lost.";
export const NOT_IN_DESKTOP_SHELL = "This action is available only in the Corvane desktop app.";

// The pauses before each further attempt to reconnect while listeners wait; the last repeats.
export const RECONNECT_DELAYS_MS = [250, 500, 1000, 2000, 5000] as const;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: BridgeError) => void;
}

interface Listener {
  event: string;
  handler: EventHandler<unknown>;
  // The id the core gave this listener on the current connection; null while it is registered
  // on none (the connection closed, or the registration is on its way).
  coreId: number | null;
}

const defaultSchedule: Schedule = (task, delayMs) => {
  setTimeout(task, delayMs);
};

export class BridgeClient {
  private socket: BridgeSocket | null = null;
  private open = false;
  private nextId = 1;
  private nextListenerId = 1;
  private reconnectAttempts = 0;
  private reconnectScheduled = false;
  private readonly queued: string[] = [];
  private readonly pending = new Map<number, Pending>();
  // Keyed by the client's own listener ids, which outlive connections (the core's do not).
  private readonly listeners = new Map<number, Listener>();

  constructor(
    private readonly url: string,
    private readonly createSocket: (url: string) => BridgeSocket,
    private readonly schedule: Schedule = defaultSchedule,
  ) {}

  invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => this.call(cmd, args, resolve as (value: unknown) => void, reject));
  }

  // Registers the handler with the core and answers the function that removes it again.
  listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    return new Promise<Unlisten>((resolve, reject) => {
      // Settled as the answer arrives, so a close right after it finds the listener in place.
      this.call(
        "event.listen",
        { event },
        (coreId) => {
          const localId = this.nextListenerId++;
          this.listeners.set(localId, { event, handler: handler as EventHandler<unknown>, coreId: coreId as number });
          resolve(() => this.unlisten(localId));
        },
        reject,
      );
    });
  }

  private async unlisten(localId: number): Promise<void> {
    const listener = this.listeners.get(localId);
    if (!listener) return;
    this.listeners.delete(localId);
    const coreId = listener.coreId;
    listener.coreId = null;
    // Not registered on this connection: the core holds nothing for it (a registration still on
    // its way is taken back when its answer arrives).
    if (coreId === null) return;
    await this.invoke("event.unlisten", { event: listener.event, eventId: coreId });
  }

  private call(
    cmd: string,
    args: CommandArgs,
    resolve: (value: unknown) => void,
    reject: (error: BridgeError) => void,
  ): void {
    const id = this.nextId++;
    this.pending.set(id, { resolve, reject });
    this.send(JSON.stringify({ id, cmd, args }));
  }

  // Registers a listener of an earlier connection on the current one.
  private relisten(localId: number, listener: Listener): void {
    this.call(
      "event.listen",
      { event: listener.event },
      (coreId) => {
        if (this.listeners.get(localId) === listener) {
          listener.coreId = coreId as number;
          return;
        }
        // Removed while the registration was on its way.
        this.invoke("event.unlisten", { event: listener.event, eventId: coreId }).catch(() => {});
      },
      // The connection closed again (the next one registers it), or the core refused it.
      () => {},
    );
  }

  private send(frame: string): void {
    if (this.socket && this.open) {
      this.socket.send(frame);
      return;
    }
    this.queued.push(frame);
    if (!this.socket) this.connect();
  }

  private connect(): void {
    let socket: BridgeSocket;
    try {
      socket = this.createSocket(this.url);
    } catch (error) {
      this.queued.length = 0;
      this.failPending(error instanceof Error ? error.message : String(error));
      this.reconnectLater();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.open = true;
      this.reconnectAttempts = 0;
      // The listeners first: an event caused by a queued call must find them registered.
      for (const [localId, listener] of this.listeners) this.relisten(localId, listener);
      for (const frame of this.queued.splice(0)) socket.send(frame);
    };
    socket.onmessage = (message) => {
      if (this.socket === socket) this.receive(message.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.open = false;
      this.queued.length = 0;
      // The core forgot this connection's listeners; the next connection registers them again.
      for (const listener of this.listeners.values()) listener.coreId = null;
      this.failPending(CONNECTION_LOST);
      this.reconnectLater();
    };
    socket.onerror = () => {
      // A close event always follows; the pending calls are rejected there.
    };
  }

  // Opens a new connection after a pause while listeners wait for events; without listeners the
  // next call opens it.
  private reconnectLater(): void {
    if (this.reconnectScheduled || this.listeners.size === 0) return;
    const delay = RECONNECT_DELAYS_MS[Math.min(this.reconnectAttempts, RECONNECT_DELAYS_MS.length - 1)]!;
    this.reconnectAttempts++;
    this.reconnectScheduled = true;
    this.schedule(() => {
      this.reconnectScheduled = false;
      if (!this.socket && this.listeners.size > 0) this.connect();
    }, delay);
  }

  private receive(data: unknown): void {
    if (typeof data !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null) return;
    const record = message as Record<string, unknown>;
    if (typeof record.event === "string") {
      const handlers = [...this.listeners.values()]
        .filter((listener) => listener.event === record.event)
        .map((listener) => listener.handler);
      for (const handler of handlers) {
        try {
          handler(record.payload);
        } catch (error) {
          // One failing handler must not keep the event from the others.
          queueMicrotask(() => {
            throw error;
          });
        }
      }
      return;
    }
    if (typeof record.id !== "number") return;
    const waiting = this.pending.get(record.id);
    if (!waiting) return;
    this.pending.delete(record.id);
    if (record.ok === true) {
      waiting.resolve(record.value ?? null);
    } else {
      waiting.reject(new BridgeError(typeof record.error === "string" ? record.error : String(record.error)));
    }
  }

  private failPending(text: string): void {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const call of waiting) call.reject(new BridgeError(text));
  }
}

// The core marks the pages it serves with a cookie that holds no secret (the session cookie
// itself is HttpOnly); a page opened any other way has no bridge.
export function isDesktopShell(cookie: string | undefined = globalThis.document?.cookie): boolean {
  if (!cookie) return false;
  return cookie.split(";").some((part) => part.trim() === "corvane_bridge=1");
}

export function bridgeUrl(location: { protocol: string; host: string }): string {
  return `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/bridge`;
}

let sharedClient: BridgeClient | null = null;

function client(): BridgeClient {
  if (!sharedClient) {
    sharedClient = new BridgeClient(bridgeUrl(globalThis.location), (url) => new WebSocket(url) as BridgeSocket);
  }
  return sharedClient;
}

// Calls one command of the core. Outside the desktop shell nothing is sent and the call is rejected.
export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  if (!isDesktopShell()) return Promise.reject(new BridgeError(NOT_IN_DESKTOP_SHELL));
  return client().invoke<T>(cmd, args);
}

// Listens to an event of the core; outside the desktop shell nothing is listened to.
export function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  if (!isDesktopShell()) return Promise.resolve(async () => {});
  return client().listen(event, handler);
}

// The text of a rejected call, as the interface shows it.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
