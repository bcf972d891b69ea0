// The connected-iPhone backup panel: which device leads, what the method button, the USB card and
// the progress view say, and how a progress record moves the job. Pure: the state module and the
// view supply the devices, the flags and the translation.
import type { ConnectedBackupDeviceRow, DeviceBackupProgressRow } from "../commands";
import { formatBytes } from "./format";

type Params = Record<string, string | number>;

// A text to show: a phrase of the translation table (with its placeholders), or a text of the core
// (a status detail, an error), which is shown as sent unless the table happens to know it.
export type PanelText = { phrase: string; params?: Params } | { core: string };

const phrase = (text: string, params?: Params): PanelText => (params ? { phrase: text, params } : { phrase: text });
const core = (text: string): PanelText => ({ core: text });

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
    return phrase("Corvane needs approx. {needed} free on this Mac, but only {available} is available.", {
      needed: formatBytes(device.requiredLocalSpaceBytes),
      available: formatBytes(device.availableLocalSpaceBytes),
    });
  }
  return phrase("Please free up space on this Mac before starting the connected iPhone backup here.");
}

// What the panel knows when it draws the method button and the card.
export interface DetectionState {
  devices: readonly ConnectedBackupDeviceRow[];
  checking: boolean;
  loaded: boolean;
  working: boolean;
  stopping: boolean;
  detectionError: string;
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

const NOT_READY_YET = "A connected iPhone was detected, but it is not ready for backup yet.";

function notReadyDetail(device: ConnectedBackupDeviceRow): PanelText {
  const detail = (device.statusDetail ?? "").trim();
  return detail ? core(detail) : phrase(NOT_READY_YET);
}

export function methodButton(state: DetectionState): MethodButtonView {
  const { devices } = state;
  const primary = primaryDevice(devices);
  const firstCheck = state.checking && !state.loaded;
  const several = devices.length > 1;

  let label: PanelText;
  if (firstCheck) label = phrase("Checking for connected iPhone");
  else if (several) {
    label = primary?.readyForBackup
      ? phrase("iPhones connected • Choose one to start")
      : phrase("iPhones connected • One needs attention");
  } else if (!primary) label = phrase("Connect iPhone to back up from app");
  else if (primary.readyForBackup) label = phrase("iPhone connected • Start backup from app");
  else if (isShortOfSpace(primary)) {
    label = knownBytes(primary.requiredLocalSpaceBytes)
      ? phrase("iPhone connected • Need {needed} free on this Mac", { needed: formatBytes(primary.requiredLocalSpaceBytes) })
      : phrase("iPhone connected • Free up disk space");
  } else if (primary.statusCode === "locked") label = phrase("iPhone connected • Unlock to continue");
  else if (isTrustState(primary)) label = phrase("iPhone connected • Trust this Mac to continue");
  else label = phrase("iPhone connected • Needs attention");

  let chip: PanelText;
  if (state.stopping) chip = phrase("Stopping…");
  else if (state.working) chip = phrase("Working");
  else if (firstCheck) chip = phrase("Checking…");
  else if (!primary) chip = state.detectionError ? phrase("Detection issue") : phrase("Not connected");
  else if (primary.readyForBackup) chip = several ? phrase("{count} connected", { count: devices.length }) : phrase("Ready");
  else if (isShortOfSpace(primary)) chip = phrase("Low disk space");
  else if (primary.statusCode === "locked") chip = phrase("Unlock iPhone");
  else if (isTrustState(primary)) chip = phrase("Trust required");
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
  if (state.stopping) description = phrase("Stopping the connected iPhone backup and cleaning up temporary files.");
  else if (state.working && progressDetail) description = core(progressDetail);
  else if (firstCheck) description = phrase("Looking for connected iPhones that are available for local backup and import.");
  else if (!primary) {
    description = state.detectionError
      ? core(state.detectionError)
      : phrase("When an unlocked trusted iPhone is connected by USB, this becomes available automatically.");
  } else if (several && primary.readyForBackup) {
    description = phrase(
      "{count} iPhones are connected. Choose one, create a fresh backup here, keep only the required files, and import automatically.",
      { count: devices.length },
    );
  } else if (primary.readyForBackup) {
    description = phrase(
      "{device} is connected by USB and ready. Create a fresh backup here, keep only the required files, and import automatically.",
      { device: primary.deviceName },
    );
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
      title: phrase("Checking for a connected iPhone"),
      body: phrase("Corvane is looking for an unlocked trusted iPhone that can be backed up directly from the app."),
      tone: "slate",
    };
  }
  if (!primary) {
    return {
      title: phrase("Create the backup here in Corvane"),
      body: phrase("Connect an unlocked trusted iPhone by USB to create a temporary backup here and import it automatically."),
      tone: "primary",
    };
  }
  if (state.devices.length > 1 && primary.readyForBackup) {
    return {
      title: phrase("{count} iPhones are ready", { count: state.devices.length }),
      body: phrase("Choose the device you want, create a fresh temporary backup here, and import it without leaving the app."),
      tone: "success",
    };
  }
  if (primary.readyForBackup) {
    return {
      title: phrase("{device} is ready for app backup", { device: primary.deviceName }),
      body: phrase(
        "This is the fastest path when you want the freshest snapshot. The app keeps only the required files and cleans up the temporary capture workspace after import.",
      ),
      tone: "success",
    };
  }
  if (isShortOfSpace(primary)) {
    return { title: phrase("Not enough disk space for app backup"), body: shortOfSpaceSentence(primary), tone: "danger" };
  }
  if (primary.statusCode === "locked") {
    return {
      title: phrase("{device} is connected but locked", { device: primary.deviceName }),
      body: phrase("Unlock the iPhone and keep it awake so Corvane can start the in-app backup flow."),
      tone: "warning",
    };
  }
  if (isTrustState(primary)) {
    return {
      title: phrase("Trust this Mac on the iPhone"),
      body: phrase("Accept the trust prompt on the device, then come back here to start the backup from inside Corvane."),
      tone: "warning",
    };
  }
  return { title: phrase("Connected iPhone needs attention"), body: notReadyDetail(primary), tone: "warning" };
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
  if (devices.length === 1 && devices[0]!.readyForBackup) return { kind: "startNow", device: devices[0]! };
  return { kind: "choose", selected: primaryDevice(devices)?.deviceId ?? null };
}

