// The Backups view: finding backups, importing one, and the imported copies.
import { useId, useLayoutEffect, useRef } from "preact/hooks";
import icon from "../../assets/icon.png";
import type { BackupProbeRow, ReadyImportRow } from "../../commands";
import { CodedText, EmptyState, MessageLine, PhoneIcon, ProgressBar, Spinner, Toggle } from "../../components/controls";
import {
  countByState,
  importBelongsToRow,
  importSourceKey,
  keepsOwnSnapshot,
  offersImport,
} from "../../logic/backups";
import { isPasswordError } from "../../logic/errors";
import { formatCount, formatDateTime24, formatShortDate } from "../../logic/format";
import { GETTING_STARTED, importedEmptyKey, type StepCard } from "../../logic/gettingStarted";
import { detailText, importSteps, stageText, stepState } from "../../logic/importProgress";
import * as intake from "../../state/intake";
import { imports, isMacPlatform } from "../../state/library";
import { tk, translator } from "../../state/i18n";
import { currentView } from "../../state/shell";
import { openImportInReview } from "../../state/review";
import { showView } from "../../state/shell";
import { ScanLocations } from "./ScanLocations";
import {
  DeviceBackupDialog,
  DeviceBackupMethodButton,
  DeviceBackupUsbCard,
  useDeviceBackupPolling,
} from "./DeviceBackupPanel";
import { available as deviceBackupAvailable } from "../../state/deviceBackup";

function shortDate(ms: number | null): string {
  return formatShortDate(ms, tk("common.unknownDate"));
}

function join(parts: Array<string | null | undefined | false>): string {
  return parts.filter((part): part is string => typeof part === "string" && part !== "").join(" · ");
}

function backupName(row: BackupProbeRow): string {
  return row.deviceName?.trim() || row.backupId;
}

function importName(item: ReadyImportRow): string {
  return item.deviceName?.trim() || item.backupId?.trim() || item.importId;
}

function ImportScreen() {
  const path = intake.importingPath.value;
  const progress = path ? intake.progressByBackup.value[path] : undefined;
  if (!path || !progress) return null;
  const row = intake.rows.value.find((candidate) => candidate.backupPath === path);
  const encrypted = row?.status === "encrypted" || row?.encrypted === true;
  const name = row?.deviceName?.trim() || row?.backupId || tk("intake.importing.selectedBackup");
  const detail = detailText(progress.detail, translator.value.translatePhrase);
  return (
    <div class="center-screen">
      <section class="card import-card" data-testid="import-progress">
        <div class="import-mark" aria-hidden="true">
          <PhoneIcon size={36} />
        </div>
        <h1 class="card-title">{tk("intake.importing.title")}</h1>
        <p class="card-subtitle">
          {encrypted ? `${name} · ${tk("intake.importing.encryptedBackup")}` : name}
        </p>
        <ProgressBar progress={progress.progress} />
        <div class="progress-meta">
          <span data-testid="import-stage">{stageText(progress, translator.value)}</span>
          <span>{Math.round(progress.progress * 100)}%</span>
        </div>
        <ol class="step-list">
          {importSteps(encrypted).map((step) => {
            const state = stepState(step.stage, progress.stage);
            return (
              <li key={step.key} class={`step ${state}`}>
                <span class="step-mark">{state === "done" ? "✓" : state === "active" ? <Spinner size="small" /> : "○"}</span>
                {tk(step.key)}
              </li>
            );
          })}
        </ol>
        {detail && <p class="detail-note">{detail}</p>}
      </section>
    </div>
  );
}

function StepCardView(props: { card: StepCard; count: number }) {
  const { card } = props;
  return (
    <div class={`gs-step tone-${card.tone}`}>
      <span class="gs-badge">{card.badge}</span>
      <p class="gs-step-title">{tk(card.titleKey, { count: props.count })}</p>
      <p class="gs-step-body">{tk(card.bodyKey)}</p>
      {card.action === "fullDiskAccess" && isMacPlatform() && (
        <button type="button" class="btn btn-primary" onClick={() => void intake.openFullDiskAccess()}>
          {tk("intake.gettingStarted.allowFullDiskAccess")}
        </button>
      )}
    </div>
  );
}

