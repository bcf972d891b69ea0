// How the Export history view reads its rows: the scope saved with each job, the date range, the
// format badge, which rows may be deleted, and the workspace label.
import type { ExportJobRow } from "../commands";
import type { TranslateKey } from "../i18n/translate";
import { abbreviateHome, formatCount, formatDateTime24, formatShortDate, shortenTitle, type Locale } from "./format";

// The parts of a job's saved scope the view shows; each only when it has the right type.
export interface HistoryScope {
  conversationTitle?: string;
  dateFromUtcMs?: number;
  dateToUtcMs?: number;
  firstMessageAtUtcMs?: number;
  lastMessageAtUtcMs?: number;
  messageCount?: number;
}

const NUMBER_FIELDS = ["dateFromUtcMs", "dateToUtcMs", "firstMessageAtUtcMs", "lastMessageAtUtcMs", "messageCount"] as const;

// The scope of a row, or null when its text is not a JSON object.
export function readScope(scopeJson: string | null | undefined): HistoryScope | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(scopeJson ?? "");
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return null;
  const source = parsed as Record<string, unknown>;
  const scope: HistoryScope = {};
  if (typeof source.conversationTitle === "string") scope.conversationTitle = source.conversationTitle;
  for (const field of NUMBER_FIELDS) {
    const value = source[field];
    if (typeof value === "number" && Number.isFinite(value)) scope[field] = value;
  }
  return scope;
}

export function conversationTitle(scope: HistoryScope | null, tk: TranslateKey): string {
  return shortenTitle(scope?.conversationTitle, 2, 28, tk("history.conversation.fallback"));
}

// The messages the export holds. The scope's count is the whole conversation's, so it stands in
// only for a completed export of the whole conversation made before exports recorded their own.
export function messageCountText(row: ExportJobRow, scope: HistoryScope | null, locale?: Locale): string {
  if (typeof row.messageCount === "number" && Number.isFinite(row.messageCount)) return formatCount(row.messageCount, locale);
  const whole = scope !== null && scope.dateFromUtcMs === undefined && scope.dateToUtcMs === undefined;
  if (row.status === "completed" && whole && scope.messageCount !== undefined) return formatCount(scope.messageCount, locale);
  return "—";
}

function isLocalMidnight(ms: number): boolean {
  const date = new Date(ms);
  return date.getHours() === 0 && date.getMinutes() === 0 && date.getSeconds() === 0 && date.getMilliseconds() === 0;
}

// A start: the date alone when it falls on local midnight, else the date with 24-hour time.
function startText(ms: number, tk: TranslateKey, locale?: Locale): string {
  const date = new Date(ms);
  if (date.getHours() === 0 && date.getMinutes() === 0) return formatShortDate(ms, tk("common.unknownDate"), locale);
  return formatDateTime24(ms, tk("common.unavailable"), locale);
}

// An exclusive end: local midnight reads as the day before, any other time as the minute before.
function endText(ms: number, tk: TranslateKey, locale?: Locale): string {
  if (isLocalMidnight(ms)) return formatShortDate(ms - 1, tk("common.unknownDate"), locale);
  return formatDateTime24(ms - 60_000, tk("common.unavailable"), locale);
}

export function dateRangeText(scope: HistoryScope | null, tk: TranslateKey, locale?: Locale): string {
  const from = scope?.dateFromUtcMs;
  const to = scope?.dateToUtcMs;
  if (from !== undefined && to !== undefined) return `${startText(from, tk, locale)} – ${endText(to, tk, locale)}`;
  if (from !== undefined) return tk("history.dateRange.from", { value: startText(from, tk, locale) });
  if (to !== undefined) return tk("history.dateRange.through", { value: endText(to, tk, locale) });
  const first = scope?.firstMessageAtUtcMs;
  const last = scope?.lastMessageAtUtcMs;
  if (first !== undefined && last !== undefined) return `${startText(first, tk, locale)} – ${startText(last, tk, locale)}`;
  return tk("history.dateRange.savedScope");
}

// A PDF export whose main file is the printable page, to be saved as PDF by hand.
export function isManualSave(row: ExportJobRow): boolean {
  return row.format === "pdf" && (row.primaryArtifactPath ?? "").toLowerCase().endsWith(".html");
}

export function formatBadge(row: ExportJobRow, tk: TranslateKey): string {
  return isManualSave(row) ? tk("history.format.manualPdf") : row.format.toUpperCase();
}

export type BadgeTone = "html" | "pdf" | "xlsx" | "json" | "other";

// The badge's colour follows the start of its text, whatever the language made of the rest.
export function badgeTone(badge: string): BadgeTone {
  const text = badge.toLowerCase();
  for (const tone of ["html", "pdf", "xlsx", "json"] as const) {
    if (text.startsWith(tone)) return tone;
  }
  return "other";
}

// Running and queued exports are still writing into their folder: they are never deleted.
export function isDeletable(row: ExportJobRow): boolean {
  return Boolean(row.openTargetPath) && row.status !== "running" && row.status !== "queued";
}

// What a row without anything to open shows in place of its buttons.
export function statusText(row: ExportJobRow, tk: TranslateKey): string {
  if (row.status === "failed") return tk("history.status.failed");
  if (row.status === "running") return tk("history.status.running");
  if (row.status === "queued") return tk("history.status.queued");
  return tk("history.status.deleted");
}

// A ZIP is packed beside the export folder and is its primary file; deleting the export keeps it.
export function madeZip(row: ExportJobRow): boolean {
  return (row.primaryArtifactPath ?? "").toLowerCase().endsWith(".zip");
}

// The confirmation before a deletion, saying what goes and, for an export with a ZIP, what stays.
export function deleteQuestion(row: ExportJobRow, params: { format: string; title: string; date: string }, tk: TranslateKey): string {
  if (madeZip(row)) {
    return tk("history.deleteQuestion.zipStays", params);
  }
  return tk("history.deleteQuestion", params);
}

// When the export was made, to the minute: two exports of one day stay apart.
export function exportedText(row: ExportJobRow, tk: TranslateKey, locale?: Locale): string {
  return formatDateTime24(row.finishedAtMs ?? row.createdAtMs, tk("common.unknownDate"), locale);
}

export interface WorkspaceSources {
  pendingProtectedFolder: string | null;
  workspacePath: string;
  outputRootPreference: string;
  lastResultOutputDir: string | null | undefined;
  firstRowOutputDir: string | null | undefined;
}

// Where exports go, as the views show it: the first folder known, home-abbreviated.
export function workspaceLabel(sources: WorkspaceSources, tk: TranslateKey): string {
  const candidates = [
    sources.pendingProtectedFolder,
    sources.workspacePath,
    sources.outputRootPreference,
    sources.lastResultOutputDir,
    sources.firstRowOutputDir,
  ];
  const found = candidates.find((candidate) => typeof candidate === "string" && candidate.trim() !== "");
  return found ? abbreviateHome(found) : tk("settings.general.storage.appDataExports");
}
