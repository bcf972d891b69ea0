// The Backups view's state and actions: scanning, scan locations, importing and deleting imports.
import { batch, computed, signal } from "@preact/signals";
import {
  call,
  type BackupProbeRow,
  type IngestProgressRow,
  type LatestImportRow,
  type ReadyImportRow,
} from "../commands";
import { isDesktopShell, NOT_IN_DESKTOP_SHELL } from "../bridge";
import { openDialog } from "../facilities";
import { FINDER_BACKUP_HELP_URL } from "../product";
import {
  accessBlocked,
  backupKey,
  canImport,
  decideAddRoot,
  gettingStartedState,
  ingestArguments,
  latestImportOf,
  mergeImportOptions,
  notYetImported,
  sameDeviceImports,
  scanRoots,
  type ImportOptions,
} from "../logic/backups";
import { userFacingError } from "../logic/errors";
import type { LineText } from "../i18n/translate";
import { imports, localLatestImports } from "./library";
import { tk } from "./i18n";
import { loadImports, openImportInReview } from "./review";

export type ScanStatus = "idle" | "loading" | "ready" | "error";
export type IntakeSubView = "all" | "scan";

export const subView = signal<IntakeSubView>("all");
export const rows = signal<BackupProbeRow[]>([]);
export const warnings = signal<string[]>([]);
export const blockedRoots = signal<string[]>([]);
export const scanStatus = signal<ScanStatus>("idle");
export const defaultRoots = signal<string[]>([]);
export const infoLine = signal<LineText>("");
export const errorLine = signal<LineText>("");
export const accessLine = signal<LineText>("");
export const addPathText = signal("");

export const passwords = signal<Readonly<Record<string, string>>>({});
export const rowErrors = signal<Readonly<Record<string, LineText>>>({});
export const progressByBackup = signal<Readonly<Record<string, IngestProgressRow>>>({});
export const optionsByBackup = signal<Readonly<Record<string, ImportOptions>>>({});
// Backups whose import finished since the page started; late progress events for them are ignored.
const finishedBackups = new Set<string>();

export const importingPath = signal<string | null>(null);
export const expandedBackup = signal<string | null>(null);
export const expandedImport = signal<string | null>(null);
export const deletingImport = signal<string | null>(null);
export const duplicatePrompt = signal<{ backupPath: string; existing: ReadyImportRow[] } | null>(null);

// Set by the shell: the preferences the view reads and changes, and how it shows other views.
export interface IntakeHost {
  customRoots(): string[];
  setCustomRoots(roots: string[]): void;
  retainMediaDefault(): boolean;
  showIntakeAll(): void;
  showReview(): void;
}

let host: IntakeHost = {
  customRoots: () => [],
  setCustomRoots: () => {},
  retainMediaDefault: () => true,
  showIntakeAll: () => {},
  showReview: () => {},
};

export function connectIntake(next: IntakeHost): void {
  host = next;
}

function setEntry<T>(map: { value: Readonly<Record<string, T>> }, key: string, value: T | undefined): void {
  const next = { ...map.value };
  if (value === undefined) delete next[key];
  else next[key] = value;
  map.value = next;
}

export const isBlocked = computed(() => accessBlocked(blockedRoots.value, defaultRoots.value));
export const pendingBackups = computed(() => notYetImported(rows.value, localLatestImports.value, imports.value));
export const startState = computed(() => gettingStartedState(pendingBackups.value, isBlocked.value));

export function latestImportFor(row: BackupProbeRow): LatestImportRow | null {
  return latestImportOf(row, localLatestImports.value, imports.value);
}

export function importOptionsFor(backupPath: string): ImportOptions {
  return optionsByBackup.value[backupPath] ?? { retainMedia: host.retainMediaDefault(), includeVideoAudio: false };
}

export function changeImportOptions(backupPath: string, change: Partial<ImportOptions>): void {
  setEntry(optionsByBackup, backupPath, mergeImportOptions(importOptionsFor(backupPath), change));
}

export function setPassword(backupPath: string, text: string): void {
  setEntry(passwords, backupPath, text);
}

// An `ingest-progress` event.
export function receiveIngestProgress(progress: IngestProgressRow): void {
  if (!progress || typeof progress.backupPath !== "string") return;
  if (finishedBackups.has(progress.backupPath)) return;
  setEntry(progressByBackup, progress.backupPath, progress);
}

