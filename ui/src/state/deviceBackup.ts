// The connected-iPhone backup panel's state: the polled device list, the chooser, and the job from
// its start to its final record. The panel exists only when the core says device backup is
// available here (the app.device_backup_available facility) and the page runs in the desktop shell.
import { batch, computed, effect, signal, untracked } from "@preact/signals";
import { isDesktopShell, NOT_IN_DESKTOP_SHELL } from "../bridge";
import { call, type ConnectedBackupDeviceRow, type DeviceBackupProgressRow } from "../commands";
import {
  flowStart,
  jobEnd,
  methodButton,
  refreshedSelection,
  seededProgress,
  startArguments,
  usbCard,
} from "../logic/deviceBackup";
import { userFacingError } from "../logic/errors";
import type { LineText } from "../i18n/translate";
import { tk } from "./i18n";
import * as intake from "./intake";
import { deviceBackupSupported } from "./library";
import { loadImports, openImportInReview } from "./review";
import { deviceBackupProgress, showView } from "./shell";

export const DEVICE_POLL_MS = 1500;
export const JOB_POLL_MS = 1000;

export const devices = signal<ConnectedBackupDeviceRow[]>([]);
export const detectionError = signal<LineText>("");
export const loaded = signal(false);
export const checking = signal(false);
let inFlight = false;
// Polls that failed in a row. One failure keeps the list (a passing hiccup); a device is never
// shown as connected across a second one, since unplugging it can make the listing fail too.
let failedPolls = 0;

// The chooser: closed (null) or open with its selected device id.
export const chooser = signal<{ selected: string | null } | null>(null);
export const working = signal(false);
export const stopping = signal(false);
let finalizing = false;
export const progress = signal<DeviceBackupProgressRow | null>(null);
export const jobError = signal<LineText>("");
// The backup password typed in the chooser for a phone that encrypts its backups. It lives only
// until the start request carries it: it is never kept, logged or shown again.
export const backupPassword = signal("");

export const available = computed(() => deviceBackupSupported.value && isDesktopShell());

export const buttonView = computed(() =>
  methodButton({
    devices: devices.value,
    checking: checking.value,
    loaded: loaded.value,
    working: working.value,
    stopping: stopping.value,
    detectionError: detectionError.value,
    progressDetail: progress.value?.detail ?? null,
  }),
);
export const cardView = computed(() =>
  usbCard({ devices: devices.value, checking: checking.value, loaded: loaded.value }),
);

export const selectedDevice = computed(() => {
  const selected = chooser.value?.selected ?? null;
  return devices.value.find((device) => device.deviceId === selected) ?? null;
});

// Polls the connected devices. Unforced polls are skipped while one is in flight or a job works.
export async function pollDevices(options: { forced?: boolean; showLoading?: boolean } = {}): Promise<void> {
  if (!available.value) {
    batch(() => {
      devices.value = [];
      detectionError.value = "";
      loaded.value = true;
    });
    return;
  }
  if (!options.forced && (inFlight || working.value)) return;
  inFlight = true;
  const showing = options.showLoading === true;
  if (showing) checking.value = true;
  try {
    const list = await call("list_connected_backup_devices");
    failedPolls = 0;
    batch(() => {
      devices.value = list;
      detectionError.value = "";
      loaded.value = true;
      if (chooser.value) chooser.value = { selected: refreshedSelection(list, chooser.value.selected) };
    });
  } catch (error) {
    failedPolls += 1;
    batch(() => {
      detectionError.value = userFacingError(error);
      loaded.value = true;
      if (failedPolls > 1 && devices.value.length > 0) {
        devices.value = [];
        if (chooser.value) chooser.value = { selected: null };
      }
    });
  } finally {
    inFlight = false;
    if (showing) checking.value = false;
  }
}

let deviceTimer: ReturnType<typeof setInterval> | null = null;
let jobTimer: ReturnType<typeof setInterval> | null = null;

// Called when the Backups view shows (or stops showing) its list of all backups.
export function setDevicePolling(active: boolean): void {
  if (deviceTimer !== null) clearInterval(deviceTimer);
  deviceTimer = null;
  if (!active) return;
  void pollDevices({ showLoading: !loaded.value });
  deviceTimer = setInterval(() => void pollDevices(), DEVICE_POLL_MS);
}

// Window focus and the page becoming visible again.
export function pollNow(): void {
  void pollDevices({ forced: true });
}

function stopJobPoll(): void {
  if (jobTimer !== null) clearInterval(jobTimer);
  jobTimer = null;
}

function startJobPoll(): void {
  stopJobPoll();
  const poll = () =>
    void call("current_connected_device_backup_progress")
      .then((record) => {
        if (record) receiveProgress(record);
      })
      .catch(() => {});
  poll();
  jobTimer = setInterval(poll, JOB_POLL_MS);
}

