import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ConnectedBackupDeviceRow, DeviceBackupProgressRow } from "../commands";
import { translatorFor } from "../i18n/tables";
import { lineText, type LineText } from "../i18n/translate";

// The core, played by the test: every call waits until the test answers it.
interface PendingCall {
  name: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}
const calls: PendingCall[] = [];
vi.mock("../commands", () => ({
  call: (name: string, args: Record<string, unknown> = {}) =>
    new Promise((resolve, reject) => calls.push({ name, args, resolve, reject })),
}));
vi.mock("../bridge", async (original) => ({ ...(await original<typeof import("../bridge")>()), isDesktopShell: () => true }));

const panel = await import("./deviceBackup");
const { deviceBackupSupported } = await import("./library");
const intake = await import("./intake");
const shell = await import("./shell");

const english = (text: LineText) => lineText(text, translatorFor("en"));
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const take = (name: string) => {
  const index = calls.findIndex((pending) => pending.name === name);
  expect(index, `a call of ${name}`).toBeGreaterThanOrEqual(0);
  return calls.splice(index, 1)[0]!;
};

function device(change: Partial<ConnectedBackupDeviceRow> = {}): ConnectedBackupDeviceRow {
  return {
    deviceId: "00008110-001A2B3C4D5E801E",
    deviceName: "Anna's iPhone",
    productName: null,
    deviceStorageUsedBytes: null,
    deviceStorageTotalBytes: null,
    approximateBackupBytes: 4096,
    requiredLocalSpaceBytes: 4096,
    availableLocalSpaceBytes: 1 << 30,
    connectionKind: "usb",
    statusCode: "ready",
    statusLabel: "Ready",
    statusDetail: null,
    readyForBackup: true,
    locked: false,
    encryptsBackups: false,
    ...change,
  };
}
function record(change: Partial<DeviceBackupProgressRow>): DeviceBackupProgressRow {
  return {
    deviceId: device().deviceId,
    deviceName: "Anna's iPhone",
    stage: "backing_up",
    label: "Backing up iPhone",
    progress: 0.3,
    detail: null,
    approxTotalBytes: 4096,
    copiedBytes: 10,
    fileCount: 1,
    updatedAtMs: 2,
    status: "running",
    error: null,
    summary: null,
    ...change,
  };
}

// One ready iPhone: the flow starts its job at once.
async function startOneReadyDevice(): Promise<void> {
  const flow = panel.startFlow();
  take("list_connected_backup_devices").resolve([device()]);
  await flush();
  await flush();
  const start = take("start_connected_device_backup_import");
  expect(start.args).toMatchObject({ retainMedia: true, includeVideoAttachments: true, replaceExistingImports: false });
  expect(panel.progress.value?.stage).toBe("starting");
  start.resolve(record({ stage: "starting", progress: 0.02 }));
  await flow;
  take("current_connected_device_backup_progress").resolve(null);
}

beforeEach(() => {
  calls.length = 0;
  deviceBackupSupported.value = true;
  panel.closeChooser();
  panel.working.value = false;
  panel.stopping.value = false;
  panel.devices.value = [];
  intake.infoLine.value = "";
});

