import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ExportJobRow } from "../commands";
import { importRow } from "../logic/testRows";

// The core, played by the test: it records every call and answers the reads with empty lists.
const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
vi.mock("../commands", () => ({
  call: (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    if (name === "delete_indexed_import") return Promise.resolve(true);
    if (name === "list_backup_probes") return Promise.resolve({ rows: [], warnings: [] });
    if (name.startsWith("list_") || name.startsWith("get_")) return Promise.resolve([]);
    return Promise.resolve(null);
  },
}));
vi.mock("../bridge", async (original) => ({ ...(await original<typeof import("../bridge")>()), isDesktopShell: () => true }));

const intake = await import("./intake");
const history = await import("./history");

const deletions = () => calls.filter((call) => call.name.startsWith("delete_"));

const job: ExportJobRow = {
  exportJobId: "export-1",
  importId: "import-1",
  status: "completed",
  format: "pdf",
  scopeJson: "{}",
  outputDir: "/home/ana/Corvane Exports/export-1",
  createdAtMs: 1_700_000_000_000,
  startedAtMs: null,
  finishedAtMs: null,
  errorText: null,
  artifactCount: 2,
  primaryArtifactPath: null,
  openTargetPath: "/home/ana/Corvane Exports/export-1",
  importDeleted: false,
};

beforeEach(() => {
  calls.length = 0;
  intake.deletePrompt.value = null;
  history.deletePrompt.value = null;
  // The page's own prompt asks; the browser's is never used.
  globalThis.confirm = () => {
    throw new Error("window.confirm was used");
  };
});

describe("deleting an import", () => {
  it("asks first, and a cancelled question deletes nothing", () => {
    const item = importRow({ deviceSnapshot: true });
    intake.askDeleteImport(item);
    expect(intake.deletePrompt.value).toBe(item);
    intake.cancelDeleteImport();
    expect(intake.deletePrompt.value).toBeNull();
    expect(deletions()).toEqual([]);
  });

  // A device snapshot goes only when the prompt's box was ticked; an import without one never
  // asks for it, whatever the box said.
  it.each([
    { deviceSnapshot: true, ticked: false, sent: false },
    { deviceSnapshot: true, ticked: true, sent: true },
    { deviceSnapshot: false, ticked: true, sent: false },
  ])("snapshot kept: $deviceSnapshot, box ticked: $ticked -> deleteDeviceSnapshot $sent", async ({ deviceSnapshot, ticked, sent }) => {
    const item = importRow({ deviceSnapshot });
    intake.askDeleteImport(item);
    await intake.deleteImport(item, { deleteDeviceSnapshot: ticked });
    expect(intake.deletePrompt.value).toBeNull();
    expect(deletions()).toEqual([
      { name: "delete_indexed_import", args: { importId: item.importId, deleteDeviceSnapshot: sent } },
    ]);
    expect(intake.deletingImport.value).toBeNull();
  });
});

describe("deleting an export", () => {
  it("asks first, and a cancelled question deletes nothing", () => {
    history.askDeleteRow(job);
    expect(history.deletePrompt.value).toBe(job);
    history.cancelDeleteRow();
    expect(history.deletePrompt.value).toBeNull();
    expect(deletions()).toEqual([]);
  });

  it("deletes the export the prompt named once it is answered", async () => {
    history.askDeleteRow(job);
    await history.deleteRow(job);
    expect(history.deletePrompt.value).toBeNull();
    expect(deletions()).toEqual([{ name: "delete_export_job", args: { exportJobId: "export-1" } }]);
  });

  it("never asks about an export that is still running", () => {
    history.askDeleteRow({ ...job, status: "running" });
    expect(history.deletePrompt.value).toBeNull();
  });
});
