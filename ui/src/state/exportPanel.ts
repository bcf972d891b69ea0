// The export panel's state and actions: opening and closing, the choices, the output folder, one
// export at a time with its progress, and the result's open buttons.
import { batch, computed, effect, signal } from "@preact/signals";
import { errorText, isDesktopShell, NOT_IN_DESKTOP_SHELL } from "../bridge";
import { call, type ExportProgressRow, type ExportSummaryRow, type ReadyImportRow, type ReviewChatRow } from "../commands";
import { openDialog } from "../facilities";
import type { LineText } from "../i18n/translate";
import { userFacingError } from "../logic/errors";
import {
  buildExportCall,
  initialChoices,
  isRunning,
  protectedFolderOf,
  resetChoices,
  seededProgress,
  setSectionFlag,
  type ExportChoices,
  type SectionFlags,
} from "../logic/exportPanel";
import { defaultPreferences, systemTimeZone, type UiPreferences } from "../logic/preferences";
import { language, tk } from "./i18n";
import { rows as backupRows } from "./intake";
import { isMacPlatform } from "./library";
import * as review from "./review";

// Set by the shell: the preferences the panel starts from (its output folder is one of them), the
// workspace path, the export history and the history view's message line.
export interface ExportPanelHost {
  preferences(): UiPreferences;
  // The saves of the preferences asked for so far, while some are still to answer; the text of the
  // last refused save.
  preferencesSettled(): Promise<void> | null;
  preferencesSaveError(): string;
  setOutputRoot(path: string): void;
  workspacePath(): string;
  setWorkspacePath(path: string): void;
  reloadHistory(): Promise<void>;
  setHistoryMessage(text: LineText): void;
}

let host: ExportPanelHost = {
  preferences: () => defaultPreferences(systemTimeZone()),
  preferencesSettled: () => null,
  preferencesSaveError: () => "",
  setOutputRoot: () => {},
  workspacePath: () => "",
  setWorkspacePath: () => {},
  reloadHistory: () => Promise.resolve(),
  setHistoryMessage: () => {},
};

export function connectExportPanel(next: ExportPanelHost): void {
  host = next;
}

export const choices = signal<ExportChoices>(initialChoices(host.preferences()));
export const importSnapshot = signal<ReadyImportRow | null>(null);
export const chatSnapshot = signal<ReviewChatRow | null>(null);
// Every `export-progress` event replaces it, whichever export sent it.
export const exportProgress = signal<ExportProgressRow | null>(null);
export const result = signal<ExportSummaryRow | null>(null);
export const errorLine = signal<LineText>("");
export const pendingProtectedFolder = signal<string | null>(null);
// The folder this export goes to: the default at each opening, then what the user types or browses
// to. It becomes the default for every export only when `outputAsDefault` is ticked.
export const outputFolder = signal("");
export const outputAsDefault = signal(false);
// Whether the folder awaiting the protected-folder answer is for the default (Settings) or this export.
let pendingForDefault = false;
// Whether this page still waits for the answer of an export it started.
export const exportInFlight = signal(false);

export const busy = computed(() => exportProgress.value !== null && result.value === null && errorLine.value === "");
export const running = computed(() => isRunning(exportProgress.value));
export const panelImport = computed(() => review.selectedImport.value ?? importSnapshot.value);
export const panelChat = computed(() => review.selectedChat.value ?? chatSnapshot.value);
export const panelShown = computed(() => review.exportPanelOpen.value && panelChat.value !== null);

export function setChoice<K extends keyof ExportChoices>(name: K, value: ExportChoices[K]): void {
  choices.value = { ...choices.value, [name]: value };
}

export function setFlag(flag: keyof SectionFlags, on: boolean): void {
  choices.value = setSectionFlag(choices.value, flag, on);
}

// From the preferences: at start-up, once they have been read, and at each opening.
export function resetFromPreferences(): void {
  const preferences = host.preferences();
  batch(() => {
    choices.value = resetChoices(choices.value, preferences);
    outputFolder.value = preferences.exportOutputRoot;
    outputAsDefault.value = false;
  });
}

// Whether the panel's folder differs from the default, so that "use as default" means something.
export const outputFolderIsOwn = computed(
  () => outputFolder.value.trim() !== "" && outputFolder.value.trim() !== host.preferences().exportOutputRoot.trim(),
);

