// The page's shell state: the current view, the preferences with their automatic saving, the
// language and time zones, and the start-up sequence.
import { batch, computed, effect, signal } from "@preact/signals";
import { errorText, isDesktopShell, listen, type Unlisten } from "../bridge";
import {
  call,
  type DeviceBackupProgressRow,
  type ExportProgressRow,
  type IngestProgressRow,
} from "../commands";
import { deviceBackupAvailable, osLocale, osPlatform } from "../facilities";
import { normalizeLocale, resolveLanguage, type Language } from "../i18n/languages";
import {
  applySystemZone,
  defaultPreferences,
  preferencesRow,
  readPreferences,
  systemTimeZone,
  type UiPreferences,
} from "../logic/preferences";
import { workspaceLabel } from "../logic/history";
import * as exportPanel from "./exportPanel";
import * as history from "./history";
import * as intake from "./intake";
import { language, pageBrowserLanguage, tk } from "./i18n";
import { deviceBackupSupported, imports, platform } from "./library";
import * as review from "./review";
import { checkForUpdates, readUpdateConfiguration, updateConfiguration } from "./updates";
import { readWorkspacePath, workspacePath } from "./workspace";

export { workspacePath } from "./workspace";

export type View = "Intake" | "Review" | "Exports" | "Settings";
export type SettingsSection = "general" | "help" | "privacy" | "about";

export const currentView = signal<View>("Intake");
export const settingsSection = signal<SettingsSection>("general");
export const systemZone = signal(systemTimeZone());
export const preferences = signal<UiPreferences>(defaultPreferences(systemZone.value));
export const preferencesLoaded = signal(false);
export const firstLoad = signal(true);
export const deviceBackupProgress = signal<DeviceBackupProgressRow | null>(null);

// The whole-screen import progress hides the title-bar buttons.
export const importScreenShown = computed(
  () =>
    currentView.value === "Intake" &&
    intake.importingPath.value !== null &&
    intake.progressByBackup.value[intake.importingPath.value] !== undefined,
);

export function updatePreferences(change: Partial<UiPreferences>): void {
  preferences.value = { ...preferences.value, ...change };
}

intake.connectIntake({
  customRoots: () => preferences.value.customScanRoots,
  setCustomRoots: (roots) => updatePreferences({ customScanRoots: roots }),
  retainMediaDefault: () => preferences.value.retainMediaOnImport,
  showIntakeAll: () => {
    showView("Intake");
    intake.subView.value = "all";
  },
  showReview: () => showView("Review"),
});

exportPanel.connectExportPanel({
  preferences: () => preferences.value,
  preferencesSettled,
  preferencesSaveError: () => preferencesSaveError.value,
  setOutputRoot: (path) => updatePreferences({ exportOutputRoot: path }),
  workspacePath: () => workspacePath.value,
  setWorkspacePath: (path) => (workspacePath.value = path),
  reloadHistory: () => history.loadHistory({ afterExport: true }),
  setHistoryMessage: (text) => (history.message.value = text),
});

// Where exports go, as Export history and Settings show it.
export const exportWorkspaceLabel = computed(() =>
  workspaceLabel(
    {
      pendingProtectedFolder: exportPanel.pendingProtectedFolder.value,
      workspacePath: workspacePath.value,
      outputRootPreference: preferences.value.exportOutputRoot,
      lastResultOutputDir: exportPanel.result.value?.outputDir,
      firstRowOutputDir: history.rows.value[0]?.outputDir,
    },
    tk,
  ),
);

export function showView(view: View): void {
  batch(() => {
    currentView.value = view;
    history.message.value = "";
    if (view !== "Review") {
      exportPanel.closeForView(view);
      review.messageSearchShown.value = false;
    }
  });
  if (!isDesktopShell()) return;
  if (view === "Review") void review.loadImports(true);
  if (view === "Exports") void review.loadImports(true).then(() => history.loadHistory());
}

export function showSettings(section: SettingsSection): void {
  settingsSection.value = section;
  showView("Settings");
}

// The Conversations button: Conversations when imports exist, else Backups.
export function showConversations(): void {
  review.exportPanelOpen.value = false;
  showView(imports.value.length > 0 ? "Review" : "Intake");
}

export function setLanguage(next: Language): void {
  language.value = next;
}

function recordSupportEvent(category: string, event: string, level: string, data: unknown): void {
  if (!isDesktopShell()) return;
  call("record_support_event", { category, event, level, data }).catch(() => {});
}

export function rereadSystemZone(): void {
  const before = {
    systemZone: systemZone.value,
    defaultZone: preferences.value.defaultExportTimeZone,
    follows: preferences.value.defaultExportTimeZoneFollowsSystem,
    panelZone: exportPanel.choices.value.timeZone,
  };
  const after = applySystemZone(before, systemTimeZone());
  if (after === before) return;
  batch(() => {
    systemZone.value = after.systemZone;
    exportPanel.setChoice("timeZone", after.panelZone);
    updatePreferences({ defaultExportTimeZone: after.defaultZone });
  });
}

async function systemLanguage(): Promise<Language> {
  try {
    const fromOs = normalizeLocale(await osLocale());
    if (fromOs) return fromOs;
  } catch {
    // The browser's language stands in.
  }
  return pageBrowserLanguage();
}