export async function scan(): Promise<void> {
  batch(() => {
    scanStatus.value = "loading";
    errorLine.value = "";
    warnings.value = [];
    infoLine.value = "";
    accessLine.value = "";
    blockedRoots.value = [];
  });
  if (!isDesktopShell()) {
    batch(() => {
      scanStatus.value = "error";
      errorLine.value = NOT_IN_DESKTOP_SHELL;
    });
    return;
  }
  try {
    const answer = await call("list_backup_probes", { scanRoots: scanRoots(defaultRoots.value, host.customRoots()) });
    batch(() => {
      const stillImporting = importingPath.value;
      const kept: Record<string, IngestProgressRow> = {};
      for (const [path, progress] of Object.entries(progressByBackup.value)) {
        if (progress.stage === "completed") continue;
        const row = answer.rows.find((candidate) => candidate.backupPath === path);
        if ((row && !row.latestImport) || (!row && path === stillImporting)) kept[path] = progress;
      }
      progressByBackup.value = kept;
      rows.value = answer.rows;
      warnings.value = answer.warnings;
      blockedRoots.value = answer.blockedRoots;
      if (expandedBackup.value && !answer.rows.some((row) => row.backupPath === expandedBackup.value)) {
        expandedBackup.value = null;
      }
      if (host.customRoots().length === 0 && answer.rows.length === 0 && answer.blockedRoots.length > 0) {
        warnings.value = [];
        infoLine.value = "";
      }
      scanStatus.value = "ready";
    });
  } catch (error) {
    batch(() => {
      scanStatus.value = "error";
      errorLine.value = userFacingError(error);
      warnings.value = [];
      infoLine.value = "";
      blockedRoots.value = [];
      accessLine.value = "";
      rows.value = [];
    });
  }
}

// Start-up: the default roots, then a scan.
export async function readDefaultRootsAndScan(): Promise<void> {
  if (!isDesktopShell()) {
    batch(() => {
      scanStatus.value = "error";
      errorLine.value = NOT_IN_DESKTOP_SHELL;
    });
    return;
  }
  try {
    defaultRoots.value = await call("default_backup_roots");
  } catch (error) {
    batch(() => {
      scanStatus.value = "error";
      errorLine.value = userFacingError(error);
      defaultRoots.value = [];
      rows.value = [];
    });
    return;
  }
  await scan();
}

export function toggleBackup(backupPath: string): void {
  if (importingPath.value) return;
  expandedBackup.value = expandedBackup.value === backupPath ? null : backupPath;
}

export function toggleImport(importId: string): void {
  expandedImport.value = expandedImport.value === importId ? null : importId;
}

export function startImport(row: BackupProbeRow): void {
  if (importingPath.value || !canImport(row, latestImportFor(row))) return;
  const existing = sameDeviceImports(row, imports.value);
  if (existing.length > 0) {
    duplicatePrompt.value = { backupPath: row.backupPath, existing };
    return;
  }
  void runImport(row, false);
}

export function answerDuplicatePrompt(choice: "cancel" | "keepBoth" | "replace"): void {
  const prompt = duplicatePrompt.value;
  duplicatePrompt.value = null;
  if (!prompt || choice === "cancel") return;
  const row = rows.value.find((candidate) => candidate.backupPath === prompt.backupPath);
  if (row) void runImport(row, choice === "replace");
}

export async function runImport(row: BackupProbeRow, replace: boolean): Promise<void> {
  const path = row.backupPath;
  host.showIntakeAll();
  finishedBackups.delete(path);
  batch(() => {
    expandedBackup.value = path;
    importingPath.value = path;
    setEntry(rowErrors, path, undefined);
    // Shown until the core's first progress event, in the page's language.
    setEntry(progressByBackup, path, {
      backupPath: path,
      stage: "starting",
      label: tk("intake.importing.seed.label"),
      progress: 0.02,
      detail: tk("intake.importing.seed.detail"),
    });
  });
  if (!isDesktopShell()) {
    batch(() => {
      setEntry(rowErrors, path, NOT_IN_DESKTOP_SHELL);
      setEntry(progressByBackup, path, undefined);
      importingPath.value = null;
    });
    return;
  }
  try {
    const args = ingestArguments(row, passwords.value[path] ?? "", importOptionsFor(path), replace);
    const summary = await call("ingest_backup_to_store", args);
    const record: LatestImportRow = {
      importId: summary.importId,
      backupPath: row.backupPath,
      backupCreatedAtMs: row.backupCreatedAtMs,
      sourceSmsDbPath: summary.sourceSmsDbPath,
      sourceSmsDbSizeBytes: summary.sourceSmsDbSizeBytes,
      sourceSchemaVariant: summary.sourceSchemaVariant,
      messageCount: summary.messageCount,
      chatCount: summary.chatCount,
      handleCount: summary.handleCount,
      chatlessMessageCount: summary.chatlessMessageCount,
      importedAtMs: summary.importedAtMs,
    };
    finishedBackups.add(path);
    batch(() => {
      localLatestImports.value = new Map(localLatestImports.value).set(backupKey(row), record);
      rows.value = rows.value.map((candidate) =>
        candidate.backupPath === path ? { ...candidate, latestImport: record } : candidate,
      );
      setEntry(progressByBackup, path, undefined);
      if (row.status === "encrypted") setEntry(passwords, path, undefined);
      importingPath.value = null;
    });
    const scanning = scan();
    await openImportInReview(summary.importId, host.showReview);
    await scanning;
  } catch (error) {
    batch(() => {
      setEntry(rowErrors, path, userFacingError(error));
      setEntry(progressByBackup, path, undefined);
    });
  } finally {
    importingPath.value = null;
  }
}