// The record shown from the click until the core's first answer.
export function seededProgress(device: ConnectedBackupDeviceRow, nowMs: number): DeviceBackupProgressRow {
  return {
    deviceId: device.deviceId,
    deviceName: device.deviceName,
    stage: "starting",
    label: "Starting backup",
    progress: 0.02,
    detail: "Creating a temporary backup workspace and starting the iPhone backup.",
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
export function startArguments(device: ConnectedBackupDeviceRow) {
  return {
    deviceId: device.deviceId,
    deviceName: device.deviceName,
    retainMedia: true,
    includeVideoAttachments: true,
    replaceExistingImports: false,
  };
}

export type JobEnd =
  | { kind: "completed"; importId: string }
  | { kind: "cancelled" }
  | { kind: "failed"; error: string };

// What a final record means for the panel; null while the job runs.
export function jobEnd(record: DeviceBackupProgressRow): JobEnd | null {
  if (record.status === "running") return null;
  if (record.status === "completed" && record.summary) return { kind: "completed", importId: record.summary.importId };
  if (record.status === "cancelled") return { kind: "cancelled" };
  const error = (record.error ?? "").trim() || (record.detail ?? "").trim() || "Connected iPhone backup failed.";
  return { kind: "failed", error };
}

export const STEP_TITLES = [
  "Temporary backup created",
  "Required files retained",
  "Messages and attachments indexed",
  "Conversation index built",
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
  if (stopping) return phrase("Stopping backup and cleaning up");
  const stage = record.stage;
  if (stage === "starting" || stage === "backing_up") return phrase("Creating temporary local backup");
  if (stage === "backup_complete") return phrase("Backup captured");
  if (stage === "retaining_snapshot") return phrase("Retaining required files locally");
  if (stage === "opening_source" || stage === "loading_contacts") return phrase("Opening message database");
  if (INDEXING_STAGES.has(stage)) return phrase("Indexing messages and attachments");
  if (stage === "finalizing") return phrase("Building conversation index");
  if (stage === "completed") return phrase("Import complete");
  const label = (record.label ?? "").trim();
  return label ? phrase(label) : phrase("Preparing import");
}

function backupDetail(record: DeviceBackupProgressRow): PanelText[] {
  const parts: PanelText[] = [];
  const files = record.fileCount ?? 0;
  const copied = record.copiedBytes ?? 0;
  const total = record.approxTotalBytes ?? 0;
  if (files > 0) parts.push(phrase("Files copied: {count}", { count: files }));
  if (copied > 0 && total > 0) {
    parts.push(phrase("{copied} copied out of approx. {total}", { copied: formatBytes(copied), total: formatBytes(total) }));
  } else if (copied > 0) {
    parts.push(phrase("{copied} copied", { copied: formatBytes(copied) }));
  }
  if (parts.length > 0) return parts;
  if (total > 0) return [phrase("Approx. {total} to copy", { total: formatBytes(total) })];
  return [phrase("Waiting for the iPhone backup to begin writing files.")];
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
    detail = [core(text || "Writing messages into the local Corvane database.")];
  }
  return {
    title: stopping
      ? phrase("Stopping backup and import...")
      : phase === "backup"
        ? phrase("Creating backup from iPhone...")
        : phrase("Importing messages from backup..."),
    stage: stageText(record, stopping),
    barPercent: indeterminate ? null : progress * 100,
    roundedPercent: indeterminate ? null : Math.round(progress * 100),
    detail,
    steps: STEP_TITLES.map((_, index) =>
      phase === "completed" || index < current ? "done" : index === current ? "active" : "pending",
    ),
    patienceNote: phase === "backup",
  };
}

// The selector's entry for a device.
export function deviceOptionText(device: ConnectedBackupDeviceRow): string {
  return `${device.deviceName} · ${device.deviceId}`;
}