function GettingStarted() {
  const state = intake.startState.value;
  const text = GETTING_STARTED[state];
  const count = countByState(intake.pendingBackups.value, state);
  return (
    <section class="getting-started" data-testid="getting-started" data-state={state}>
      <div class="gs-header">
        <img class="gs-icon" src={icon} alt="" width={48} height={48} />
        <div>
          <p class="gs-kicker">{tk("intake.gettingStarted.kicker")}</p>
          <h2 class="gs-title">{tk(text.titleKey, { count })}</h2>
          <p class="gs-body">{tk(text.bodyKey)}</p>
        </div>
      </div>
      <div class="gs-steps">
        {text.cards.map((card, index) =>
          index === text.usbSlot && deviceBackupAvailable.value ? (
            <DeviceBackupUsbCard key={index} />
          ) : (
            <StepCardView key={index} card={card} count={count} />
          ),
        )}
      </div>
      <p class="gs-footer">
        {tk("intake.gettingStarted.footer")}
      </p>
    </section>
  );
}

function statusChip(row: BackupProbeRow) {
  if (row.status === "encrypted") return <span class="chip warning">{tk("intake.backups.status.encrypted")}</span>;
  if (row.status === "ready") return <span class="chip ready">{tk("intake.backups.status.ready")}</span>;
  if (row.status === "not_supported") return <span class="chip warning">{tk("intake.backups.status.notSupported")}</span>;
  return <span class="chip warning">{tk("intake.backups.status.attention")}</span>;
}

function encryptionText(encrypted: boolean | null): string {
  if (encrypted === null) return tk("intake.backups.encryption.unknown");
  return encrypted ? tk("intake.backups.status.encrypted") : tk("intake.backups.encryption.none");
}

function statusText(status: string): string {
  if (status === "ready") return tk("intake.backups.state.ready");
  if (status === "encrypted") return tk("intake.backups.state.passwordRequired");
  if (status === "not_supported") return tk("intake.backups.state.notSupported");
  return tk("intake.backups.state.attention");
}

