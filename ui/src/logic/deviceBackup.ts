// The connected-iPhone backup panel: which device leads, what the method button, the USB card and
// the progress view say, and how a progress record moves the job. Pure: the state module and the
// view supply the devices, the flags and the translation.
import type { ConnectedBackupDeviceRow, DeviceBackupProgressRow } from "../commands";
import type { LineText, Params, TranslateKey } from "../i18n/translate";
import { userFacingError } from "./errors";
import { formatBytes } from "./format";

// A text to show: the page's own by its key (with its placeholders), or a text of the core (a
// status detail, an error), which is shown as sent unless the phrase table knows it.
export type PanelText = LineText;

const keyed = (key: string, params?: Params): PanelText => (params ? { key, params } : { key });
const core = (text: string): PanelText => text;

export type Phase = "backup" | "snapshot" | "indexing" | "finalizing" | "completed";

const INDEXING_STAGES = new Set([
  "opening_source",
  "loading_contacts",
  "importing",
  "importing_handles",
  "importing_chats",
  "linking_participants",
  "importing_messages",
  "importing_attachments",
]);

export function phaseOf(stage: string): Phase {
  if (stage === "backup_complete" || stage === "retaining_snapshot") return "snapshot";
  if (INDEXING_STAGES.has(stage)) return "indexing";
  if (stage === "finalizing") return "finalizing";
  if (stage === "completed") return "completed";
  return "backup";
}

// The first device ready for a backup, else the first device, else none.
export function primaryDevice(devices: readonly ConnectedBackupDeviceRow[]): ConnectedBackupDeviceRow | null {
  return devices.find((device) => device.readyForBackup) ?? devices[0] ?? null;
}

export function isShortOfSpace(device: ConnectedBackupDeviceRow): boolean {
  return device.statusCode === "insufficient_local_space";
}

const TRUST_STATES = new Set(["trust_required", "trust_pending", "trust_denied"]);
export function isTrustState(device: ConnectedBackupDeviceRow): boolean {
  return TRUST_STATES.has(device.statusCode);
}

