// The rules of the Backups view that need no page: which backups are still to import, which
// imports belong to them, the getting-started state, duplicate devices and scan locations.
import type { BackupProbeRow, LatestImportRow, ReadyImportRow } from "../commands";

// Roots compare by this key: trimmed, without trailing slashes or backslashes, lower-cased.
export function rootKey(path: string): string {
  return path.trim().replace(/[/\\]+$/, "").toLowerCase();
}

export function backupKey(row: { backupPath: string; backupCreatedAtMs: number | null }): string {
  return `${row.backupPath}::${row.backupCreatedAtMs ?? "unknown"}`;
}

export function importBelongsToRow(
  item: { backupPath: string; backupCreatedAtMs: number | null },
  row: { backupPath: string; backupCreatedAtMs: number | null },
): boolean {
  return item.backupPath === row.backupPath && (item.backupCreatedAtMs ?? null) === (row.backupCreatedAtMs ?? null);
}

// A connected-iPhone import keeps its own small snapshot as its source, in the application-data
// folder's managed-backups/<import id>: it has a source even when no scanned backup matches it.
export function keepsOwnSnapshot(item: { importId: string; backupPath: string }): boolean {
  const parts = item.backupPath.split(/[/\\]+/).filter((part) => part !== "");
  return parts.length >= 2 && parts[parts.length - 1] === item.importId && parts[parts.length - 2] === "managed-backups";
}

export function latestImportOf(
  row: BackupProbeRow,
  localRecords: ReadonlyMap<string, LatestImportRow>,
  imports: readonly ReadyImportRow[],
): LatestImportRow | null {
  const local = localRecords.get(backupKey(row));
  if (local) return local;
  const own = row.latestImport;
  if (!own) return null;
  const known = imports.some((item) => item.importId === own.importId || importBelongsToRow(item, own));
  return known ? own : null;
}

export function notYetImported(
  rows: readonly BackupProbeRow[],
  localRecords: ReadonlyMap<string, LatestImportRow>,
  imports: readonly ReadyImportRow[],
): BackupProbeRow[] {
  return rows.filter(
    (row) => !imports.some((item) => importBelongsToRow(item, row)) && latestImportOf(row, localRecords, imports) === null,
  );
}

export function accessBlocked(blockedRoots: readonly string[], defaultRoots: readonly string[]): boolean {
  const defaults = new Set(defaultRoots.map(rootKey));
  return blockedRoots.some((root) => defaults.has(rootKey(root)));
}

// The roots a scan sends: the default roots that no custom root repeats, then the custom roots.
export function scanRoots(defaultRoots: readonly string[], customRoots: readonly string[]): string[] {
  const custom = new Set(customRoots.map(rootKey));
  return [...defaultRoots.filter((root) => !custom.has(rootKey(root))), ...customRoots];
}

export type GettingStartedState =
  | "ready_to_import"
  | "encrypted_backup_found"
  | "access_blocked"
  | "backup_needs_attention"
  | "no_backups_found";

// A backup that cannot be imported as it stands, whatever the reason its row gives: one to look at.
function needsAttention(row: BackupProbeRow): boolean {
  return row.status === "needs_attention" || row.status === "not_supported";
}

export function gettingStartedState(pending: readonly BackupProbeRow[], blocked: boolean): GettingStartedState {
  if (pending.some((row) => row.status === "ready")) return "ready_to_import";
  if (pending.some((row) => row.status === "encrypted")) return "encrypted_backup_found";
  if (blocked) return "access_blocked";
  if (pending.some(needsAttention)) return "backup_needs_attention";
  return "no_backups_found";
}

export function countByState(pending: readonly BackupProbeRow[], state: GettingStartedState): number {
  if (state === "ready_to_import") return pending.filter((row) => row.status === "ready").length;
  if (state === "encrypted_backup_found") return pending.filter((row) => row.status === "encrypted").length;
  return pending.filter(needsAttention).length;
}