// The import whose deletion the page is asking about (DeleteImportPrompt), or null.
export const deletePrompt = signal<ReadyImportRow | null>(null);

export function askDeleteImport(item: ReadyImportRow): void {
  if (deletingImport.value !== null) return;
  deletePrompt.value = item;
}

export function cancelDeleteImport(): void {
  deletePrompt.value = null;
}

// The answer to the prompt: the import goes with the library's copy of its messages and its kept
// files; its exports stay. A backup Corvane made from a device for it goes only when
// `deleteDeviceSnapshot` (the prompt's box) says so.
export async function deleteImport(item: ReadyImportRow, options: { deleteDeviceSnapshot: boolean }): Promise<void> {
  deletePrompt.value = null;
  batch(() => {
    deletingImport.value = item.importId;
    errorLine.value = "";
  });
  try {
    if (!isDesktopShell()) throw new Error(NOT_IN_DESKTOP_SHELL);
    await call("delete_indexed_import", {
      importId: item.importId,
      deleteDeviceSnapshot: item.deviceSnapshot && options.deleteDeviceSnapshot,
    });
    await scan();
    await loadImports(false);
  } catch (error) {
    errorLine.value = userFacingError(error);
  } finally {
    deletingImport.value = null;
  }
}

export async function openFullDiskAccess(): Promise<void> {
  try {
    await call("open_full_disk_access_settings");
    accessLine.value = "";
  } catch (error) {
    accessLine.value = userFacingError(error);
  }
}

export async function openFinderHelp(): Promise<void> {
  try {
    await call("open_external_url", { url: FINDER_BACKUP_HELP_URL });
  } catch (error) {
    accessLine.value = userFacingError(error);
  }
}

// The core writes "~/..." out in full and refuses what a scan could not look into (not a full path,
// no such folder, not a folder); a refused path stays in the field to be mended.
export async function addRoot(text: string): Promise<void> {
  if (!text.trim()) return;
  let checked: string;
  try {
    checked = await call("check_scan_location", { path: text });
  } catch (error) {
    errorLine.value = userFacingError(error);
    return;
  }
  errorLine.value = "";
  const decision = decideAddRoot(checked, host.customRoots(), defaultRoots.value);
  addPathText.value = "";
  if (decision.kind === "ignore") return;
  if (decision.kind === "defaultRoot") {
    infoLine.value = { key: "intake.chooseFolder.parentFolderNote" };
    return;
  }
  infoLine.value = "";
  host.setCustomRoots([...host.customRoots(), decision.path]);
  void scan();
}

export async function browseForRoot(): Promise<void> {
  if (!isDesktopShell()) {
    batch(() => {
      scanStatus.value = "error";
      errorLine.value = NOT_IN_DESKTOP_SHELL;
    });
    return;
  }
  try {
    const chosen = await openDialog({
      directory: true,
      multiple: false,
      recursive: true,
      title: tk("intake.chooseFolder.dialogTitle"),
    });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (path) await addRoot(path);
  } catch (error) {
    errorLine.value = userFacingError(error);
  }
}

export function removeRoot(root: string): void {
  const remaining = host.customRoots().filter((candidate) => candidate !== root);
  if (remaining.length === 0) infoLine.value = "";
  host.setCustomRoots(remaining);
  void scan();
}