describe("a device-backup job in the panel", () => {
  it("starts at once for one ready iPhone and handles a final record once", async () => {
    await startOneReadyDevice();
    expect(panel.working.value).toBe(true);
    panel.receiveProgress(record({ copiedBytes: 2048 }));
    expect(panel.progress.value?.copiedBytes).toBe(2048);

    const cancelled = record({ status: "cancelled", stage: "cancelled", detail: "Connected iPhone backup was stopped. Nothing was imported." });
    panel.receiveProgress(cancelled);  // the event
    panel.receiveProgress(cancelled);  // the job poll, later
    expect(panel.working.value).toBe(false);
    expect(panel.chooser.value).toBeNull();
    expect(english(intake.infoLine.value)).toBe("Connected iPhone backup was stopped. Nothing was imported.");
    // One forced device poll, not two.
    expect(calls.filter((pending) => pending.name === "list_connected_backup_devices")).toHaveLength(1);
  });

  it("runs a second job after a completed one whose event is still the last one received", async () => {
    panel.connectDeviceBackup();
    shell.currentView.value = "Intake";
    await startOneReadyDevice();
    const summary = { importId: "import-1" } as unknown as DeviceBackupProgressRow["summary"];
    shell.deviceBackupProgress.value = record({ status: "completed", stage: "completed", progress: 1, summary });
    expect(panel.working.value).toBe(false);
    expect(shell.currentView.value).toBe("Review");

    // Back in the Backups view, the next job must start and stay open, not finish on the old record.
    shell.currentView.value = "Intake";
    await startOneReadyDevice();
    expect(panel.working.value).toBe(true);
    expect(panel.progress.value?.status).toBe("running");
    expect(shell.currentView.value).toBe("Intake");
  });

  it("asks for the backup password of a phone that encrypts its backups and forgets it once sent", async () => {
    const encrypting = device({ encryptsBackups: true });
    const flow = panel.startFlow();
    take("list_connected_backup_devices").resolve([encrypting]);
    await flow;
    // The chooser waits: nothing starts without the password.
    expect(calls.some((pending) => pending.name === "start_connected_device_backup_import")).toBe(false);
    expect(panel.chooser.value).toEqual({ selected: encrypting.deviceId });
    await panel.startJob();
    expect(english(panel.jobError.value)).toBe("Enter the iPhone's backup password to start.");
    expect(calls.some((pending) => pending.name === "start_connected_device_backup_import")).toBe(false);

    panel.backupPassword.value = "secret";
    const started = panel.startJob();
    const start = take("start_connected_device_backup_import");
    expect(start.args).toMatchObject({ deviceId: encrypting.deviceId, backupPassword: "secret" });
    expect(panel.backupPassword.value).toBe("");
    start.resolve(record({ stage: "starting", progress: 0.02 }));
    await started;
    take("current_connected_device_backup_progress").resolve(null);
  });

  it("shows the check on the click itself, also when a device was listed before", async () => {
    const locked = device({ readyForBackup: false, statusCode: "locked", statusLabel: "iPhone locked", locked: true });
    panel.devices.value = [locked];
    panel.loaded.value = true;
    const flow = panel.startFlow();
    // The listing has not answered yet: the button already says it is checking, and waits.
    expect(english(panel.buttonView.value.label)).toBe("Checking for connected iPhone");
    expect(panel.buttonView.value.disabled).toBe(true);
    take("list_connected_backup_devices").resolve([locked]);
    await flow;
    expect(panel.checking.value).toBe(false);
    expect(english(panel.buttonView.value.label)).not.toBe("Checking for connected iPhone");
  });

  it("falls back to the chooser with the error when the job fails", async () => {
    await startOneReadyDevice();
    panel.receiveProgress(record({ status: "failed", stage: "failed", error: "backup password is required to unlock x" }));
    expect(panel.working.value).toBe(false);
    expect(panel.chooser.value).not.toBeNull();
    expect(panel.progress.value).toBeNull();
    expect(english(panel.jobError.value)).toBe("Enter the backup password to continue.");
  });

  it("reports a cancel that found no running job and keeps the job going", async () => {
    await startOneReadyDevice();
    const cancelling = panel.cancelJob();
    expect(panel.stopping.value).toBe(true);
    take("cancel_connected_device_backup_import").resolve(false);
    await cancelling;
    expect(panel.stopping.value).toBe(false);
    expect(panel.working.value).toBe(true);
    expect(english(panel.jobError.value)).toBe("This connected iPhone backup is no longer running.");
    panel.closeChooser();  // ignored while a job works
    expect(panel.chooser.value).not.toBeNull();
  });

  it("opens the chooser on the first ready iPhone when several are connected", async () => {
    const locked = device({ deviceId: "B".repeat(24), readyForBackup: false, statusCode: "locked" });
    const flow = panel.startFlow();
    take("list_connected_backup_devices").resolve([locked, device()]);
    await flow;
    expect(panel.chooser.value).toEqual({ selected: device().deviceId });
    expect(calls.some((pending) => pending.name === "start_connected_device_backup_import")).toBe(false);
    // A device that is not ready is refused with its own words.
    await panel.startJob(locked);
    expect(english(panel.jobError.value)).toBe("This iPhone is not ready for backup yet.");
  });

  it("never keeps a device listed across a second failed poll in a row", async () => {
    const poll = async (answer: { list?: ConnectedBackupDeviceRow[]; error?: string }) => {
      const polled = panel.pollDevices({ forced: true });
      const pending = take("list_connected_backup_devices");
      if (answer.list) pending.resolve(answer.list);
      else pending.reject(answer.error);
      await polled;
    };
    await poll({ list: [device()] });
    await poll({ error: "lockdownd returned -8" });
    expect(panel.devices.value).toHaveLength(1);  // one hiccup keeps the list
    await poll({ list: [device()] });
    await poll({ error: "lockdownd returned -8" });
    expect(panel.devices.value).toHaveLength(1);  // the count starts again after a good poll
    await poll({ error: "lockdownd returned -8" });
    expect(panel.devices.value).toEqual([]);
    expect(english(panel.buttonView.value.label)).toBe("Connect iPhone to back up from app");
  });

  it("calls nothing when the core does not offer device backup", async () => {
    deviceBackupSupported.value = false;
    await panel.pollDevices({ forced: true });
    expect(calls).toHaveLength(0);
    expect(panel.devices.value).toEqual([]);
  });
});