function trimmedLower(value: string | null | undefined): string {
  return (value ?? "").trim().toLowerCase();
}

// Earlier imports of the same device (by fingerprint, else by backup id), without the imports of
// this very backup, newest first.
export function sameDeviceImports(row: BackupProbeRow, imports: readonly ReadyImportRow[]): ReadyImportRow[] {
  const fingerprint = trimmedLower(row.sourceDeviceFingerprint);
  const backupId = (row.backupId ?? "").trim();
  const sameDevice = imports.filter((item) => {
    const theirs = trimmedLower(item.sourceDeviceFingerprint);
    if (fingerprint && theirs) return theirs === fingerprint;
    const theirId = (item.backupId ?? "").trim();
    return backupId !== "" && theirId !== "" && theirId === backupId;
  });
  const sameBackup = (item: ReadyImportRow) => {
    const theirId = (item.backupId ?? "").trim();
    const sameSource = (backupId !== "" && theirId !== "" && theirId === backupId) || item.backupPath === row.backupPath;
    if (!sameSource) return false;
    if (item.backupCreatedAtMs !== null || row.backupCreatedAtMs !== null) {
      return item.backupCreatedAtMs === row.backupCreatedAtMs;
    }
    return true;
  };
  const when = (item: ReadyImportRow) => item.backupCreatedAtMs ?? item.importedAtMs;
  return sameDevice.filter((item) => !sameBackup(item)).sort((a, b) => when(b) - when(a));
}

export type AddRootDecision = { kind: "ignore" } | { kind: "defaultRoot" } | { kind: "add"; path: string };

// Adding a scan location: blank or already listed does nothing; a default root is refused.
export function decideAddRoot(text: string, customRoots: readonly string[], defaultRoots: readonly string[]): AddRootDecision {
  const path = text.trim();
  if (!path) return { kind: "ignore" };
  const key = rootKey(path);
  if (customRoots.some((root) => rootKey(root) === key)) return { kind: "ignore" };
  if (defaultRoots.some((root) => rootKey(root) === key)) return { kind: "defaultRoot" };
  return { kind: "add", path };
}

export interface ImportOptions {
  retainMedia: boolean;
  includeVideoAudio: boolean;
}

export function mergeImportOptions(current: ImportOptions, change: Partial<ImportOptions>): ImportOptions {
  const next = { ...current, ...change };
  if (!next.retainMedia) next.includeVideoAudio = false;
  return next;
}

// The arguments of one import; the password only for an encrypted backup, trimmed.
export function ingestArguments(
  row: BackupProbeRow,
  typedPassword: string,
  options: ImportOptions,
  replaceExistingImports: boolean,
) {
  const password = typedPassword.trim();
  return {
    backupPath: row.backupPath,
    backupId: row.backupId,
    password: row.status === "encrypted" && password ? password : null,
    retainMedia: options.retainMedia,
    includeVideoAttachments: options.retainMedia && options.includeVideoAudio,
    replaceExistingImports,
  };
}

// Whether the row's backup can be imported at all: one Corvane cannot read, or one that needs
// attention first, offers no import.
export function offersImport(row: BackupProbeRow): boolean {
  return row.status === "ready" || row.status === "encrypted";
}

export function canImport(row: BackupProbeRow, latest: LatestImportRow | null): boolean {
  return offersImport(row) && latest === null;
}

// Where an import came from: a folder or a backup made here over USB (kept as a device snapshot),
// and whether that backup was encrypted.
export function importSourceKey(item: Pick<ReadyImportRow, "deviceSnapshot" | "backupPath" | "encrypted">): string {
  const usb = item.deviceSnapshot || /[\\/]managed-backups[\\/]/.test(item.backupPath);
  if (usb) return item.encrypted ? "review.import.source.usbEncrypted" : "review.import.source.usb";
  return item.encrypted ? "review.import.source.folderEncrypted" : "review.import.source.folder";
}