const isFullPath = (folder: string) => folder.startsWith("/") || folder === "~" || folder.startsWith("~/");

// Debug-log lines of the panel; never waited for, failures ignored.
export function debugLog(message: string): void {
  if (!isDesktopShell()) return;
  call("append_frontend_debug_log", { scope: "export", message }).catch(() => {});
}

const orNone = (value: string | number | null | undefined) =>
  value === null || value === undefined || value === "" ? "none" : String(value);

export function openPanel(): void {
  batch(() => {
    importSnapshot.value = review.selectedImport.value;
    chatSnapshot.value = review.selectedChat.value;
    resetFromPreferences();
    result.value = null;
    exportProgress.value = null;
    errorLine.value = "";
    review.exportPanelOpen.value = true;
  });
  debugLog(`open panel importId=${orNone(review.selectedImportId.value)} chatId=${orNone(review.selectedChatId.value)}`);
}

export function closePanel(): void {
  batch(() => {
    importSnapshot.value = null;
    chatSnapshot.value = null;
    exportProgress.value = null;
    review.exportPanelOpen.value = false;
  });
  debugLog("panel closed manually");
}

// Every view but Conversations closes the panel.
export function closeForView(view: string): void {
  if (view === "Review" || !review.exportPanelOpen.value) return;
  review.exportPanelOpen.value = false;
  debugLog(`closing panel because currentView=${view}`);
}

// Without a selected conversation the panel closes, unless it still has something to show.
effect(() => {
  if (!review.exportPanelOpen.value || review.selectedChat.value !== null) return;
  if (running.value || result.value !== null || errorLine.value !== "") return;
  review.exportPanelOpen.value = false;
  const importId = orNone(review.selectedImportId.peek());
  debugLog(`closing panel because selectedChatEntry is empty importId=${importId} chatId=${orNone(review.selectedChatId.peek())}`);
});

export const canBuild = computed(
  () => isDesktopShell() && !busy.value && !exportInFlight.value && panelImport.value !== null && panelChat.value !== null,
);

export async function startExport(): Promise<void> {
  const importRow = panelImport.value;
  const chatId = panelChat.value?.chatId ?? review.selectedChatId.value;
  if (!importRow || chatId === null) {
    errorLine.value = { key: "export.error.noConversation" };
    debugLog("startExport aborted because import/chat selection is missing");
    return;
  }
  if (!isDesktopShell()) {
    errorLine.value = NOT_IN_DESKTOP_SHELL;
    debugLog("startExport aborted because desktop bridge is unavailable");
    return;
  }
  // A second export would share the progress record with the first; the panel runs one at a time.
  if (exportInFlight.value) return;
  // A folder ticked as the default is saved first: the core writes "~/..." out in full, or refuses
  // a folder that is not a full path, which would otherwise land wherever the program runs.
  let folder = outputFolder.value.trim();
  if (outputAsDefault.value && folder !== host.preferences().exportOutputRoot.trim()) host.setOutputRoot(folder);
  const saving = host.preferencesSettled();
  if (saving) {
    exportInFlight.value = true;
    await saving;
    exportInFlight.value = false;
  }
  const savedDefault = host.preferences().exportOutputRoot.trim();
  if (outputAsDefault.value) {
    if (host.preferencesSaveError() || !isFullPath(savedDefault)) {
      errorLine.value = host.preferencesSaveError() || { key: "export.package.output.notFullPath" };
      return;
    }
    batch(() => {
      folder = savedDefault;
      outputFolder.value = savedDefault;
      outputAsDefault.value = false;
      host.setWorkspacePath(savedDefault);
    });
  }
  if (folder !== "" && !isFullPath(folder)) {
    // The core's refusal of the saved default, or the page's own words for a folder typed here.
    errorLine.value = (folder === savedDefault && host.preferencesSaveError()) || { key: "export.package.output.notFullPath" };
    return;
  }
  const format = choices.value.format;
  batch(() => {
    errorLine.value = "";
    result.value = null;
    exportProgress.value = seededProgress(format, tk);
    exportInFlight.value = true;
  });
  debugLog(`startExport begin format=${format} importId=${importRow.importId} chatId=${chatId}`);
  const filters = review.currentFilterArgs();
  const exportCall = buildExportCall(choices.value, {
    importRow,
    chatId,
    backupRows: backupRows.value,
    dateFromUtcMs: filters.dateFromUtcMs,
    dateToUtcMs: filters.dateToUtcMs,
    outputRoot: folder,
    appLanguage: language.value,
  });
  debugLog(`invoking native export format=${format} importId=${importRow.importId} chatId=${chatId}`);
  try {
    const summary =
      exportCall.command === "start_pdf_export"
        ? await call("start_pdf_export", { request: exportCall.request })
        : await call(exportCall.command, { request: exportCall.request });
    debugLog(`native export completed format=${summary.format} jobId=${summary.exportJobId}`);
    batch(() => {
      result.value = summary;
      exportProgress.value = null;
      exportInFlight.value = false;
      setChoice("zipPassword", "");
    });
  } catch (error) {
    // Shown as the core wrote it; the choices and the ZIP password stay for another attempt.
    const text = errorText(error);
    debugLog(`startExport failed: ${text}`);
    batch(() => {
      errorLine.value = text;
      exportProgress.value = null;
      exportInFlight.value = false;
    });
  }
  await host.reloadHistory();
}

