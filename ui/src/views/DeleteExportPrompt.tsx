// The question before an export is deleted from the history: which export, when it was made (in
// the interface's language), and what goes with it.
import { Modal } from "../components/controls";
import { conversationTitle, deleteQuestion, exportedText, formatBadge, readScope } from "../logic/history";
import * as history from "../state/history";
import { language, tk } from "../state/i18n";

export function DeleteExportPrompt() {
  const row = history.deletePrompt.value;
  if (!row) return null;
  const title = conversationTitle(readScope(row.scopeJson), tk);
  const question = deleteQuestion(
    row,
    { format: formatBadge(row, tk), title, date: exportedText(row, tk, language.value) },
    tk,
  );
  return (
    <Modal onBackdrop={history.cancelDeleteRow} labelledBy="delete-export-title" variant="delete-modal">
      <header class="modal-header">
        <div>
          <h2 id="delete-export-title" class="modal-title">
            {tk("history.deleteExport.title")}
          </h2>
        </div>
      </header>
      <div class="modal-body">
        <p data-testid="delete-export-question">{question}</p>
      </div>
      <footer class="modal-actions">
        {/* Keeping the export loses nothing: it is the choice Enter makes. */}
        <button type="button" class="btn btn-ghost" data-autofocus onClick={history.cancelDeleteRow}>
          {tk("common.cancel")}
        </button>
        <button
          type="button"
          class="btn btn-danger"
          data-testid="delete-export-confirm"
          onClick={() => void history.deleteRow(row)}
        >
          {tk("history.action.delete")}
        </button>
      </footer>
    </Modal>
  );
}
