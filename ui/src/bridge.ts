// The page's client of the core's command bridge.
//
// One WebSocket to /bridge on the page's own origin carries every call and every event:
//   call   {"id": n, "cmd": name, "args": {...}}
//   answer {"id": n, "ok": true, "value": v} or {"id": n, "ok": false, "error": "text"}
//   event  {"event": name, "payload": p}
// The socket opens on the first call; calls made before it is open wait in order. When it
// closes, the calls still waiting are rejected and the next call opens a new one.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type CommandArgs = Record<string, unknown>;
export type EventHandler<T> = (payload: T) => void;
export type Unlisten = () => Promise<void>;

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

export const CONNECTION_LOST = "The connection to the Corvane core was lost.";
export const NOT_IN_DESKTOP_SHELL = "This action is available only in the Corvane desktop app.";

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: BridgeError) => void;
}

export class BridgeClient {
  private socket: BridgeSocket | null = null;
  private open = false;
  private nextId = 1;
  private readonly queued: string[] = [];
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Map<number, EventHandler<unknown>>>();

  constructor(
    private readonly url: string,
    private readonly createSocket: (url: string) => BridgeSocket,
  ) {}

  invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
    const id = this.nextId++;
    const frame = JSON.stringify({ id, cmd, args });
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      this.send(frame);
    });
  }

  // Registers the handler with the core and answers the function that removes it again.
  async listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    const eventId = await this.invoke<number>("event.listen", { event });
    let forEvent = this.handlers.get(event);
    if (!forEvent) {
      forEvent = new Map();
      this.handlers.set(event, forEvent);
    }
    forEvent.set(eventId, handler as EventHandler<unknown>);
    return async () => {
      const current = this.handlers.get(event);
      if (!current?.delete(eventId)) return;
      if (current.size === 0) this.handlers.delete(event);
      await this.invoke("event.unlisten", { event, eventId });
    };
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
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.open = true;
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
      // The core forgets a closed connection's listeners, so local handlers would never fire again.
      this.handlers.clear();
      this.failPending(CONNECTION_LOST);
    };
    socket.onerror = () => {
      // A close event always follows; the pending calls are rejected there.
    };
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
      const forEvent = this.handlers.get(record.event);
      if (!forEvent) return;
      for (const handler of [...forEvent.values()]) {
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
