// The Export history view: the twelve newest exports of all imports with their scope, format and
// files, each opened or deleted from its row, and the export workspace at the foot.
import type { ExportJobRow } from "../commands";
import { EmptyState, MessageLine, Spinner } from "../components/controls";
import { formatCount } from "../logic/format";
import {
  badgeTone,
  conversationTitle,
  dateRangeText,
  exportedText,
  formatBadge,
  isDeletable,
  messageCountText,
  readScope,
  statusText,
} from "../logic/history";
import * as exportPanel from "../state/exportPanel";
import * as history from "../state/history";
import { tk } from "../state/i18n";
import { exportWorkspaceLabel } from "../state/shell";

function HistoryRow(props: { row: ExportJobRow }) {
  const { row } = props;
  const scope = readScope(row.scopeJson);
  const title = conversationTitle(scope, tk);
  const badge = formatBadge(row, tk);
  const exported = exportedText(row, tk);
  const deleting = history.deletingId.value === row.exportJobId;
  return (
    <tr class={deleting ? "deleting" : undefined} data-testid="history-row" data-status={row.status}>
      <td class="history-title" title={scope?.conversationTitle ?? undefined}>
        {title}
        {row.importDeleted && (
          <span class="history-import-deleted" data-testid="history-import-deleted">
            {tk("history.importDeleted")}
          </span>
        )}
      </td>
      <td class="history-range">{dateRangeText(scope, tk)}</td>
      <td>
        <span class={`format-badge ${badgeTone(badge)}`} data-testid="history-format">
          {badge}
        </span>
      </td>
      <td class="history-number">{messageCountText(row, scope)}</td>
      <td class="history-number">{formatCount(row.artifactCount)}</td>
      <td class="history-date">{exported}</td>
      <td class="history-actions">
        {row.openTargetPath ? (
          <>
            <button type="button" class="btn btn-ghost" disabled={deleting} onClick={() => void history.openRow(row)}>
              {tk("common.open")}
            </button>
            {isDeletable(row) && (
              <button
                type="button"
                class="btn btn-text-danger"
                disabled={deleting || history.deletingId.value !== null}
                data-testid="history-delete"
                onClick={() => history.askDeleteRow(row)}
              >
                {deleting ? tk("history.action.deleting") : tk("history.action.delete")}
              </button>
            )}
          </>
        ) : (
          <span class="history-status">{statusText(row, tk)}</span>
        )}
      </td>
    </tr>
  );
}

function HistoryTable() {
  return (
    <div class="history-card">
      <table class="history-table" data-testid="history-table">
        <thead>
          <tr>
            <th>{tk("history.table.conversation")}</th>
            <th>{tk("history.table.dateRange")}</th>
            <th>{tk("history.table.format")}</th>
            <th class="history-number">{tk("history.table.messages")}</th>
            <th class="history-number">{tk("history.table.files")}</th>
            <th>{tk("history.table.exported")}</th>
            <th>
              <span class="visually-hidden">{tk("history.table.actions")}</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {history.rows.value.map((row) => (
            <HistoryRow key={row.exportJobId} row={row} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function HistoryView() {
  const rows = history.rows.value;
  return (
    <div class="history-page" data-testid="history-view">
      <header class="page-header">
        <h1 class="page-title">{tk("history.title")}</h1>
        <p class="page-subtitle">{tk("history.subtitle")}</p>
      </header>
      <MessageLine kind="error" text={history.message.value} testId="history-message" />
      <MessageLine kind="error" text={exportPanel.errorLine.value} testId="history-error" />
      {history.loading.value ? (
        <EmptyState
          title={tk("history.loading.title")}
          body={tk("history.loading.desc")}
        >
          <Spinner />
        </EmptyState>
      ) : rows.length === 0 ? (
        <EmptyState
          title={tk("history.empty.title")}
          body={tk("history.empty.desc")}
        />
      ) : (
        <HistoryTable />
      )}
      <footer class="history-footer">
        <span class="history-footer-label">{tk("history.workspace.label")}</span>
        <span class="mono history-footer-path" data-testid="history-workspace">
          {exportWorkspaceLabel.value}
        </span>
        <button type="button" class="btn btn-ghost" onClick={() => void history.openWorkspace()}>
          {tk("history.workspace.openFinder")}
        </button>
      </footer>
    </div>
  );
}
