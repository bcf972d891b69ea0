// The update state: the updater's configuration, the last check and its error (which the title bar
// and Settings › About read), the flags and texts of the update controls, and the actions: reading
// the configuration, checking and installing.
import { batch, computed, signal } from "@preact/signals";
import { errorText, isDesktopShell } from "../bridge";
import { call, type UpdateCheckRow, type UpdateConfigurationRow } from "../commands";
import { afterCheck, afterInstall, canStart, type Outcome, type UpdateState } from "../logic/updates";

export const updateConfiguration = signal<UpdateConfigurationRow | null>(null);
export const lastUpdateCheck = signal<UpdateCheckRow | null>(null);
export const updateError = signal("");
export const updateAvailable = computed(() => lastUpdateCheck.value?.available === true && lastUpdateCheck.value.update !== null);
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

// Read once at start-up; without it the update controls stay off and its error shows in About.
export async function readUpdateConfiguration(): Promise<void> {
  try {
    updateConfiguration.value = await call("get_update_configuration");
  } catch (error) {
    updateConfiguration.value = null;
    updateError.value = errorText(error);
  }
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
