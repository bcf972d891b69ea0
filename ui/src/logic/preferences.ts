// The interface's copy of the nine preferences: how a stored row is read, how it is written back,
// and the time-zone rules around the default report zone.
import type { AppPreferencesRow } from "../commands";

export type ExportFormat = "pdf" | "html" | "json" | "xlsx";
export type ImageSize = "small" | "medium" | "large";

export interface UiPreferences {
  defaultExportFormat: ExportFormat;
  defaultExportImageSize: ImageSize;
  defaultExportIncludeMedia: boolean;
  defaultExportTimeZone: string;
  defaultExportTimeZoneFollowsSystem: boolean;
  retainMediaOnImport: boolean;
  exportOutputRoot: string;
  customScanRoots: string[];
}

export function defaultPreferences(systemZone: string): UiPreferences {
  return {
    defaultExportFormat: "pdf",
    defaultExportImageSize: "medium",
    defaultExportIncludeMedia: true,
    defaultExportTimeZone: systemZone,
    defaultExportTimeZoneFollowsSystem: true,
    retainMediaOnImport: true,
    exportOutputRoot: "",
    customScanRoots: [],
  };
}

// A zone name is valid when the date formatter accepts it; answered in the formatter's own form.
export function canonicalZone(name: string | null | undefined): string | null {
  const text = (name ?? "").trim();
  if (!text) return null;
  try {
    return new Intl.DateTimeFormat("en-US", { timeZone: text }).resolvedOptions().timeZone;
  } catch {
    return null;
  }
}

export function validatedZone(name: string | null | undefined, systemZone: string): string {
  return canonicalZone(name) ?? systemZone;
}

export function systemTimeZone(): string {
  const zone = (Intl.DateTimeFormat().resolvedOptions().timeZone ?? "").trim();
  return zone || "UTC";
}

// A stored row in the interface's terms. A stored "not following" whose zone is UTC, read on a
// machine in another zone, is taken as following: that pair is what an unset zone once saved.
export function readPreferences(row: Partial<AppPreferencesRow>, systemZone: string): UiPreferences {
  const format = row.defaultExportFormat;
  const size = row.defaultExportImageSize;
  const storedZone = validatedZone(row.defaultExportTimeZone, systemZone);
  let follows = typeof row.defaultExportTimeZoneFollowsSystem === "boolean" ? row.defaultExportTimeZoneFollowsSystem : true;
  if (!follows && storedZone === "UTC" && systemZone !== "UTC") follows = true;
  return {
    defaultExportFormat: format === "html" || format === "json" || format === "xlsx" ? format : "pdf",
    defaultExportImageSize: size === "small" || size === "large" ? size : "medium",
    defaultExportIncludeMedia: row.defaultExportIncludeMedia ?? true,
    defaultExportTimeZone: follows ? systemZone : storedZone,
    defaultExportTimeZoneFollowsSystem: follows,
    retainMediaOnImport: row.retainMediaOnImport ?? true,
    exportOutputRoot: (row.exportOutputRoot ?? "").trim(),
    customScanRoots: Array.isArray(row.customScanRoots) ? [...row.customScanRoots] : [],
  };
}

export function preferencesRow(preferences: UiPreferences, systemZone: string, language: string): AppPreferencesRow {
  const outputRoot = preferences.exportOutputRoot.trim();
  return {
    defaultExportFormat: preferences.defaultExportFormat,
    defaultExportImageSize: preferences.defaultExportImageSize,
    defaultExportIncludeMedia: preferences.defaultExportIncludeMedia,
    defaultExportTimeZone: preferences.defaultExportTimeZoneFollowsSystem ? systemZone : preferences.defaultExportTimeZone,
    defaultExportTimeZoneFollowsSystem: preferences.defaultExportTimeZoneFollowsSystem,
    appLanguage: language,
    retainMediaOnImport: preferences.retainMediaOnImport,
    exportOutputRoot: outputRoot === "" ? null : outputRoot,
    customScanRoots: [...preferences.customScanRoots],
  };
}

// The default report zone chosen in Settings: choosing the system's own zone follows it again.
export function chooseDefaultZone(
  zone: string,
  systemZone: string,
): Pick<UiPreferences, "defaultExportTimeZone" | "defaultExportTimeZoneFollowsSystem"> {
  return { defaultExportTimeZone: zone, defaultExportTimeZoneFollowsSystem: zone === systemZone };
}

export interface ZoneState {
  systemZone: string;
  defaultZone: string;
  follows: boolean;
  panelZone: string;
}

// The system zone read again: the default report zone moves with it while following or while it
// still equalled the old system zone; the export panel's zone moves when it was the old system
// zone or UTC.
export function applySystemZone(state: ZoneState, readZone: string | null | undefined): ZoneState {
  const next = validatedZone(readZone, state.systemZone);
  if (next === state.systemZone) return state;
  const old = state.systemZone;
  return {
    systemZone: next,
    follows: state.follows,
    defaultZone: state.follows || state.defaultZone === old ? next : state.defaultZone,
    panelZone: state.panelZone === old || state.panelZone === "UTC" ? next : state.panelZone,
  };
}

const FALLBACK_ZONES = [
  "UTC",
  "Europe/Warsaw",
  "Europe/London",
  "Europe/Paris",
  "Europe/Berlin",
  "Europe/Amsterdam",
  "Europe/Madrid",
  "America/New_York",
  "America/Chicago",
  "America/Denver",
  "America/Los_Angeles",
  "Asia/Tokyo",
  "Asia/Singapore",
  "Australia/Sydney",
];

// The zones the report-zone selectors offer: the page's own list when it has one, and always UTC,
// which a report is often asked for and which some lists (Chromium's) leave out.
export function zoneList(systemZone: string, supported: (() => string[]) | undefined): string[] {
  let zones: string[] | null = null;
  try {
    zones = supported ? supported() : null;
  } catch {
    zones = null;
  }
  const source = zones && zones.length > 0 ? zones : [FALLBACK_ZONES[0]!, systemZone, ...FALLBACK_ZONES.slice(1)];
  return [...new Set([...source, "UTC"].filter((zone) => zone.trim() !== ""))].sort((a, b) => a.localeCompare(b));
}
