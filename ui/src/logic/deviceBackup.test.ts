import { describe, expect, it } from "vitest";
import type { ConnectedBackupDeviceRow, DeviceBackupProgressRow } from "../commands";
import { EN_KEYED } from "../i18n/tables";
import {
  flowStart,
  jobEnd,
  methodButton,
  phaseOf,
  progressView,
  refreshedSelection,
  startArguments,
  usbCard,
  type DetectionState,
  type PanelText,
} from "./deviceBackup";

function device(change: Partial<ConnectedBackupDeviceRow> = {}): ConnectedBackupDeviceRow {
  return {
    deviceId: "00008110-001A2B3C4D5E801E",
    deviceName: "Anna's iPhone",
    productName: "iPhone15,2",
    deviceStorageUsedBytes: 500,
    deviceStorageTotalBytes: 1000,
    approximateBackupBytes: 2 * 1024 ** 3,
    requiredLocalSpaceBytes: 2 * 1024 ** 3,
    availableLocalSpaceBytes: 10 * 1024 ** 3,
    connectionKind: "usb",
    statusCode: "ready",
    statusLabel: "Ready",
    statusDetail: "Keep the iPhone unlocked during backup.",
    readyForBackup: true,
    locked: false,
    encryptsBackups: false,
    ...change,
  };
}
const locked = device({ deviceId: "B".repeat(24), statusCode: "locked", statusLabel: "iPhone locked", readyForBackup: false, locked: true, statusDetail: "Unlock it." });
const lowSpace = device({ statusCode: "insufficient_local_space", statusLabel: "Not enough disk space", readyForBackup: false });
const trusting = device({ statusCode: "trust_pending", statusLabel: "Trust pending", readyForBackup: false });
const odd = device({ statusCode: "needs_attention", statusLabel: "Needs attention", readyForBackup: false, statusDetail: null });

function state(change: Partial<DetectionState> = {}): DetectionState {
  return { devices: [], checking: false, loaded: true, working: false, stopping: false, detectionError: "", progressDetail: null, ...change };
}
// A text as the tests read it: the page's own as its English with its parameters, the core's as sent.
const text = (t: PanelText) => (typeof t === "string" ? ["core", t] : [EN_KEYED[t.key] ?? `no row: ${t.key}`, t.params ?? {}]);

function record(change: Partial<DeviceBackupProgressRow> = {}): DeviceBackupProgressRow {
  return {
    deviceId: "id",
    deviceName: "Anna's iPhone",
    stage: "backing_up",
    label: "Backing up iPhone",
    progress: 0.2,
    detail: null,
    approxTotalBytes: null,
    copiedBytes: null,
    fileCount: null,
    updatedAtMs: 1,
    status: "running",
    error: null,
    summary: null,
    ...change,
  };
}

describe("the method button", () => {
  const rows: Array<[string, DetectionState, unknown[], unknown[], string, unknown[], boolean]> = [
    ["first check", state({ checking: true, loaded: false }), ["Checking for connected iPhone", {}], ["Checking…", {}], "neutral",
      ["Looking for connected iPhones that are available for local backup and import.", {}], true],
    ["no device", state(), ["Connect iPhone to back up from app", {}], ["Not connected", {}], "neutral",
      ["When an unlocked trusted iPhone is connected by USB, this becomes available automatically.", {}], true],
    ["detection error", state({ detectionError: "ERROR: Unable to retrieve device list!" }), ["Connect iPhone to back up from app", {}],
      ["Detection issue", {}], "warning", ["core", "ERROR: Unable to retrieve device list!"], true],
    ["one ready", state({ devices: [device()] }), ["iPhone connected • Start backup from app", {}], ["Ready", {}], "plain",
      ["{device} is connected by USB and ready. Create a fresh backup here, keep only the required files, and import automatically.", { device: "Anna's iPhone" }], false],
    ["two, one ready", state({ devices: [locked, device()] }), ["iPhones connected • Choose one to start", {}], ["{count} connected", { count: 2 }], "plain",
      ["{count} iPhones are connected. Choose one, create a fresh backup here, keep only the required files, and import automatically.", { count: 2 }], false],
    ["two, none ready", state({ devices: [locked, trusting] }), ["iPhones connected • One needs attention", {}], ["Unlock iPhone", {}], "warning",
      ["core", "Unlock it."], false],
    ["short of space", state({ devices: [lowSpace] }), ["iPhone connected • Need {needed} free on this Mac", { needed: "2.0 GB" }], ["Low disk space", {}], "danger",
      ["core", "Keep the iPhone unlocked during backup."], false],
    ["short of space, size unknown", state({ devices: [{ ...lowSpace, requiredLocalSpaceBytes: null }] }), ["iPhone connected • Free up disk space", {}],
      ["Low disk space", {}], "danger", ["core", "Keep the iPhone unlocked during backup."], false],
    ["trust", state({ devices: [trusting] }), ["iPhone connected • Trust this Mac to continue", {}], ["Trust required", {}], "warning",
      ["core", "Keep the iPhone unlocked during backup."], false],
    ["other state", state({ devices: [odd] }), ["iPhone connected • Needs attention", {}], ["core", "Needs attention"], "warning",
      ["A connected iPhone was detected, but it is not ready for backup yet.", {}], false],
    ["working", state({ devices: [device()], working: true, progressDetail: "Copied 1.0 MB" }), ["iPhone connected • Start backup from app", {}],
      ["Working", {}], "plain", ["core", "Copied 1.0 MB"], true],
    ["stopping", state({ devices: [device()], working: true, stopping: true, progressDetail: "x" }), ["iPhone connected • Start backup from app", {}],
      ["Stopping…", {}], "plain", ["Stopping the connected iPhone backup and cleaning up temporary files.", {}], true],
  ];
  it.each(rows)("%s", (_name, input, label, chip, tone, description, disabled) => {
    const view = methodButton(input);
    expect(text(view.label)).toEqual(label);
    expect(text(view.chip)).toEqual(chip);
    expect(view.chipTone).toBe(tone);
    expect(text(view.description)).toEqual(description);
    expect(view.disabled).toBe(disabled);
  });
});

