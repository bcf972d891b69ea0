// The Export history view. Its table of past exports comes with the export work; the view already
// holds its place so the title bar can show it.
import { tk } from "../state/i18n";

export function HistoryView() {
  return (
    <div class="history-page">
      <header class="page-header">
        <h1 class="page-title">{tk("history.title", "Export history")}</h1>
        <p class="page-subtitle">{tk("history.subtitle", "All exports created in this workspace.")}</p>
      </header>
    </div>
  );
}
