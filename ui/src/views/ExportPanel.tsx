// The export panel beside the message pane. Its form, progress and result come with the export
// work; for now it holds its place in the layout and can be closed again.
import { tk } from "../state/i18n";
import { exportPanelOpen } from "../state/review";

export function ExportPanel() {
  return (
    <aside class="export-panel" data-testid="export-panel">
      <header class="export-panel-header">
        <h2 class="panel-title">{tk("export.panel.title", "Export conversation")}</h2>
        <button
          type="button"
          class="btn btn-icon"
          aria-label={tk("common.close", "Close")}
          onClick={() => (exportPanelOpen.value = false)}
        >
          ✕
        </button>
      </header>
    </aside>
  );
}