// ---- Output folder ----------------------------------------------------------------------------

// Typed text becomes this export's folder as it is.
export function typeOutputRoot(text: string): void {
  outputFolder.value = text;
}

function useOutputFolder(path: string, forDefault: boolean): void {
  batch(() => {
    if (forDefault) {
      host.setOutputRoot(path);
      host.setWorkspacePath(path);
    } else {
      outputFolder.value = path;
    }
    errorLine.value = "";
  });
}

// The folder dialog of the panel's Browse, for this export. Failures go to `showError`, the
// caller's message line.
export function chooseOutputFolder(showError: (text: LineText) => void = (text) => (errorLine.value = text)): Promise<void> {
  return chooseFolder(showError, false);
}

// Settings' Change: the default folder of every export.
export function chooseDefaultOutputFolder(showError: (text: LineText) => void): Promise<void> {
  return chooseFolder(showError, true);
}

async function chooseFolder(showError: (text: LineText) => void, forDefault: boolean): Promise<void> {
  if (!isDesktopShell()) {
    showError(NOT_IN_DESKTOP_SHELL);
    return;
  }
  const preferences = host.preferences();
  const current = forDefault ? "" : outputFolder.value.trim();
  const defaultPath = (isFullPath(current) && current) || host.workspacePath() || preferences.exportOutputRoot.trim();
  let chosen: string | string[] | null;
  try {
    chosen = await openDialog({
      directory: true,
      multiple: false,
      recursive: true,
      title: tk("export.package.output.dialogTitle"),
      ...(defaultPath ? { defaultPath } : {}),
    });
  } catch (error) {
    showError(userFacingError(error));
    return;
  }
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return;
  if (isMacPlatform() && protectedFolderOf(path) !== null) {
    pendingForDefault = forDefault;
    pendingProtectedFolder.value = path;
    return;
  }
  useOutputFolder(path, forDefault);
}

export function useProtectedFolderAnyway(): void {
  const path = pendingProtectedFolder.value;
  if (path === null) return;
  batch(() => {
    useOutputFolder(path, pendingForDefault);
    pendingProtectedFolder.value = null;
  });
}

export function dismissProtectedFolder(): void {
  pendingProtectedFolder.value = null;
}

// Closes the warning and, once the page has drawn without it, asks for a folder again.
export function chooseDifferentFolder(): void {
  pendingProtectedFolder.value = null;
  const forDefault = pendingForDefault;
  const again = () => void chooseFolder((text) => (errorLine.value = text), forDefault);
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(again, 0));
  else setTimeout(again, 0);
}

// ---- Result -----------------------------------------------------------------------------------

// The result has no message line of its own: a failure shows in the Export history view's line.
export async function openResultPath(path: string | null | undefined): Promise<void> {
  const target = (path ?? "").trim();
  if (!target) {
    host.setHistoryMessage({ key: "common.pathUnavailable" });
    return;
  }
  try {
    await call("open_attachment_path", { path: target });
  } catch (error) {
    host.setHistoryMessage(userFacingError(error));
  }
}
