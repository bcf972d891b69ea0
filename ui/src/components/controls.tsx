// Small controls shared by the views.
import type { ComponentChildren } from "preact";
import { barPercent } from "../logic/importProgress";
import { tc } from "../state/i18n";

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
        {props.description && <span class="toggle-desc">{props.description}</span>}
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

// A message line. Its text may be the core's own (an error): it is shown in the page's language
// where the phrase table knows it.
export function MessageLine(props: { kind: "error" | "success" | "note"; text: string; testId?: string; id?: string }) {
  if (!props.text) return null;
  return (
    <p
      id={props.id}
      class={`inline-${props.kind}`}
      role={props.kind === "error" ? "alert" : undefined}
      data-testid={props.testId}
    >
      {tc(props.text)}
    </p>
  );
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

export function Modal(props: {
  onBackdrop: () => void;
  labelledBy: string;
  variant?: string;
  children: ComponentChildren;
}) {
  return (
    <div
      class="modal-scrim"
      onClick={(event) => {
        if (event.target === event.currentTarget) props.onBackdrop();
      }}
    >
      <div class={`modal-card${props.variant ? ` ${props.variant}` : ""}`} role="dialog" aria-modal="true" aria-labelledby={props.labelledBy}>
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
