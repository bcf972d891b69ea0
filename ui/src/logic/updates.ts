// The update controls of Settings › About as plain state transitions: what the update button
// shows, when a check or an installation may start, what a finished check or installation leaves
// behind, and when the install prompt may be closed. The state module applies these to its signals.
import type { AvailableUpdateRow, UpdateCheckRow, UpdateConfigurationRow, UpdateInstallRow } from "../commands";

export interface UpdateState {
  configuration: UpdateConfigurationRow | null;
  lastCheck: UpdateCheckRow | null;
  checking: boolean;
  installing: boolean;
  error: string;
  message: string;
  promptOpen: boolean;
}

export type Outcome<T> = { ok: T } | { error: string };

// The update the last check reported, if any.
export function offeredUpdate(lastCheck: UpdateCheckRow | null): AvailableUpdateRow | null {
  return lastCheck?.available === true && lastCheck.update !== null ? lastCheck.update : null;
}

export type UpdateButtonState =
  | { kind: "install"; version: string; busy: boolean; disabled: boolean }
  | { kind: "check"; busy: boolean; disabled: boolean };

// With a known update the button installs it ("Install update {version}", "Installing..."),
// otherwise it checks ("Check for updates", "Checking..."), and only where a check can run.
export function updateButton(state: UpdateState, inShell: boolean): UpdateButtonState {
  const busy = state.checking || state.installing;
  const offered = offeredUpdate(state.lastCheck);
  if (offered) return { kind: "install", version: offered.version, busy: state.installing, disabled: busy };
  return {
    kind: "check",
    busy: state.checking,
    disabled: !inShell || busy || state.configuration?.configured !== true,
  };
}

// One check or installation at a time, and only inside the desktop shell.
export function canStart(state: UpdateState, inShell: boolean): boolean {
  return inShell && !state.checking && !state.installing;
}

export function promptShown(state: UpdateState): boolean {
  return state.promptOpen && offeredUpdate(state.lastCheck) !== null;
}

// Nothing closes the prompt while the update installs: not its close button, Cancel or the backdrop.
export function promptClosable(state: UpdateState): boolean {
  return !state.installing;
}

// Shown in English in every language.
export function upToDateMessage(currentVersion: string): string {
  return `Corvane ${currentVersion} is up to date.`;
}

// What a check changes once it has answered. A silent check (at start-up) reports nothing when the
// application is up to date.
export function afterCheck(outcome: Outcome<UpdateCheckRow>, silent: boolean): Partial<UpdateState> {
  if ("error" in outcome) return { checking: false, promptOpen: false, error: outcome.error };
  const change: Partial<UpdateState> = { checking: false, lastCheck: outcome.ok };
  if (offeredUpdate(outcome.ok) === null) {
    change.promptOpen = false;
    if (!silent) change.message = upToDateMessage(outcome.ok.currentVersion);
  }
  return change;
}

// What an installation changes once it (and the restart it asked for) has answered. A failure
// keeps the prompt open with the error in it.
export function afterInstall(outcome: Outcome<UpdateInstallRow>): Partial<UpdateState> {
  if ("error" in outcome) return { installing: false, error: outcome.error };
  return { installing: false, message: outcome.ok.message, lastCheck: null, promptOpen: false };
}

// The publication date as milliseconds for the short-date formatter; null when absent or unreadable.
export function publishedAtMs(publishedAt: string | null): number | null {
  if (!publishedAt) return null;
  const ms = Date.parse(publishedAt);
  return Number.isNaN(ms) ? null : ms;
}