function knownBytes(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function shortOfSpaceSentence(device: ConnectedBackupDeviceRow): PanelText {
  if (knownBytes(device.requiredLocalSpaceBytes) && knownBytes(device.availableLocalSpaceBytes)) {
    return keyed("intake.device.shortOfSpace.known", {
      needed: formatBytes(device.requiredLocalSpaceBytes),
      available: formatBytes(device.availableLocalSpaceBytes),
    });
  }
  return keyed("intake.device.shortOfSpace.unknown");
}

// What the panel knows when it draws the method button and the card.
export interface DetectionState {
  devices: readonly ConnectedBackupDeviceRow[];
  checking: boolean;
  loaded: boolean;
  working: boolean;
  stopping: boolean;
  detectionError: LineText;
  progressDetail: string | null;
}

export type ChipTone = "danger" | "plain" | "warning" | "neutral";
export type ButtonStyle = "ready" | "blocked" | "attention" | "idle";

export interface MethodButtonView {
  label: PanelText;
  chip: PanelText;
  chipTone: ChipTone;
  description: PanelText;
  style: ButtonStyle;
  disabled: boolean;
}

function notReadyDetail(device: ConnectedBackupDeviceRow): PanelText {
  const detail = (device.statusDetail ?? "").trim();
  return detail ? core(detail) : keyed("intake.device.notReadyYet");
}

export function methodButton(state: DetectionState): MethodButtonView {
  const { devices } = state;
  const primary = primaryDevice(devices);
  // `checking` is set only by a check someone waits for (the first listing, a click on the button),
  // never by the background polls: the button shows it at once, whatever was listed before.
  const firstCheck = state.checking;
  const several = devices.length > 1;

  let label: PanelText;
  if (firstCheck) label = keyed("intake.device.method.checking");
  else if (several) {
    label = primary?.readyForBackup
      ? keyed("intake.device.method.severalReady")
      : keyed("intake.device.method.severalAttention");
  } else if (!primary) label = keyed("intake.device.method.none");
  else if (primary.readyForBackup) label = keyed("intake.device.method.ready");
  else if (isShortOfSpace(primary)) {
    label = knownBytes(primary.requiredLocalSpaceBytes)
      ? keyed("intake.device.method.shortOfSpaceKnown", { needed: formatBytes(primary.requiredLocalSpaceBytes) })
      : keyed("intake.device.method.shortOfSpace");
  } else if (primary.statusCode === "locked") label = keyed("intake.device.method.locked");
  else if (isTrustState(primary)) label = keyed("intake.device.method.trust");
  else label = keyed("intake.device.method.attention");

  let chip: PanelText;
  if (state.stopping) chip = keyed("intake.device.chip.stopping");
  else if (state.working) chip = keyed("intake.device.chip.working");
  else if (firstCheck) chip = keyed("intake.device.chip.checking");
  else if (!primary) chip = state.detectionError ? keyed("intake.device.chip.detectionIssue") : keyed("intake.device.chip.notConnected");
  else if (primary.readyForBackup) chip = several ? keyed("intake.device.chip.connected", { count: devices.length }) : keyed("intake.device.chip.ready");
  else if (isShortOfSpace(primary)) chip = keyed("intake.device.chip.lowSpace");
  else if (primary.statusCode === "locked") chip = keyed("intake.device.chip.locked");
  else if (isTrustState(primary)) chip = keyed("intake.device.chip.trust");
  else chip = core(primary.statusLabel);

  let chipTone: ChipTone;
  let style: ButtonStyle;
  if (!primary) {
    chipTone = state.detectionError ? "warning" : "neutral";
    style = "idle";
  } else if (isShortOfSpace(primary)) {
    chipTone = "danger";
    style = "blocked";
  } else if (primary.readyForBackup) {
    chipTone = "plain";
    style = "ready";
  } else {
    chipTone = "warning";
    style = "attention";
  }

  let description: PanelText;
  const progressDetail = (state.progressDetail ?? "").trim();
  if (state.stopping) description = keyed("intake.device.method.stoppingDesc");
  else if (state.working && progressDetail) description = core(progressDetail);
  else if (firstCheck) description = keyed("intake.device.method.checkingDesc");
  else if (!primary) {
    description = state.detectionError
      ? state.detectionError
      : keyed("intake.device.method.noneDesc");
  } else if (several && primary.readyForBackup) {
    description = keyed("intake.device.method.severalDesc", { count: devices.length });
  } else if (primary.readyForBackup) {
    description = keyed("intake.device.method.readyDesc", { device: primary.deviceName });
  } else description = notReadyDetail(primary);

  return {
    label,
    chip,
    chipTone,
    description,
    style,
    disabled: devices.length === 0 || state.checking || state.working,
  };
}

export type CardTone = "slate" | "success" | "danger" | "warning" | "primary";

export interface UsbCardView {
  title: PanelText;
  body: PanelText;
  tone: CardTone;
}

export function usbCard(state: Pick<DetectionState, "devices" | "checking" | "loaded">): UsbCardView {
  const primary = primaryDevice(state.devices);
  if (state.checking && !state.loaded) {
    return {
      title: keyed("intake.device.card.checking.title"),
      body: keyed("intake.device.card.checking.body"),
      tone: "slate",
    };
  }
  if (!primary) {
    return {
      title: keyed("intake.device.card.none.title"),
      body: keyed("intake.device.card.none.body"),
      tone: "primary",
    };
  }
  if (state.devices.length > 1 && primary.readyForBackup) {
    return {
      title: keyed("intake.device.card.severalReady.title", { count: state.devices.length }),
      body: keyed("intake.device.card.severalReady.body"),
      tone: "success",
    };
  }
  if (primary.readyForBackup) {
    return {
      title: keyed("intake.device.card.ready.title", { device: primary.deviceName }),
      body: keyed("intake.device.card.ready.body"),
      tone: "success",
    };
  }
  if (isShortOfSpace(primary)) {
    return { title: keyed("intake.device.card.shortOfSpace.title"), body: shortOfSpaceSentence(primary), tone: "danger" };
  }
  if (primary.statusCode === "locked") {
    return {
      title: keyed("intake.device.card.locked.title", { device: primary.deviceName }),
      body: keyed("intake.device.card.locked.body"),
      tone: "warning",
    };
  }
  if (isTrustState(primary)) {
    return {
      title: keyed("intake.device.card.trust.title"),
      body: keyed("intake.device.card.trust.body"),
      tone: "warning",
    };
  }
  return { title: keyed("intake.device.card.attention.title"), body: notReadyDetail(primary), tone: "warning" };
}

// The chooser's selection after the list changed: kept while that device is listed, else the
// primary device, else none.
export function refreshedSelection(devices: readonly ConnectedBackupDeviceRow[], selected: string | null): string | null {
  if (selected !== null && devices.some((device) => device.deviceId === selected)) return selected;
  return primaryDevice(devices)?.deviceId ?? null;
}

// What a click on the method button does once the devices are polled.
export type FlowStart =
  | { kind: "nothing" }
  | { kind: "startNow"; device: ConnectedBackupDeviceRow }
  | { kind: "choose"; selected: string | null };

export function flowStart(devices: readonly ConnectedBackupDeviceRow[]): FlowStart {
  if (devices.length === 0) return { kind: "nothing" };
  // A phone that encrypts its backups waits in the chooser for its backup password.
  if (devices.length === 1 && devices[0]!.readyForBackup && !devices[0]!.encryptsBackups) {
    return { kind: "startNow", device: devices[0]! };
  }
  return { kind: "choose", selected: primaryDevice(devices)?.deviceId ?? null };
}

// The record shown from the click until the core's first answer, its texts in the page's language.
export function seededProgress(device: ConnectedBackupDeviceRow, nowMs: number, tk: TranslateKey): DeviceBackupProgressRow {
  return {
    deviceId: device.deviceId,
    deviceName: device.deviceName,
    stage: "starting",
    label: tk("intake.device.progress.seed.label"),
    progress: 0.02,
    detail: tk("intake.device.progress.seed.detail"),
    approxTotalBytes: device.approximateBackupBytes,
    copiedBytes: null,
    fileCount: null,
    updatedAtMs: nowMs,
    status: "running",
    error: null,
    summary: null,
  };
}

// The arguments of the start command: device backups always keep media with video and audio, and
// never replace existing imports, whatever the import options of the Backups view say.
export function startArguments(device: ConnectedBackupDeviceRow, backupPassword = "") {
  return {
    deviceId: device.deviceId,
    deviceName: device.deviceName,
    retainMedia: true,
    includeVideoAttachments: true,
    replaceExistingImports: false,
    ...(device.encryptsBackups && backupPassword.trim() !== "" ? { backupPassword } : {}),
  };
}

export type JobEnd =
  | { kind: "completed"; importId: string }
  | { kind: "cancelled" }
  | { kind: "failed"; error: LineText };

// What a final record means for the panel; null while the job runs.
export function jobEnd(record: DeviceBackupProgressRow): JobEnd | null {
  if (record.status === "running") return null;
  if (record.status === "completed" && record.summary) return { kind: "completed", importId: record.summary.importId };
  if (record.status === "cancelled") return { kind: "cancelled" };
  const error = (record.error ?? "").trim() || (record.detail ?? "").trim();
  return { kind: "failed", error: error ? userFacingError(error) : keyed("intake.device.error.failed") };
}

export const STEP_TITLE_KEYS = [
  "intake.device.progress.step.backup",
  "intake.device.progress.step.retained",
  "intake.device.progress.step.indexed",
  "intake.device.progress.step.finalized",
] as const;

export type StepMark = "done" | "active" | "pending";

export interface ProgressView {
  title: PanelText;
  stage: PanelText;
  // Null for the indeterminate bar of a running backup; otherwise the width in percent.
  barPercent: number | null;
  roundedPercent: number | null;
  detail: PanelText[];
  steps: StepMark[];
  patienceNote: boolean;
}

const STEP_INDEX: Record<Phase, number> = { backup: 0, snapshot: 1, indexing: 2, finalizing: 3, completed: 4 };

function stageText(record: DeviceBackupProgressRow, stopping: boolean): PanelText {
  if (stopping) return keyed("intake.device.progress.stage.stopping");
  const stage = record.stage;
  if (stage === "starting" || stage === "backing_up") return keyed("intake.device.progress.stage.backingUp");
  if (stage === "backup_complete") return keyed("intake.device.progress.stage.captured");
  if (stage === "retaining_snapshot") return keyed("intake.device.progress.stage.retaining");
  if (stage === "opening_source" || stage === "loading_contacts") return keyed("intake.importing.stage.opening");
  if (INDEXING_STAGES.has(stage)) return keyed("intake.importing.step.indexingMessages");
  if (stage === "finalizing") return keyed("intake.importing.step.buildingConversationIndex");
  if (stage === "completed") return keyed("intake.importing.stage.complete");
  const label = (record.label ?? "").trim();
  return label ? core(label) : keyed("intake.importing.stage.preparing");
}

function backupDetail(record: DeviceBackupProgressRow): PanelText[] {
  const parts: PanelText[] = [];
  const files = record.fileCount ?? 0;
  const copied = record.copiedBytes ?? 0;
  const total = record.approxTotalBytes ?? 0;
  if (files > 0) parts.push(keyed("intake.device.progress.filesCopied", { count: files }));
  if (copied > 0 && total > 0) {
    parts.push(keyed("intake.device.progress.copiedOfTotal", { copied: formatBytes(copied), total: formatBytes(total) }));
  } else if (copied > 0) {
    parts.push(keyed("intake.device.progress.copied", { copied: formatBytes(copied) }));
  }
  if (parts.length > 0) return parts;
  if (total > 0) return [keyed("intake.device.progress.toCopy", { total: formatBytes(total) })];
  return [keyed("intake.device.progress.waiting")];
}

export function progressView(record: DeviceBackupProgressRow, stopping: boolean): ProgressView {
  const phase = phaseOf(record.stage);
  const indeterminate = phase === "backup" && record.status === "running";
  const progress = Number.isFinite(record.progress) ? record.progress : 0;
  const current = STEP_INDEX[phase];
  let detail: PanelText[];
  if (phase === "backup") detail = backupDetail(record);
  else {
    const text = (record.detail ?? "").trim();
    detail = [text ? core(text) : keyed("intake.device.progress.importing")];
  }
  return {
    title: stopping
      ? keyed("intake.device.progress.title.stopping")
      : phase === "backup"
        ? keyed("intake.device.progress.title.backup")
        : keyed("intake.device.progress.title.import"),
    stage: stageText(record, stopping),
    barPercent: indeterminate ? null : progress * 100,
    roundedPercent: indeterminate ? null : Math.round(progress * 100),
    detail,
    steps: STEP_TITLE_KEYS.map((_, index) =>
      phase === "completed" || index < current ? "done" : index === current ? "active" : "pending",
    ),
    patienceNote: phase === "backup",
  };
}

// The selector's entry for a device.
export function deviceOptionText(device: ConnectedBackupDeviceRow): string {
  return `${device.deviceName} · ${device.deviceId}`;
}
