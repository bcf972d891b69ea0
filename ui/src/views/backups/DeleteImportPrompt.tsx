// The question before an import is deleted: what goes (the library's copy of its messages and the
// files kept for them), what stays (its exports and their folders), and, for an import of a backup
// Corvane made from a device, a box that deletes that backup too; unticked, it stays.
import { useState } from "preact/hooks";
import { Modal } from "../../components/controls";
import { formatShortDate } from "../../logic/format";
import * as intake from "../../state/intake";
import { language, tk } from "../../state/i18n";

export function DeleteImportPrompt() {
  const item = intake.deletePrompt.value;
  if (!item) return null;
  return <DeleteImportDialog key={item.importId} />;
}

function DeleteImportDialog() {
  const item = intake.deletePrompt.value!;
  const [deleteSnapshot, setDeleteSnapshot] = useState(false);
  const date = formatShortDate(item.backupCreatedAtMs, tk("common.unknownDate"), language.value);
  const device = item.deviceName?.trim() || item.backupId?.trim() || item.importId;
  return (
    <Modal onBackdrop={intake.cancelDeleteImport} labelledBy="delete-import-title" variant="delete-modal">
      <header class="modal-header">
        <div>
          <h2 id="delete-import-title" class="modal-title">
            {tk("intake.deleteImport.title")}
          </h2>
          <p class="modal-section" data-testid="delete-import-subject">
            {tk("intake.deleteImport.subject", { name: device, date })}
          </p>
        </div>
      </header>
      <div class="modal-body" data-testid="delete-import-body">
        <p class="delete-goes">{tk("intake.deleteImport.goes", { count: item.messageCount })}</p>
        <p>
          {item.exportCount > 0
            ? tk("intake.deleteImport.stays", { count: item.exportCount })
            : tk("intake.deleteImport.staysNone")}
        </p>
        {item.deviceSnapshot ? (
          <div class="delete-snapshot-choice">
            <label>
              <input
                type="checkbox"
                data-testid="delete-import-snapshot"
                checked={deleteSnapshot}
                onChange={(event) => setDeleteSnapshot(event.currentTarget.checked)}
              />
              <span>{tk("intake.deleteImport.snapshot", { device, date })}</span>
            </label>
            <p class="delete-snapshot-note">{tk("intake.deleteImport.snapshotStays", { path: item.backupPath })}</p>
          </div>
        ) : (
          <p>{tk("intake.deleteImport.sourceStays")}</p>
        )}
      </div>
      <footer class="modal-actions">
        {/* Keeping the import loses nothing: it is the choice Enter makes. */}
        <button type="button" class="btn btn-ghost" data-autofocus onClick={intake.cancelDeleteImport}>
          {tk("common.cancel")}
        </button>
        <button
          type="button"
          class="btn btn-danger"
          data-testid="delete-import-confirm"
          onClick={() => void intake.deleteImport(item, { deleteDeviceSnapshot: deleteSnapshot })}
        >
          {tk("intake.imported.action.delete")}
        </button>
      </footer>
    </Modal>
  );
}