function clearJob(): void {
  stopJobPoll();
  batch(() => {
    working.value = false;
    stopping.value = false;
  });
}

// Every progress record, from the event and from the job poll.
export function receiveProgress(record: DeviceBackupProgressRow): void {
  if (!working.value && !finalizing) return;
  progress.value = record;
  const end = jobEnd(record);
  if (!end || finalizing) return;
  finalizing = true;
  clearJob();
  try {
    if (end.kind === "completed") {
      batch(() => {
        chooser.value = null;
        jobError.value = "";
        progress.value = null;
      });
      void loadImports(false);
      void intake.scan();
      void openImportInReview(end.importId, () => showView("Review"));
    } else if (end.kind === "cancelled") {
      batch(() => {
        chooser.value = null;
        progress.value = null;
        jobError.value = "";
        intake.infoLine.value = { key: "intake.device.stopped" };
      });
      void pollDevices({ forced: true });
    } else {
      batch(() => {
        jobError.value = end.error;
        progress.value = null;
      });
      void pollDevices({ forced: true });
      // An encrypted backup whose password was not accepted is kept: the list shows it for a retry.
      void intake.scan();
    }
  } finally {
    finalizing = false;
  }
}

export async function startJob(device?: ConnectedBackupDeviceRow | null): Promise<void> {
  const target = device ?? selectedDevice.value;
  if (!target || working.value) return;
  if (!target.readyForBackup) {
    jobError.value = (target.statusDetail ?? "").trim() || { key: "intake.device.error.notReady" };
    return;
  }
  const password = backupPassword.value;
  if (target.encryptsBackups && password.trim() === "") {
    jobError.value = { key: "intake.device.error.passwordNeeded" };
    return;
  }
  batch(() => {
    working.value = true;
    stopping.value = false;
    jobError.value = "";
    progress.value = seededProgress(target, Date.now(), tk);
  });
  finalizing = false;
  try {
    const request = startArguments(target, password);
    backupPassword.value = "";
    const first = await call("start_connected_device_backup_import", request);
    if (working.value) progress.value = first;
    startJobPoll();
  } catch (error) {
    clearJob();
    batch(() => {
      jobError.value = userFacingError(error);
      progress.value = null;
    });
    void pollDevices({ forced: true });
  }
}

// The method button.
export async function startFlow(): Promise<void> {
  if (!isDesktopShell()) {
    intake.errorLine.value = NOT_IN_DESKTOP_SHELL;
    return;
  }
  if (!deviceBackupSupported.value) {
    intake.errorLine.value = { key: "intake.device.error.macOnly" };
    return;
  }
  batch(() => {
    jobError.value = "";
    intake.errorLine.value = "";
    intake.accessLine.value = "";
    stopping.value = false;
  });
  // The click answers at once, also when devices were listed before: a slow phone can hold the
  // listing for seconds.
  await pollDevices({ forced: true, showLoading: true });
  const next = flowStart(devices.value);
  if (next.kind === "nothing") return;
  if (next.kind === "startNow") {
    batch(() => {
      chooser.value = { selected: next.device.deviceId };
      progress.value = null;
    });
    // Let the dialog draw before the job starts.
    await new Promise((resolve) => setTimeout(resolve, 0));
    await startJob(next.device);
    return;
  }
  batch(() => {
    chooser.value = { selected: next.selected };
    progress.value = null;
  });
}

export function selectDevice(deviceId: string): void {
  if (chooser.value) chooser.value = { selected: deviceId };
}

// Cancel, the close button and the backdrop: nothing while a job works.
export function closeChooser(): void {
  if (working.value) return;
  stopJobPoll();
  batch(() => {
    chooser.value = null;
    jobError.value = "";
    progress.value = null;
    stopping.value = false;
    backupPassword.value = "";
  });
}

export async function cancelJob(): Promise<void> {
  if (!working.value || stopping.value || !isDesktopShell()) return;
  batch(() => {
    stopping.value = true;
    jobError.value = "";
  });
  try {
    const stopped = await call("cancel_connected_device_backup_import");
    if (!stopped) {
      batch(() => {
        stopping.value = false;
        jobError.value = { key: "intake.device.error.notRunning" };
      });
    }
  } catch (error) {
    batch(() => {
      stopping.value = false;
      jobError.value = userFacingError(error);
    });
  }
}

let connected = false;

// Hands the shell's device-backup-progress events to the progress handler; once per page. Only a
// new event reruns the effect: the handler reads `working` and, on a completion, opens the review,
// and were those reads tracked, the next start (working turning true) would hand the previous job's
// final record, still the last event, to the handler again and end the new job at once.
export function connectDeviceBackup(): void {
  if (connected) return;
  connected = true;
  effect(() => {
    const record = deviceBackupProgress.value;
    if (record) untracked(() => receiveProgress(record));
  });
}