describe("the USB card", () => {
  const rows: Array<[string, DetectionState, unknown[], string]> = [
    ["checking", state({ checking: true, loaded: false, devices: [device()] }), ["Checking for a connected iPhone", {}], "slate"],
    ["none", state(), ["Create the backup here in Corvane", {}], "primary"],
    ["several ready", state({ devices: [device(), locked] }), ["{count} iPhones are ready", { count: 2 }], "success"],
    ["one ready", state({ devices: [device()] }), ["{device} is ready for app backup", { device: "Anna's iPhone" }], "success"],
    ["low space", state({ devices: [lowSpace] }), ["Not enough disk space for app backup", {}], "danger"],
    ["locked", state({ devices: [locked] }), ["{device} is connected but locked", { device: "Anna's iPhone" }], "warning"],
    ["trust", state({ devices: [trusting] }), ["Trust this Mac on the iPhone", {}], "warning"],
    ["other", state({ devices: [odd] }), ["Connected iPhone needs attention", {}], "warning"],
  ];
  it.each(rows)("%s", (_name, input, title, tone) => {
    const card = usbCard(input);
    expect(text(card.title)).toEqual(title);
    expect(card.tone).toBe(tone);
  });
  it("tells how much space is missing when both sizes are known", () => {
    expect(text(usbCard(state({ devices: [lowSpace] })).body)).toEqual([
      "Corvane needs approx. {needed} free on this Mac, but only {available} is available.",
      { needed: "2.0 GB", available: "10.0 GB" },
    ]);
    expect(text(usbCard(state({ devices: [{ ...lowSpace, availableLocalSpaceBytes: null }] })).body)).toEqual([
      "Please free up space on this Mac before starting the connected iPhone backup here.",
      {},
    ]);
  });
});

describe("starting the flow and the chooser", () => {
  it("starts one ready iPhone at once and lets the user choose among several", () => {
    expect(flowStart([])).toEqual({ kind: "nothing" });
    expect(flowStart([device()])).toEqual({ kind: "startNow", device: device() });
    expect(flowStart([locked])).toEqual({ kind: "choose", selected: locked.deviceId });
    expect(flowStart([locked, device()])).toEqual({ kind: "choose", selected: device().deviceId });
    // A phone that encrypts its backups waits in the chooser for its password.
    const encrypting = device({ encryptsBackups: true });
    expect(flowStart([encrypting])).toEqual({ kind: "choose", selected: encrypting.deviceId });
  });
  it("keeps the selection while its device is listed", () => {
    expect(refreshedSelection([locked, device()], locked.deviceId)).toBe(locked.deviceId);
    expect(refreshedSelection([locked, device()], "gone")).toBe(device().deviceId);
    expect(refreshedSelection([], "gone")).toBeNull();
  });
  it("always keeps media with video and never replaces imports", () => {
    expect(startArguments(device())).toEqual({
      deviceId: device().deviceId,
      deviceName: "Anna's iPhone",
      retainMedia: true,
      includeVideoAttachments: true,
      replaceExistingImports: false,
    });
  });
  it("sends a backup password only for a phone that encrypts its backups, and only a typed one", () => {
    const encrypting = device({ encryptsBackups: true });
    expect(startArguments(encrypting, " secret ")).toMatchObject({ backupPassword: " secret " });
    expect(startArguments(encrypting, "   ")).not.toHaveProperty("backupPassword");
    expect(startArguments(device(), "secret")).not.toHaveProperty("backupPassword");
  });
});

