// The prompt shown when the backup to import comes from a device that already has an import.
import { Modal } from "../../components/controls";
import { CloseIcon } from "../../components/icons";
import { formatShortDate } from "../../logic/format";
import * as intake from "../../state/intake";
import { tk } from "../../state/i18n";

export function DuplicatePrompt() {
  const prompt = intake.duplicatePrompt.value;
  if (!prompt) return null;
  const row = intake.rows.value.find((candidate) => candidate.backupPath === prompt.backupPath);
  const unknown = tk("common.unknownDate");
  const device = row?.deviceName?.trim() || row?.backupId || "";
  const close = () => intake.answerDuplicatePrompt("cancel");
  return (
    <Modal onBackdrop={close} labelledBy="duplicate-title" variant="snapshot-modal">
      <header class="modal-header">
        <div>
          <p class="modal-section">{tk("settings.modal.snapshot.section")}</p>
          <h2 id="duplicate-title" class="modal-title">
            {tk("settings.modal.snapshot.title")}
          </h2>
        </div>
        <button
          type="button"
          class="btn btn-icon"
          aria-label={tk("settings.modal.snapshot.close")}
          title={tk("settings.modal.snapshot.close")}
          onClick={close}
        >
          <CloseIcon />
        </button>
      </header>
      <div class="modal-body">
        <p>
          {tk("settings.modal.snapshot.body.conflict", { device })}
        </p>
        <ul class="record-list compact">
          {prompt.existing.map((item) => (
            <li key={item.importId} class="snapshot-item">
              <span class="record-name">{item.deviceName?.trim() || item.backupId?.trim() || item.importId}</span>
              <span class="record-summary">
                {tk("settings.modal.snapshot.existing", {
                  date: formatShortDate(item.backupCreatedAtMs, unknown),
                })}
              </span>
              <span class="record-summary">
                {tk("settings.modal.snapshot.counts", {
                  messages: item.messageCount,
                  chats: item.chatCount,
                })}
              </span>
            </li>
          ))}
        </ul>
        <div class="snapshot-new">
          <p class="section-label">{tk("settings.modal.snapshot.new")}</p>
          <p>
            {formatShortDate(row?.backupCreatedAtMs ?? null, unknown)} ·{" "}
            {row?.productName?.trim() ||
              row?.deviceName?.trim() ||
              tk("settings.modal.snapshot.selectedDevice")}
          </p>
        </div>
        <div class="snapshot-replace-warning" data-testid="duplicate-replace-warning">
          {prompt.existing.map((item) => (
            <p key={item.importId}>
              {tk("settings.modal.snapshot.replaceDeletes", {
                date: formatShortDate(item.backupCreatedAtMs, unknown),
                count: item.messageCount,
              })}
            </p>
          ))}
          <p>
            {tk("settings.modal.snapshot.replaceLoss")}
          </p>
        </div>
      </div>
      <footer class="modal-actions">
        <button type="button" class="btn btn-ghost" onClick={close}>
          {tk("common.cancel")}
        </button>
        <button
          type="button"
          class="btn btn-text-danger"
          data-testid="duplicate-replace"
          onClick={() => intake.answerDuplicatePrompt("replace")}
        >
          {tk("settings.modal.snapshot.replace")}
        </button>
        {/* Keeping both loses nothing: it is the choice Enter makes. */}
        <button
          type="button"
          class="btn btn-primary"
          data-autofocus
          data-testid="duplicate-keep-both"
          onClick={() => intake.answerDuplicatePrompt("keepBoth")}
        >
          {tk("settings.modal.snapshot.keepBoth")}
        </button>
      </footer>
    </Modal>
  );
}
