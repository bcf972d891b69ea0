// The connected-iPhone backup panel of the Backups view: the method button, the getting-started
// card and the dialog that chooses a device and then shows the job's progress. It shows only when
// the core reports that device backup is available here.
import { useEffect, useId } from "preact/hooks";
import { MessageLine, Modal, PhoneIcon, Spinner } from "../../components/controls";
import { CloseIcon } from "../../components/icons";
import { deviceOptionText, isShortOfSpace, progressView, STEP_TITLE_KEYS } from "../../logic/deviceBackup";
import { formatBytes } from "../../logic/format";
import * as panel from "../../state/deviceBackup";
import { tc, tk, tl } from "../../state/i18n";
import "./deviceBackupPanel.css";

// Starts the device poll while `active` (the Backups view on its list of all backups) and hands
// the shell's progress events to the panel.
export function useDeviceBackupPolling(active: boolean): void {
  useEffect(() => {
    panel.connectDeviceBackup();
    panel.setDevicePolling(active && panel.available.value);
    if (!active) return;
    const onFocus = () => panel.pollNow();
    const onVisibility = () => {
      if (document.visibilityState === "visible") panel.pollNow();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      panel.setDevicePolling(false);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [active, panel.available.value]);
}

export function DeviceBackupMethodButton() {
  if (!panel.available.value) return null;
  const view = panel.buttonView.value;
  return (
    <button
      type="button"
      class={`method-btn device-backup-method style-${view.style}`}
      disabled={view.disabled}
      data-testid="device-backup-method"
      onClick={() => void panel.startFlow()}
    >
      <span class="method-head">
        <PlugIcon />
        <span class="method-label">{tl(view.label)}</span>
        <span class={`chip ${view.chipTone}`} data-testid="device-backup-chip">
          {tl(view.chip)}
        </span>
      </span>
      <span class="method-desc">{tl(view.description)}</span>
    </button>
  );
}

// The card that takes the USB slot of the getting-started panel.
export function DeviceBackupUsbCard() {
  if (!panel.available.value) return null;
  const card = panel.cardView.value;
  return (
    <div class={`gs-step tone-${card.tone}`} data-testid="device-backup-card">
      <span class="gs-badge">USB</span>
      <p class="gs-step-title">{tl(card.title)}</p>
      <p class="gs-step-body">{tl(card.body)}</p>
    </div>
  );
}

function PlugIcon() {
  return (
    <svg width={18} height={18} viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round">
      <path d="M9 2v5M15 2v5M6 7h12v4a6 6 0 0 1-12 0zM12 17v5" />
    </svg>
  );
}

function Chooser(props: { titleId: string }) {
  const list = panel.devices.value;
  const device = panel.selectedDevice.value;
  const working = panel.working.value;
  return (
    <>
      <div class="modal-header">
        <div>
          <p class="modal-section">{tk("settings.modal.connectedBackup.section")}</p>
          <h2 class="modal-title" id={props.titleId}>
            {tk("settings.modal.connectedBackup.title")}
          </h2>
        </div>
        <button
          type="button"
          class="btn btn-ghost btn-icon"
          aria-label={tk("settings.modal.connectedBackup.close")}
          title={tk("settings.modal.connectedBackup.close")}
          data-testid="device-backup-close"
          onClick={panel.closeChooser}
        >
          <CloseIcon />
        </button>
      </div>
      <div class="modal-body">
        <p>
          {tk("settings.modal.connectedBackup.body.backup")}
        </p>
        <p>
          {tk("settings.modal.connectedBackup.body.addressBook")}
        </p>
        <p>{tk("settings.modal.connectedBackup.body.unlock")}</p>
        {list.length > 1 && (
          <label class="device-backup-facts">
            <span class="section-label">{tk("settings.modal.connectedBackup.select")}</span>
            <span>{tk("settings.modal.connectedBackup.selectDesc")}</span>
            <select
              class="select-input"
              data-testid="device-backup-select"
              value={device?.deviceId ?? ""}
              onChange={(event) => panel.selectDevice((event.target as HTMLSelectElement).value)}
            >
              {list.map((item) => (
                <option key={item.deviceId} value={item.deviceId}>
                  {deviceOptionText(item)}
                </option>
              ))}
            </select>
          </label>
        )}
        {device ? (
          <div class="device-backup-facts" data-testid="device-backup-selected">
            <span class="device-backup-device-name">{device.deviceName}</span>
            <span>
              {`${device.productName ?? tk("settings.modal.connectedBackup.deviceFallback")} · ${device.deviceId}`}
            </span>
            <span>{tk("settings.modal.connectedBackup.connection", { value: device.connectionKind.toUpperCase() })}</span>
            <span>{tk("settings.modal.connectedBackup.status", { value: tc(device.statusLabel) })}</span>
            {device.deviceStorageUsedBytes !== null && device.deviceStorageTotalBytes !== null && (
              <span>
                {tk("settings.modal.connectedBackup.storage", {
                  used: formatBytes(device.deviceStorageUsedBytes),
                  total: formatBytes(device.deviceStorageTotalBytes),
                })}
              </span>
            )}
            {device.requiredLocalSpaceBytes !== null && device.availableLocalSpaceBytes !== null && (
              <span>
                {tk(
                  "settings.modal.connectedBackup.localSpace", {
                    needed: formatBytes(device.requiredLocalSpaceBytes),
                    available: formatBytes(device.availableLocalSpaceBytes),
                  },
                )}
              </span>
            )}
            {isShortOfSpace(device) ? (
              <MessageLine kind="error" text={{ key: "intake.device.chooser.shortOfSpace" }} />
            ) : device.statusDetail ? (
              <MessageLine kind={device.readyForBackup ? "note" : "error"} text={device.statusDetail} />
            ) : null}
          </div>
        ) : (
          <p class="inline-note">
            {tk("settings.modal.connectedBackup.reconnect")}
          </p>
        )}
        {device?.encryptsBackups && device.readyForBackup && (
          <label class="device-backup-facts">
            <span class="section-label">{tk("intake.backups.password")}</span>
            <span>{tk("intake.device.chooser.encrypted")}</span>
            <input
              type="password"
              class="text-input"
              data-testid="device-backup-password"
              autocomplete="off"
              value={panel.backupPassword.value}
              onInput={(event) => {
                panel.backupPassword.value = event.currentTarget.value;
              }}
            />
          </label>
        )}
        <MessageLine kind="error" text={panel.jobError.value} testId="device-backup-error" />
      </div>
      <div class="modal-actions">
        <button type="button" class="btn" onClick={panel.closeChooser}>
          {tk("common.cancel")}
        </button>
        <button
          type="button"
          class="btn btn-primary"
          data-testid="device-backup-start"
          disabled={
            !device || !device.readyForBackup || working || (device.encryptsBackups && panel.backupPassword.value.trim() === "")
          }
          onClick={() => void panel.startJob()}
        >
          {tk("settings.modal.connectedBackup.start")}
        </button>
      </div>
    </>
  );
}

function ProgressPane(props: { titleId: string }) {
  const record = panel.progress.value!;
  const stopping = panel.stopping.value;
  const view = progressView(record, stopping);
  return (
    <>
      <div class="modal-body" data-testid="device-backup-progress" data-stage={record.stage}>
        <div class="import-mark" aria-hidden="true">
          <PhoneIcon size={36} />
        </div>
        <h2 class="modal-title" id={props.titleId}>
          {tl(view.title)}
        </h2>
        <p class="device-backup-device-name">{record.deviceName}</p>
        <div
          class={`device-backup-bar${view.barPercent === null ? " indeterminate" : ""}`}
          role="progressbar"
          data-testid="device-backup-bar"
          aria-valuenow={view.roundedPercent ?? undefined}
        >
          <div
            class="device-backup-fill"
            style={view.barPercent === null ? undefined : { width: `${view.barPercent}%` }}
          />
        </div>
        <div class="progress-meta">
          <span data-testid="device-backup-stage">{tl(view.stage)}</span>
          {view.roundedPercent !== null && <span>{view.roundedPercent}%</span>}
        </div>
        <p class="detail-note" data-testid="device-backup-detail">
          {view.detail.map(tl).join(" · ")}
        </p>
        <ol class="step-list">
          {STEP_TITLE_KEYS.map((titleKey, index) => {
            const state = view.steps[index]!;
            return (
              <li key={titleKey} class={`step ${state}`}>
                <span class="step-mark">{state === "done" ? "✓" : state === "active" ? <Spinner size="small" /> : "○"}</span>
                {tk(titleKey)}
              </li>
            );
          })}
        </ol>
        <MessageLine kind="error" text={panel.jobError.value} testId="device-backup-error" />
        {view.patienceNote && (
          <p class="inline-note">
            {tk("intake.device.progress.patience")}
          </p>
        )}
      </div>
      <div class="modal-actions">
        <button
          type="button"
          class="btn"
          data-testid="device-backup-cancel"
          disabled={stopping}
          onClick={() => void panel.cancelJob()}
        >
          {stopping ? tk("common.cancelling") : tk("common.cancel")}
        </button>
      </div>
    </>
  );
}

// The dialog: the chooser, or the job's progress while one works.
export function DeviceBackupDialog() {
  const titleId = useId();
  if (!panel.available.value || !panel.chooser.value) return null;
  const showingProgress = panel.working.value && panel.progress.value !== null;
  return (
    <Modal onBackdrop={panel.closeChooser} labelledBy={titleId} variant="snapshot-modal">
      {showingProgress ? <ProgressPane titleId={titleId} /> : <Chooser titleId={titleId} />}
    </Modal>
  );
}
