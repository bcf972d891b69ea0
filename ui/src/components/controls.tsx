// Small controls shared by the views.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { barPercent } from "../logic/importProgress";
import type { LineText } from "../i18n/translate";
import { tl } from "../state/i18n";

export function Toggle(props: {
  on: boolean;
  disabled?: boolean;
  label: string;
  description?: string;
  onChange: (on: boolean) => void;
}) {
  return (
    <label class={`toggle-row${props.disabled ? " disabled" : ""}`}>
      <span class="toggle-text">
        <span class="toggle-label">{props.label}</span>
        {props.description && (
          <span class="toggle-desc">
            <CodedText text={props.description} />
          </span>
        )}
      </span>
      <button
        type="button"
        role="switch"
        aria-checked={props.on}
        aria-label={props.label}
        class={`toggle${props.on ? " on" : ""}`}
        disabled={props.disabled}
        onClick={() => props.onChange(!props.on)}
      >
        <span class="toggle-knob" />
      </button>
    </label>
  );
}

export function ProgressBar(props: { progress: number; compact?: boolean }) {
  return (
    <div class={`progress-bar${props.compact ? " compact" : ""}`}>
      {/* Set through the style object (CSSOM), which the page's style policy allows. */}
      <div class="progress-fill" style={{ width: `${barPercent(props.progress)}%` }} />
    </div>
  );
}

export function Spinner(props: { size?: "small" | "large" }) {
  return <span class={`spinner${props.size ? ` ${props.size}` : ""}`} aria-hidden="true" />;
}

// A message line: the page's own text by its key, or the core's own (an error), which is shown in
// the page's language where the phrase table knows it.
export function MessageLine(props: { kind: "error" | "success" | "note"; text: LineText; testId?: string; id?: string }) {
  if (!props.text) return null;
  return (
    <p
      id={props.id}
      class={`inline-${props.kind}`}
      role={props.kind === "error" ? "alert" : undefined}
      data-testid={props.testId}
    >
      {tl(props.text)}
    </p>
  );
}

// A text whose `marked` words name something of a file or of another program (a sheet, a JSON
// member, a menu path): the marks are not shown, the words take the page's code style. A text with
// an unmatched mark is shown as it is.
export function CodedText(props: { text: string }) {
  const parts = props.text.split("`");
  if (parts.length < 3 || parts.length % 2 === 0) return <>{props.text}</>;
  return <>{parts.map((part, index) => (index % 2 === 1 ? <code key={index} class="inline-code">{part}</code> : part))}</>;
}

export function EmptyState(props: { title: string; body?: string; children?: ComponentChildren }) {
  return (
    <div class="empty-state">
      <p class="empty-title">{props.title}</p>
      {props.body && <p class="empty-body">{props.body}</p>}
      {props.children}
    </div>
  );
}

// The controls of a dialog that take the keyboard's focus, in tab order.
function focusableIn(root: HTMLElement | null): HTMLElement[] {
  if (!root) return [];
  const selector = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";
  return [...root.querySelectorAll<HTMLElement>(selector)].filter(
    (element) => !element.hasAttribute("disabled") && element.getAttribute("aria-hidden") !== "true",
  );
}

// The dialogs open now, the newest last: only the newest keeps the focus.
const openDialogs: HTMLElement[] = [];

// A modal dialog. While it is open the keyboard stays inside it: it takes the focus when it opens
// (its control marked data-autofocus, else its first control), Tab and Shift+Tab go round its
// controls, focus that strays behind it comes back, and Escape answers like a click beside it.
// When it closes, the focus returns where it was.
export function Modal(props: {
  onBackdrop: () => void;
  labelledBy: string;
  variant?: string;
  children: ComponentChildren;
}) {
  const card = useRef<HTMLDivElement>(null);
  const onBackdrop = useRef(props.onBackdrop);
  onBackdrop.current = props.onBackdrop;

  useEffect(() => {
    const node = card.current;
    if (!node) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(node);
    const focusFirst = () => (node.querySelector<HTMLElement>("[data-autofocus]") ?? focusableIn(node)[0] ?? node).focus();
    focusFirst();
    const keepFocus = (event: FocusEvent) => {
      if (openDialogs[openDialogs.length - 1] === node && event.target instanceof Node && !node.contains(event.target)) {
        focusFirst();
      }
    };
    document.addEventListener("focusin", keepFocus);
    return () => {
      document.removeEventListener("focusin", keepFocus);
      openDialogs.splice(openDialogs.indexOf(node), 1);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onBackdrop.current();
      return;
    }
    if (event.key !== "Tab") return;
    const controls = focusableIn(card.current);
    if (controls.length === 0) {
      event.preventDefault();
      return;
    }
    const first = controls[0]!;
    const last = controls[controls.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      class="modal-scrim"
      onClick={(event) => {
        if (event.target === event.currentTarget) props.onBackdrop();
      }}
    >
      <div
        ref={card}
        class={`modal-card${props.variant ? ` ${props.variant}` : ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={props.labelledBy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {props.children}
      </div>
    </div>
  );
}

// A phone outline, drawn in the page so it needs no emoji font.
export function PhoneIcon(props: { size?: number }) {
  const size = props.size ?? 20;
  return (
    <svg class="phone-icon" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round">
      <rect x="6" y="2.5" width="12" height="19" rx="2.5" />
      <line x1="10.5" y1="18.5" x2="13.5" y2="18.5" />
    </svg>
  );
}
