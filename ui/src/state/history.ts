// The Export history view's state and actions: the newest export jobs of all imports, opening and
// deleting one, and opening the export workspace.
import { batch, signal } from "@preact/signals";
import { BridgeError, errorText, isDesktopShell, NOT_IN_DESKTOP_SHELL } from "../bridge";
import { call, type ExportJobRow } from "../commands";
import type { LineText } from "../i18n/translate";
import { userFacingError } from "../logic/errors";
import { isDeletable } from "../logic/history";
import * as exportPanel from "./exportPanel";
import { readWorkspacePath } from "./workspace";

export const HISTORY_LIMIT = 12;

export const rows = signal<ExportJobRow[]>([]);
export const loading = signal(false);
export const deletingId = signal<string | null>(null);
// The line for open and delete actions; cleared whenever a view is shown.
export const message = signal<LineText>("");

// A load after a failed export keeps the export's error in the panel's line, which this view
// shows too; every other load clears it. A failed load writes its own text there.
export async function loadHistory(options: { afterExport?: boolean } = {}): Promise<void> {
  if (!isDesktopShell()) return;
  batch(() => {
    loading.value = true;
    if (!options.afterExport) exportPanel.errorLine.value = "";
  });
  try {
    rows.value = await call("list_export_jobs", { importId: null, limit: HISTORY_LIMIT });
  } catch (error) {
    batch(() => {
      rows.value = [];
      exportPanel.errorLine.value = errorText(error);
    });
  } finally {
    loading.value = false;
  }
}

export async function openRow(row: ExportJobRow): Promise<void> {
  const target = (row.openTargetPath ?? "").trim();
  if (!target) {
    message.value = { key: "common.pathUnavailable" };
    return;
  }
  try {
    await call("open_attachment_path", { path: target });
  } catch (error) {
    message.value = userFacingError(error);
  }
}

// The export whose deletion the page is asking about (DeleteExportPrompt), or null.
export const deletePrompt = signal<ExportJobRow | null>(null);

export function askDeleteRow(row: ExportJobRow): void {
  if (!isDeletable(row) || deletingId.value !== null) return;
  deletePrompt.value = row;
}

export function cancelDeleteRow(): void {
  deletePrompt.value = null;
}

// The prompt's answer: the export's folder and its history row go.
export async function deleteRow(row: ExportJobRow): Promise<void> {
  deletePrompt.value = null;
  if (!isDeletable(row) || deletingId.value !== null) return;
  batch(() => {
    deletingId.value = row.exportJobId;
    message.value = "";
  });
  try {
    if (!isDesktopShell()) throw new BridgeError(NOT_IN_DESKTOP_SHELL);
    await call("delete_export_job", { exportJobId: row.exportJobId });
    await loadHistory();
    await readWorkspacePath();
  } catch (error) {
    message.value = userFacingError(error);
  } finally {
    deletingId.value = null;
  }
}

// Open in Finder (also the Help section's Open workspace); a failure goes to `showError`.
export async function openWorkspace(showError: (text: LineText) => void = (text) => (message.value = text)): Promise<void> {
  showError("");
  try {
    await call("open_export_workspace");
    await readWorkspacePath();
  } catch (error) {
    showError(userFacingError(error));
  }
}