function InfoGrid(props: { items: Array<[string, string]> }) {
  return (
    <dl class="info-grid">
      {props.items.map(([label, value]) => (
        <div key={label} class="info-item">
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function BackupRowView(props: { row: BackupProbeRow }) {
  const { row } = props;
  const path = row.backupPath;
  const expanded = intake.expandedBackup.value === path;
  const importingThis = intake.importingPath.value === path;
  const encrypted = row.status === "encrypted";
  const password = intake.passwords.value[path] ?? "";
  const options = intake.importOptionsFor(path);
  const progress = intake.progressByBackup.value[path];
  const error = intake.rowErrors.value[path] ?? "";
  const disabled = importingThis || !offersImport(row) || (encrypted && password.trim() === "");
  const errorId = useId();
  const field = useRef<HTMLInputElement>(null);
  const wasExpanded = useRef<boolean | null>(null);
  // The password field takes the focus when an encrypted row opens and again when its import has
  // failed. Only a row the user just opened may scroll to show its field: after a failed import
  // the list is drawn anew and the view puts the scroll position back itself.
  useLayoutEffect(() => {
    const opened = wasExpanded.current === false && expanded;
    wasExpanded.current = expanded;
    if (expanded && encrypted && !importingThis) field.current?.focus({ preventScroll: !opened });
  }, [expanded, error, importingThis]);
  const action = importingThis
    ? tk("intake.backups.action.working")
    : encrypted
      ? tk("intake.backups.action.unlockImport")
      : tk("intake.backups.action.import");
  return (
    <li class={`backup-record${expanded ? " expanded" : ""}`} data-testid="backup-row">
      <button type="button" class="record-head" aria-expanded={expanded} onClick={() => intake.toggleBackup(path)}>
        <span class="record-main">
          <span class="record-name">{backupName(row)}</span>
          <span class="record-summary">
            {join([
              row.backupCreatedAtMs !== null ? shortDate(row.backupCreatedAtMs) : null,
              encryptionText(row.encrypted),
              statusText(row.status),
            ])}
          </span>
          <span class="record-id mono">{row.backupId}</span>
        </span>
        {statusChip(row)}
        <span class="record-arrow" aria-hidden="true">
          {expanded ? "▾" : "▸"}
        </span>
      </button>
      {expanded && (
        <div class="record-body">
          <div class="password-row">
            {encrypted && (
              <input
                ref={field}
                class="text-input"
                type="password"
                data-testid="backup-password"
                placeholder={tk("intake.backups.password")}
                aria-label={tk("intake.backups.password")}
                aria-invalid={isPasswordError(error) ? true : undefined}
                aria-describedby={error ? errorId : undefined}
                value={password}
                onInput={(event) => intake.setPassword(path, event.currentTarget.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter" && !disabled) intake.startImport(row);
                }}
              />
            )}
            <button type="button" class="btn btn-primary" disabled={disabled} onClick={() => intake.startImport(row)}>
              {action}
            </button>
          </div>
          <MessageLine kind="error" text={error} testId="backup-error" id={errorId} />
          <div class="import-options">
            <p class="section-label">{tk("intake.backups.importOptions.title")}</p>
            <Toggle
              on={options.retainMedia}
              label={tk("intake.backups.importOptions.retainMedia.label")}
              description={tk("intake.backups.importOptions.retainMedia.desc")}
              onChange={(on) => intake.changeImportOptions(path, { retainMedia: on })}
            />
            <Toggle
              on={options.includeVideoAudio}
              disabled={!options.retainMedia}
              label={tk("intake.backups.importOptions.includeVideoAudio.label")}
              description={tk("intake.backups.importOptions.includeVideoAudio.desc")}
              onChange={(on) => intake.changeImportOptions(path, { includeVideoAudio: on })}
            />
          </div>
          {importingThis && progress && (
            <div class="compact-progress">
              <ProgressBar progress={progress.progress} compact />
              <div class="progress-meta">
                <span>{stageText(progress, translator.value)}</span>
                <span>{Math.round(progress.progress * 100)}%</span>
              </div>
              {detailText(progress.detail, translator.value.translatePhrase) && (
                <p class="inline-note">{detailText(progress.detail, translator.value.translatePhrase)}</p>
              )}
            </div>
          )}
          <InfoGrid
            items={[
              [
                tk("intake.backups.info.device"),
                row.productName?.trim() || row.deviceName?.trim() || tk("common.unavailable"),
              ],
              [tk("intake.backups.field.ios"), row.iosVersion?.trim() || tk("common.unavailable")],
              [tk("intake.backups.info.backupDate"), shortDate(row.backupCreatedAtMs)],
              [
                tk("intake.backups.info.status"),
                row.encrypted
                  ? tk("intake.backups.status.encrypted")
                  : tk("intake.backups.status.accessible"),
              ],
              ...(row.error
                ? ([[tk("intake.backups.info.issue"), translator.value.translatePhrase(row.error)]] as Array<[string, string]>)
                : []),
            ]}
          />
        </div>
      )}
    </li>
  );
}

function ImportedRowView(props: { item: ReadyImportRow }) {
  const { item } = props;
  const expanded = intake.expandedImport.value === item.importId;
  const deleting = intake.deletingImport.value === item.importId;
  const scanned = intake.rows.value.some((row) => importBelongsToRow(item, row));
  const ownSnapshot = !scanned && keepsOwnSnapshot(item);
  const hasSource = scanned || ownSnapshot;
  const name = importName(item);
  const counts = join([
    tk("review.messages.total", { count: item.messageCount }),
    tk("intake.imported.chats", { count: item.chatCount }),
  ]);
  const chatless = item.chatlessMessageCount ?? 0;
  return (
    <li class={`backup-record imported${expanded ? " expanded" : ""}`} data-testid="imported-row">
      <button type="button" class="record-head" aria-expanded={expanded} onClick={() => intake.toggleImport(item.importId)}>
        <span class="record-main">
          <span class="record-name">{name}</span>
          <span class="record-summary">
            {join([
              // Imports of one phone look alike: the backup's time, the source and the import's time tell them apart.
              item.backupCreatedAtMs !== null ? formatDateTime24(item.backupCreatedAtMs, "") : null,
              tk(importSourceKey(item)),
              counts,
              tk("intake.imported.at", { date: formatDateTime24(item.importedAtMs, tk("common.unknownDate")) }),
            ])}
          </span>
          {chatless > 0 && (
            <span class="record-summary chatless" data-testid="imported-chatless">
              {tk("intake.imported.chatless", { count: chatless })}
            </span>
          )}
          <span class="record-id mono">
            {join([item.backupId?.trim(), hasSource ? null : tk("intake.imported.sourceUnavailable")])}
          </span>
        </span>
        <span class="chip imported">{tk("intake.imported.chip")}</span>
        <span class="record-arrow" aria-hidden="true">
          {expanded ? "▾" : "▸"}
        </span>
      </button>
      {expanded && (
        <div class="record-body">
          <div class="record-actions">
            <button
              type="button"
              class="btn btn-primary"
              onClick={() => void openImportInReview(item.importId, () => showView("Review"))}
            >
              {tk("intake.imported.action.browse")}
            </button>
            <button
              type="button"
              class="btn btn-text-danger"
              disabled={deleting}
              data-testid="delete-import"
              onClick={() => intake.askDeleteImport(item)}
            >
              {deleting
                ? tk("intake.imported.action.deleting")
                : tk("intake.imported.action.delete")}
            </button>
          </div>
          {!hasSource && (
            <p class="detail-note">
              {tk("intake.imported.sourceMissingNote")}
            </p>
          )}
          <InfoGrid
            items={[
              [
                tk("intake.imported.info.device"),
                item.deviceName?.trim() || item.backupId?.trim() || tk("common.unavailable"),
              ],
              [tk("intake.backups.field.ios"), item.iosVersion?.trim() || tk("common.unavailable")],
              [tk("intake.imported.info.backupDate"), shortDate(item.backupCreatedAtMs)],
              [
                tk("intake.imported.info.counts"),
                join([counts, tk("intake.imported.handles", { count: item.handleCount })]),
              ],
              ...(scanned
                ? []
                : ([
                    [
                      tk("intake.imported.info.sourceBackupFolder"),
                      ownSnapshot ? item.backupPath : tk("intake.imported.info.sourceMissing"),
                    ],
                  ] as Array<[string, string]>)),
            ]}
          />
        </div>
      )}
    </li>
  );
}

function AllBackups() {
  const blocked = intake.isBlocked.value;
  const pending = intake.pendingBackups.value;
  const importList = imports.value;
  const showGettingStarted =
    currentView.value === "Intake" &&
    intake.subView.value === "all" &&
    intake.importingPath.value === null &&
    importList.length === 0 &&
    !intake.rows.value.some((row) => row.latestImport !== null);
  useDeviceBackupPolling(currentView.value === "Intake" && intake.subView.value === "all");
  return (
    <div class="intake-content">
      <DeviceBackupDialog />
      <header class="page-header">
        <h1 class="page-title">{tk("intake.backups.title")}</h1>
        <p class="page-subtitle">
          {tk("intake.backups.subtitle")}
        </p>
      </header>
      {intake.scanStatus.value === "loading" && (
        <p class="inline-note" data-testid="scanning">
          <CodedText
            text={tk("intake.backups.scanningDefaultLocations")}
          />
        </p>
      )}
      {blocked && (
        <div class="info-card warning" data-testid="full-disk-access">
          <p>
            {tk("intake.backups.fullDiskAccess.message")}
          </p>
          <div class="card-actions">
            {isMacPlatform() && (
              <button type="button" class="btn btn-primary" onClick={() => void intake.openFullDiskAccess()}>
                {tk("intake.backups.fullDiskAccess.open")}
              </button>
            )}
            <button type="button" class="btn btn-ghost" onClick={() => void intake.scan()}>
              {tk("intake.backups.fullDiskAccess.retry")}
            </button>
          </div>
        </div>
      )}
      <MessageLine kind="note" text={intake.infoLine.value} testId="intake-info" />
      <MessageLine kind="error" text={intake.errorLine.value} testId="intake-error" />
      <MessageLine kind="error" text={intake.accessLine.value} />
      {!blocked && intake.warnings.value.length > 0 && (
        <div class="detail-note warning">
          {intake.warnings.value.map((warning) => (
            <p key={warning}>{warning}</p>
          ))}
        </div>
      )}
      {showGettingStarted && <GettingStarted />}
      <div class="import-methods">
        <button type="button" class="method-btn" onClick={() => void intake.scan()}>
          <span class="method-label">{tk("intake.method.searchLocations.label")}</span>
          <span class="method-desc">
            {tk("intake.method.searchLocations.desc")}
          </span>
        </button>
        <button type="button" class="method-btn" onClick={() => void intake.browseForRoot()}>
          <span class="method-label">{tk("intake.method.chooseSnapshot.label")}</span>
          <span class="method-desc">
            {tk("intake.method.chooseSnapshot.desc")}
          </span>
        </button>
        <DeviceBackupMethodButton />
      </div>
      <section class="record-section">
        <h2 class="section-heading">
          {tk("intake.backups.count", { count: formatCount(pending.length) })}
        </h2>
        {pending.length === 0 ? (
          importList.length === 0 ? (
            <EmptyState
              title={tk("intake.backups.empty.title")}
              body={tk("intake.backups.empty.body")}
            />
          ) : (
            <p class="inline-note">
              {tk("intake.backups.empty.alreadyImported")}
            </p>
          )
        ) : (
          <ul class="record-list" data-testid="backup-list">
            {pending.map((row) => (
              <BackupRowView key={row.backupPath} row={row} />
            ))}
          </ul>
        )}
      </section>
      <section class="record-section">
        <h2 class="section-heading">
          {tk("intake.imported.count", { count: formatCount(importList.length) })}
        </h2>
        {importList.length === 0 ? (
          <EmptyState
            title={tk("intake.imported.empty.title")}
            body={tk(importedEmptyKey(intake.startState.value))}
          />
        ) : (
          <ul class="record-list" data-testid="imported-list">
            {importList.map((item) => (
              <ImportedRowView key={item.importId} item={item} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

// Where the view was scrolled to. The full-screen import progress replaces the whole view, so the
// list is drawn anew when an import fails; it comes back where the user left it.
let savedScrollTop = 0;

function BackupsLayout() {
  const sub = intake.subView.value;
  const content = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = savedScrollTop;
  }, []);
  return (
    <div class="two-col-layout intake-layout">
      <nav class="side-nav" aria-label={tk("intake.backups.title")}>
        <button
          type="button"
          class={`side-nav-item${sub === "all" ? " active" : ""}`}
          onClick={() => (intake.subView.value = "all")}
        >
          {tk("intake.nav.allBackups")}
        </button>
        <button
          type="button"
          class={`side-nav-item${sub === "scan" ? " active" : ""}`}
          onClick={() => (intake.subView.value = "scan")}
        >
          {tk("intake.nav.scanLocations")}
        </button>
      </nav>
      <div
        class="two-col-content"
        ref={content}
        data-testid="backups-content"
        onScroll={(event) => (savedScrollTop = event.currentTarget.scrollTop)}
      >
        {sub === "all" ? <AllBackups /> : <ScanLocations />}
      </div>
    </div>
  );
}

export function BackupsView() {
  const path = intake.importingPath.value;
  if (path && intake.progressByBackup.value[path]) return <ImportScreen />;
  return <BackupsLayout />;
}

