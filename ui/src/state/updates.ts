// The update controls' state: the flags and texts of Settings › About beside the shell's update
// signals (configuration, last check, error), and the two actions, checking and installing.
import { batch, signal } from "@preact/signals";
import { errorText, isDesktopShell } from "../bridge";
import { call, type UpdateCheckRow } from "../commands";
import { afterCheck, afterInstall, canStart, type Outcome, type UpdateState } from "../logic/updates";
import { lastUpdateCheck, updateConfiguration, updateError } from "./shell";

export const checkingForUpdates = signal(false);
export const installingUpdate = signal(false);
export const updateMessage = signal("");
export const installPromptOpen = signal(false);

export function updateState(): UpdateState {
  return {
    configuration: updateConfiguration.value,
    lastCheck: lastUpdateCheck.value,
    checking: checkingForUpdates.value,
    installing: installingUpdate.value,
    error: updateError.value,
    message: updateMessage.value,
    promptOpen: installPromptOpen.value,
  };
}

function apply(change: Partial<UpdateState>): void {
  batch(() => {
    if ("lastCheck" in change) lastUpdateCheck.value = change.lastCheck ?? null;
    if (change.checking !== undefined) checkingForUpdates.value = change.checking;
    if (change.installing !== undefined) installingUpdate.value = change.installing;
    if (change.error !== undefined) updateError.value = change.error;
    if (change.message !== undefined) updateMessage.value = change.message;
    if (change.promptOpen !== undefined) installPromptOpen.value = change.promptOpen;
  });
}

// Silent at start-up; from the button it reports an up-to-date application.
export async function checkForUpdates(silent: boolean): Promise<void> {
  if (!canStart(updateState(), isDesktopShell())) return;
  apply({ checking: true, error: "", message: "" });
  let outcome: Outcome<UpdateCheckRow>;
  try {
    outcome = { ok: await call("check_for_updates") };
  } catch (error) {
    outcome = { error: errorText(error) };
  }
  apply(afterCheck(outcome, silent));
}

export function openInstallPrompt(): void {
  if (lastUpdateCheck.value?.available && lastUpdateCheck.value.update && !installingUpdate.value) {
    installPromptOpen.value = true;
  }
}

export function closeInstallPrompt(): void {
  if (!installingUpdate.value) installPromptOpen.value = false;
}

export async function installUpdate(): Promise<void> {
  if (!canStart(updateState(), isDesktopShell())) return;
  apply({ installing: true, error: "", message: "" });
  try {
    const answer = await call("install_available_update");
    updateMessage.value = answer.message;
    if (answer.restartRequired) await call("restart_application");
    apply(afterInstall({ ok: answer }));
  } catch (error) {
    apply(afterInstall({ error: errorText(error) }));
  }
}
