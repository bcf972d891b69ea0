// The Settings view's actions: the support bundle, the outside links and the open-source materials.
import { batch, signal } from "@preact/signals";
import { errorText, isDesktopShell, NOT_IN_DESKTOP_SHELL } from "../bridge";
import { call } from "../commands";
import { saveDialog } from "../facilities";
import type { LineText } from "../i18n/translate";
import { userFacingError } from "../logic/errors";
import { supportBundleFileName } from "../logic/settings";
import { tk } from "./i18n";

export const supportBundleBusy = signal(false);
// The number of files of the bundle just saved, or null.
export const supportBundleSaved = signal<number | null>(null);
export const supportBundleError = signal<LineText>("");
export const openSourceError = signal<LineText>("");
// The current section's line for actions without one of their own: outside links (privacy policy,
// support mail, Finder help), the output folder choice and Open workspace.
export const sectionMessage = signal<LineText>("");

function recordSupportEvent(event: string, level: string, data: Record<string, unknown>): Promise<void> {
  return call("record_support_event", { category: "app", event, level, data }).then(
    () => {},
    () => {},
  );
}

// Asks where to save the bundle, then has the core write it there.
export async function createSupportBundle(now: () => Date = () => new Date()): Promise<void> {
  if (supportBundleBusy.value) return;
  if (!isDesktopShell()) {
    batch(() => {
      supportBundleSaved.value = null;
      supportBundleError.value = tk("settings.help.supportBundle.desktopOnly");
    });
    return;
  }
  let destination: string | null;
  try {
    destination = await saveDialog({
      defaultPath: supportBundleFileName(now()),
      filters: [{ name: "ZIP", extensions: ["zip"] }],
    });
  } catch (error) {
    supportBundleError.value = userFacingError(error);
    return;
  }
  if (!destination) return;
  batch(() => {
    supportBundleBusy.value = true;
    supportBundleSaved.value = null;
    supportBundleError.value = "";
  });
  try {
    await recordSupportEvent("support_bundle.requested", "info", {});
    const result = await call("create_support_bundle", { destinationPath: destination });
    supportBundleSaved.value = result.fileCount;
  } catch (error) {
    const text = errorText(error).trim() || tk("settings.help.supportBundle.failed");
    supportBundleError.value = text;
    void recordSupportEvent("support_bundle.ui_failed", "error", { error: text });
  } finally {
    supportBundleBusy.value = false;
  }
}

// A web page or a mail address: through the core inside the desktop shell, else in a new tab.
export async function openExternal(
  url: string,
  showError: (text: LineText) => void = (text) => (sectionMessage.value = text),
): Promise<void> {
  showError("");
  if (!isDesktopShell()) {
    globalThis.open?.(url, "_blank", "noopener,noreferrer");
    return;
  }
  try {
    await call("open_external_url", { url });
  } catch (error) {
    showError(userFacingError(error));
  }
}

export async function openOpenSourceMaterials(): Promise<void> {
  openSourceError.value = "";
  if (!isDesktopShell()) {
    openSourceError.value = NOT_IN_DESKTOP_SHELL;
    return;
  }
  try {
    await call("open_open_source_materials");
  } catch (error) {
    openSourceError.value = userFacingError(error);
  }
}

// Messages of one section do not follow the user to another.
export function clearSectionMessages(): void {
  batch(() => {
    sectionMessage.value = "";
    openSourceError.value = "";
  });
}