describe("the progress view", () => {
  it("maps stages to phases", () => {
    const phases = ["starting", "backing_up", "backup_complete", "retaining_snapshot", "opening_source", "importing_messages", "finalizing", "completed", "unknown_stage"].map(phaseOf);
    expect(phases).toEqual(["backup", "backup", "snapshot", "snapshot", "indexing", "indexing", "finalizing", "completed", "backup"]);
  });
  it("shows an activity bar while backing up and the exact percentage afterwards", () => {
    const backing = progressView(record({ copiedBytes: 3 * 1024 ** 2, approxTotalBytes: 2 * 1024 ** 3, fileCount: 12 }), false);
    expect(backing.barPercent).toBeNull();
    expect(backing.detail.map(text)).toEqual([
      ["Files copied: {count}", { count: 12 }],
      ["{copied} copied out of approx. {total}", { copied: "3.0 MB", total: "2.0 GB" }],
    ]);
    expect(backing.steps).toEqual(["active", "pending", "pending", "pending"]);
    expect(backing.patienceNote).toBe(true);

    const indexing = progressView(record({ stage: "importing_messages", progress: 0.8734, detail: "1,200 of 2,000 attachments" }), false);
    expect(indexing.barPercent).toBeCloseTo(87.34);
    expect(indexing.roundedPercent).toBe(87);
    expect(text(indexing.stage)).toEqual(["Indexing messages and attachments", {}]);
    expect(indexing.detail.map(text)).toEqual([["core", "1,200 of 2,000 attachments"]]);
    expect(indexing.steps).toEqual(["done", "done", "active", "pending"]);
    expect(progressView(record({ stage: "completed", progress: 1 }), false).steps).toEqual(["done", "done", "done", "done"]);
  });
  it("describes a backup that has not written anything yet", () => {
    expect(progressView(record(), false).detail.map(text)).toEqual([["Waiting for the iPhone backup to begin writing files.", {}]]);
    expect(progressView(record({ approxTotalBytes: 1024 }), false).detail.map(text)).toEqual([["Approx. {total} to copy", { total: "1.0 KB" }]]);
    expect(progressView(record({ copiedBytes: 2048 }), false).detail.map(text)).toEqual([["{copied} copied", { copied: "2.0 KB" }]]);
  });
  it("says it is stopping", () => {
    const view = progressView(record(), true);
    expect(text(view.title)).toEqual(["Stopping backup and import...", {}]);
    expect(text(view.stage)).toEqual(["Stopping backup and cleaning up", {}]);
  });
});

describe("the end of a job", () => {
  const summary = {
    importId: "import-7",
    libraryDbPath: "",
    sourceSmsDbPath: "",
    sourceSmsDbSizeBytes: 0,
    sourceSchemaVariant: "",
    messageCount: 1,
    chatCount: 1,
    handleCount: 1,
    chatlessMessageCount: 0,
    importedAtMs: 1,
  };
  it.each([
    ["running", record(), null],
    ["completed", record({ status: "completed", summary }), { kind: "completed", importId: "import-7" }],
    ["cancelled", record({ status: "cancelled", detail: "Connected iPhone backup was stopped. Nothing was imported." }), { kind: "cancelled" }],
    ["failed", record({ status: "failed", error: "boom", detail: "boom" }), { kind: "failed", error: "boom" }],
    ["completed without a summary", record({ status: "completed", detail: "odd" }), { kind: "failed", error: "odd" }],
    ["failed without words", record({ status: "failed" }), { kind: "failed", error: { key: "intake.device.error.failed" } }],
    ["failed for a password", record({ status: "failed", error: "incorrect backup password" }), { kind: "failed", error: { key: "intake.error.incorrectPassword" } }],
  ])("%s", (_name, input, end) => {
    expect(jobEnd(input as DeviceBackupProgressRow)).toEqual(end);
  });
});
