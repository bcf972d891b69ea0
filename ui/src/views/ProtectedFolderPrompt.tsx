// The warning shown on macOS when the chosen export folder lies in Documents, Desktop or Downloads,
// where browsers other than Safari may refuse local report previews.
import { Modal } from "../components/controls";
import { protectedFolderOf } from "../logic/exportPanel";
import { abbreviateHome } from "../logic/format";
import * as panel from "../state/exportPanel";
import { tk } from "../state/i18n";

export function ProtectedFolderPrompt() {
  const path = panel.pendingProtectedFolder.value;
  if (path === null) return null;
  const folder = protectedFolderOf(path) ?? tk("settings.modal.exportFolder.folderFallback");
  return (
    <Modal onBackdrop={panel.dismissProtectedFolder} labelledBy="protected-folder-title" variant="export-folder-modal">
      <header class="modal-header">
        <div>
          <p class="modal-section">{tk("settings.modal.exportFolder.section")}</p>
          <h2 id="protected-folder-title" class="modal-title">
            {tk("settings.modal.exportFolder.title")}
          </h2>
        </div>
      </header>
      <div class="modal-body">
        <p>
          <strong class="mono">{abbreviateHome(path)}</strong>
          {tk("settings.modal.exportFolder.summary", { folder })}
        </p>
        <p>
          {tk("settings.modal.exportFolder.warning")}
        </p>
        <p>
          {tk("settings.modal.exportFolder.recommendation.before")}
          <strong>~/Corvane Exports</strong>
          {tk("settings.modal.exportFolder.recommendation.after")}
        </p>
      </div>
      <footer class="modal-actions">
        <button type="button" class="btn btn-ghost" onClick={panel.chooseDifferentFolder}>
          {tk("settings.modal.exportFolder.chooseDifferent")}
        </button>
        <button type="button" class="btn btn-primary" onClick={panel.useProtectedFolderAnyway}>
          {tk("settings.modal.exportFolder.useAnyway")}
        </button>
      </footer>
    </Modal>
  );
}
