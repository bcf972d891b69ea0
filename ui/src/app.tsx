// The window frame: the title bar with its drag region and navigation, the current view, and the
// dialogs of the views.
import { useEffect } from "preact/hooks";
import { isDesktopShell } from "./bridge";
import { startDragging } from "./facilities";
import { imports, platform } from "./state/library";
import { tk } from "./state/i18n";
import * as history from "./state/history";
import {
  currentView,
  importScreenShown,
  settingsSection,
  showConversations,
  showSettings,
  showView,
  startPage,
} from "./state/shell";
import { lastUpdateCheck, updateAvailable } from "./state/updates";
import { BackupsView } from "./views/backups/BackupsView";
import { DeleteImportPrompt } from "./views/backups/DeleteImportPrompt";
import { DuplicatePrompt } from "./views/backups/DuplicatePrompt";
import { ConversationsView } from "./views/conversations/ConversationsView";
import { DeleteExportPrompt } from "./views/DeleteExportPrompt";
import { HistoryView } from "./views/HistoryView";
import { ProtectedFolderPrompt } from "./views/ProtectedFolderPrompt";
import { SettingsView } from "./views/settings/SettingsView";

function onDragRegionMouseDown(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target?.closest(".titlebar-buttons")) return;
  event.preventDefault();
  if (isDesktopShell()) startDragging().catch(() => {});
}

function TitleBar() {
  const view = currentView.value;
  const update = updateAvailable.value ? lastUpdateCheck.value?.update : null;
  return (
    <header class="titlebar" onMouseDown={onDragRegionMouseDown}>
      <div class="titlebar-drag" data-testid="drag-region" />
      <div class="titlebar-title">Corvane</div>
      {!importScreenShown.value && (
        <nav class="titlebar-buttons">
          <button
            type="button"
            class={`titlebar-btn${view === "Intake" ? " titlebar-selected" : ""}`}
            aria-current={view === "Intake" ? "page" : undefined}
            data-testid="titlebar-backups"
            onClick={() => showView("Intake")}
          >
            {tk("titlebar.backups")}
          </button>
          {/* The same buttons in every view, in one order; the current view's is marked. */}
          {imports.value.length > 0 && (
            <button
              type="button"
              class={`titlebar-btn${view === "Review" ? " titlebar-selected" : ""}`}
              aria-current={view === "Review" ? "page" : undefined}
              onClick={showConversations}
            >
              {tk("titlebar.conversations")}
            </button>
          )}
          {(view === "Exports" || history.rows.value.length > 0) && (
            <button
              type="button"
              class={`titlebar-btn${view === "Exports" ? " titlebar-selected" : ""}`}
              aria-current={view === "Exports" ? "page" : undefined}
              onClick={() => showView("Exports")}
            >
              {tk("titlebar.history")}
            </button>
          )}
          {update && (
            <button
              type="button"
              class={`titlebar-btn update-cta${view === "Settings" && settingsSection.value === "about" ? " titlebar-selected" : ""}`}
              title={tk("titlebar.update.title", { version: update.version })}
              onClick={() => showSettings("about")}
            >
              {tk("titlebar.update")}
            </button>
          )}
          <button
            type="button"
            class={`titlebar-btn${view === "Settings" ? " titlebar-selected titlebar-quiet" : ""}`}
            aria-current={view === "Settings" ? "page" : undefined}
            data-testid="titlebar-settings"
            onClick={() => showSettings("general")}
          >
            {tk("titlebar.settings")}
          </button>
        </nav>
      )}
    </header>
  );
}

function CurrentView() {
  switch (currentView.value) {
    case "Intake":
      return <BackupsView />;
    case "Review":
      return <ConversationsView />;
    case "Exports":
      return <HistoryView />;
    case "Settings":
      return <SettingsView />;
  }
}

export function App() {
  useEffect(() => startPage(), []);
  return (
    <div class="window-shell" data-platform={platform.value || undefined}>
      <TitleBar />
      <main class="window-view">
        <CurrentView />
      </main>
      <DuplicatePrompt />
      <DeleteImportPrompt />
      <DeleteExportPrompt />
      <ProtectedFolderPrompt />
    </div>
  );
}