export async function readPreferencesFromCore(): Promise<void> {
  if (!isDesktopShell()) {
    batch(() => {
      workspacePath.value = "";
      preferencesLoaded.value = true;
      exportPanel.resetFromPreferences();
    });
    return;
  }
  try {
    const row = await call("get_app_preferences");
    rereadSystemZone();
    const read = readPreferences(row, systemZone.value);
    const chosen = resolveLanguage(row.appLanguage, await systemLanguage());
    batch(() => {
      preferences.value = read;
      language.value = chosen;
    });
  } catch {
    // The defaults stay.
  }
  batch(() => {
    preferencesLoaded.value = true;
    exportPanel.resetFromPreferences();
  });
  await readWorkspacePath();
}

// Once loaded, every change of a held value (and the loading itself) saves all nine. A refused save
// (an output folder that is not a full path) leaves its text here until a save goes through.
export const preferencesSaveError = signal("");
let saving: Promise<void> | null = null;
let saveAgain = false;
function savePreferences(): Promise<void> {
  if (saving) {
    saveAgain = true;
    return saving;
  }
  saving = (async () => {
    try {
      do {
        saveAgain = false;
        const row = preferencesRow(preferences.peek(), systemZone.peek(), language.peek());
        try {
          const stored = await call("save_app_preferences", { preferences: row });
          preferencesSaveError.value = "";
          // The core writes a folder typed from the home folder ("~/Exports") out in full; the
          // field shows it so, unless the user has typed on meanwhile.
          const sent = row.exportOutputRoot ?? "";
          const kept = stored.exportOutputRoot ?? "";
          if (kept !== sent && preferences.peek().exportOutputRoot.trim() === sent) {
            updatePreferences({ exportOutputRoot: kept });
          }
        } catch (error) {
          preferencesSaveError.value = errorText(error);
        }
        await readWorkspacePath();
      } while (saveAgain);
    } finally {
      saving = null;
    }
  })();
  return saving;
}

// The saves asked for so far, while one is still to answer.
export function preferencesSettled(): Promise<void> | null {
  return saving;
}

effect(() => {
  // Read every value the saved row depends on, so each change schedules a save.
  preferencesRow(preferences.value, systemZone.value, language.value);
  if (!preferencesLoaded.value || !isDesktopShell()) return;
  void savePreferences();
});

function handleMenuAction(section: unknown): void {
  if (section === "general" || section === "help" || section === "privacy" || section === "about") {
    showSettings(section);
  } else if (section === "storage") {
    showSettings("general");
  }
}

function describeReason(reason: unknown): unknown {
  if (reason instanceof Error) return { message: reason.message, stack: reason.stack ?? null };
  return String(reason);
}

// Mounts the page's behaviour; answers the function that takes it down again.
export function startPage(): () => void {
  const unlisteners: Array<Promise<Unlisten>> = [];
  const removers: Array<() => void> = [];
  const inShell = isDesktopShell();

  if (inShell) {
    recordSupportEvent("app", "frontend.mounted", "info", { language: pageBrowserLanguage(), timeZone: systemZone.value });
    const onError = (event: ErrorEvent) =>
      recordSupportEvent("error", "frontend.error", "error", {
        message: event.message,
        source: event.filename,
        line: event.lineno,
        column: event.colno,
        stack: event.error instanceof Error ? (event.error.stack ?? null) : null,
      });
    const onRejection = (event: PromiseRejectionEvent) =>
      recordSupportEvent("error", "frontend.unhandled_rejection", "error", { reason: describeReason(event.reason) });
    window.addEventListener("error", onError);
    window.addEventListener("unhandledrejection", onRejection);
    removers.push(() => window.removeEventListener("error", onError));
    removers.push(() => window.removeEventListener("unhandledrejection", onRejection));
    unlisteners.push(listen<IngestProgressRow>("ingest-progress", intake.receiveIngestProgress));
    unlisteners.push(listen<DeviceBackupProgressRow>("device-backup-progress", (row) => (deviceBackupProgress.value = row)));
    unlisteners.push(listen<ExportProgressRow>("export-progress", (row) => (exportPanel.exportProgress.value = row)));
    unlisteners.push(listen<boolean>("window-focus", (focused) => focused && rereadSystemZone()));
    unlisteners.push(listen<unknown>("app-menu-action", handleMenuAction));
    void osPlatform()
      .then((name) => (platform.value = name))
      .catch(() => {});
    void deviceBackupAvailable()
      .then((available) => (deviceBackupSupported.value = available))
      .catch(() => {});
  }

  const onFocus = () => rereadSystemZone();
  const onVisibility = () => {
    if (document.visibilityState === "visible") rereadSystemZone();
  };
  const noContextMenu = (event: Event) => event.preventDefault();
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVisibility);
  document.addEventListener("contextmenu", noContextMenu);
  removers.push(() => window.removeEventListener("focus", onFocus));
  removers.push(() => document.removeEventListener("visibilitychange", onVisibility));
  removers.push(() => document.removeEventListener("contextmenu", noContextMenu));

  void (async () => {
    rereadSystemZone();
    await readPreferencesFromCore();
    if (inShell) await readUpdateConfiguration();
    await Promise.all([intake.readDefaultRootsAndScan(), inShell ? review.loadImports(false) : Promise.resolve()]);
    if (updateConfiguration.value?.configured) void checkForUpdates(true);
    if (firstLoad.value && imports.value.length > 0 && intake.importingPath.value === null) showView("Review");
    firstLoad.value = false;
    await history.loadHistory();
  })();

  return () => {
    for (const remove of removers) remove();
    for (const pending of unlisteners) void pending.then((unlisten) => unlisten()).catch(() => {});
  };
}
