// The window frame: the title bar with its drag region, and the area the views will fill.
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { errorText, invoke, isDesktopShell, NOT_IN_DESKTOP_SHELL } from "./bridge";
import { osPlatform, startDragging } from "./facilities";
import icon from "./assets/icon.png";

const status = signal("");

function browserTimeZone(): string {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone?.trim();
  return zone ? zone : "UTC";
}

async function announceMount(): Promise<void> {
  if (!isDesktopShell()) {
    status.value = NOT_IN_DESKTOP_SHELL;
    return;
  }
  // Recorded without waiting for the answer; a failure is not the user's concern.
  invoke("record_support_event", {
    category: "app",
    event: "frontend.mounted",
    level: "info",
    data: { language: navigator.language, timeZone: browserTimeZone() },
  }).catch(() => {});
  try {
    status.value = `Connected to the Corvane core on ${await osPlatform()}.`;
  } catch (error) {
    status.value = errorText(error);
  }
}

function onTitleBarMouseDown(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target?.closest(".titlebar-buttons")) return;
  event.preventDefault();
  if (isDesktopShell()) startDragging().catch(() => {});
}

export function App() {
  useEffect(() => {
    void announceMount();
    const noContextMenu = (event: Event) => event.preventDefault();
    document.addEventListener("contextmenu", noContextMenu);
    return () => document.removeEventListener("contextmenu", noContextMenu);
  }, []);

  return (
    <div class="frame">
      <header class="titlebar" onMouseDown={onTitleBarMouseDown}>
        <div class="titlebar-title">Corvane</div>
        <div class="titlebar-buttons" />
      </header>
      <main class="view">
        <img class="mark" src={icon} alt="" width={96} height={96} />
        <h1>Corvane</h1>
        <p class="status" data-testid="bridge-status">
          {status.value}
        </p>
      </main>
    </div>
  );
}
