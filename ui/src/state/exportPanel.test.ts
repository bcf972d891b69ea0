import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ExportSummaryRow, ReviewChatRow } from "../commands";
import { translatorFor } from "../i18n/tables";
import { lineText, type LineText } from "../i18n/translate";
import { defaultPreferences, type UiPreferences } from "../logic/preferences";
import { importRow } from "../logic/testRows";

// The core, played by the test: every call waits until the test answers it; debug-log lines are
// collected on their own.
interface PendingCall {
  name: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}
const calls: PendingCall[] = [];
const logLines: string[] = [];
vi.mock("../commands", () => ({
  call: (name: string, args: Record<string, unknown> = {}) => {
    if (name === "append_frontend_debug_log") {
      logLines.push(`${args.scope}: ${args.message}`);
      return Promise.resolve(null);
    }
    return new Promise((resolve, reject) => calls.push({ name, args, resolve, reject }));
  },
}));
vi.mock("../bridge", async (original) => ({ ...(await original<typeof import("../bridge")>()), isDesktopShell: () => true }));
const dialogAnswers: Array<string | null> = [];
vi.mock("../facilities", async (original) => ({
  ...(await original<typeof import("../facilities")>()),
  openDialog: vi.fn(() => Promise.resolve(dialogAnswers.shift() ?? null)),
}));

const panel = await import("./exportPanel");
const review = await import("./review");
const { imports, platform } = await import("./library");
const { openDialog } = await import("../facilities");

// The core's answer to an output folder that is not a full path.
const RELATIVE_EXPORT_FOLDER =
  "The export folder must be a full path that starts with / or ~/. Type the whole path or choose the folder with Browse.";
const english = (text: LineText) => lineText(text, translatorFor("en"));

const chat: ReviewChatRow = {
  chatId: 7,
  sourceChatId: 7,
  title: "Anna",
  preview: "",
  participantSummary: null,
  rawParticipantSummary: null,
  avatarDiskPath: null,
  serviceName: null,
  participantCount: 1,
  messageCount: 3,
  firstMessageAtMs: null,
  lastMessageAtMs: null,
};

const summary: ExportSummaryRow = {
  exportJobId: "export-5",
  format: "html",
  outputDir: "/out/export-5",
  reportPath: "/out/export-5/index.html",
  reportKind: "html",
  manifestPath: "/out/export-5/manifest.json",
  zipPath: "/out/export-5.zip",
  zipPasswordProtected: true,
  manualSaveRequired: false,
  manualSaveInstructions: null,
  zipSkippedReason: null,
  messageCount: 3,
  attachmentCount: 0,
  copiedAttachmentCount: 0,
  missingAttachmentCount: 0,
  notKeptAttachmentCount: 0,
  retainedCopyUnavailableCount: 0,
  createdAtMs: 5,
  finishedAtMs: 6,
};

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const take = (name: string) => {
  const index = calls.findIndex((pending) => pending.name === name);
  expect(index, `a call of ${name}`).toBeGreaterThanOrEqual(0);
  return calls.splice(index, 1)[0]!;
};

let preferences: UiPreferences;
let workspace = "";
let historyMessage: LineText = "";
let historyReloads = 0;
let saveError = "";

beforeEach(() => {
  calls.length = 0;
  logLines.length = 0;
  dialogAnswers.length = 0;
  preferences = { ...defaultPreferences("UTC"), defaultExportFormat: "html", exportOutputRoot: "" };
  workspace = "/home/anna/Corvane Exports";
  historyMessage = "";
  historyReloads = 0;
  saveError = "";
  panel.connectExportPanel({
    preferences: () => preferences,
    preferencesSettled: () => null,
    preferencesSaveError: () => saveError,
    setOutputRoot: (path) => (preferences = { ...preferences, exportOutputRoot: path }),
    workspacePath: () => workspace,
    setWorkspacePath: (path) => (workspace = path),
    reloadHistory: async () => void (historyReloads += 1),
    setHistoryMessage: (text) => (historyMessage = text),
  });
  platform.value = "linux";
  imports.value = [importRow({ importId: "imp" })];
  review.selectedImportId.value = "imp";
  review.chats.value = [chat];
  review.selectedChatId.value = 7;
  review.dateFilter.value = { from: "", to: "" };
  review.exportPanelOpen.value = false;
  panel.openPanel();
});

describe("opening and closing", () => {
  it("opens with the preferences' defaults, a clean slate and a log line", () => {
    expect(panel.panelShown.value).toBe(true);
    expect(panel.choices.value.format).toBe("html");
    expect(panel.result.value).toBeNull();
    expect(panel.exportProgress.value).toBeNull();
    expect(logLines).toContain("export: open panel importId=imp chatId=7");
  });

  it("resets the format choices at each opening but keeps ZIP, password, order, inline images, paper and flags", () => {
    panel.setChoice("format", "pdf");
    panel.setChoice("printerFriendly", true);
    panel.setChoice("createZip", true);
    panel.setChoice("zipPassword", "pw");
    panel.setChoice("order", "oldestFirst");
    panel.setChoice("paperSize", "letter");
    panel.setFlag("attachment", false);
    panel.closePanel();
    panel.openPanel();
    const choices = panel.choices.value;
    expect(choices).toMatchObject({ format: "html", printerFriendly: false, createZip: true, zipPassword: "pw", order: "oldestFirst", paperSize: "letter" });
    expect(choices.sections.pdf.attachment).toBe(false);
  });

  it("closes when the conversation goes away while idle, but not while it shows an error", async () => {
    panel.errorLine.value = "something failed";
    review.chats.value = [];
    await flush();
    expect(review.exportPanelOpen.value).toBe(true);
    panel.errorLine.value = "";
    await flush();
    expect(review.exportPanelOpen.value).toBe(false);
    expect(logLines.at(-1)).toBe("export: closing panel because selectedChatEntry is empty importId=imp chatId=7");
  });

  it("closes when another view is shown", () => {
    panel.closeForView("Exports");
    expect(review.exportPanelOpen.value).toBe(false);
    expect(logLines.at(-1)).toBe("export: closing panel because currentView=Exports");
  });
});

describe("building an export", () => {
  it("shows progress, sends the format's request and keeps the result", async () => {
    panel.setChoice("createZip", true);
    panel.setChoice("zipPassword", " secret ");
    review.dateFilter.value = { from: "", to: "2024-03-01T14:30" };
    const started = panel.startExport();
    expect(panel.busy.value).toBe(true);
    expect(panel.canBuild.value).toBe(false);
    expect(panel.exportProgress.value).toMatchObject({ stage: "starting", label: "Preparing HTML export", progress: 0.02 });
    const pending = take("start_html_export");
    expect(pending.args.request).toMatchObject({
      importId: "imp",
      chatId: 7,
      zipPassword: "secret",
      dateToUtcMs: new Date(2024, 2, 1, 14, 31).getTime(),
      outputRoot: null,
    });
    // Events replace the seeded record.
    panel.exportProgress.value = { exportJobId: "export-5", stage: "writing_html", label: "x", progress: 0.7, detail: null };
    expect(panel.busy.value).toBe(true);
    pending.resolve(summary);
    await started;
    expect(panel.busy.value).toBe(false);
  });

  it("stores the answer, clears the password and the progress and reloads the history", async () => {
    panel.setChoice("createZip", true);
    panel.setChoice("zipPassword", "secret");
    const started = panel.startExport();
    take("start_html_export").resolve(summary);
    await started;
    expect(panel.result.value).toEqual(summary);
    expect(panel.exportProgress.value).toBeNull();
    expect(panel.busy.value).toBe(false);
    expect(panel.choices.value.zipPassword).toBe("");
    expect(historyReloads).toBe(1);
    expect(logLines).toEqual(
      expect.arrayContaining([
        "export: startExport begin format=html importId=imp chatId=7",
        "export: invoking native export format=html importId=imp chatId=7",
        "export: native export completed format=html jobId=export-5",
      ]),
    );
  });

  it("shows a failure as the core wrote it and keeps the choices and the password", async () => {
    panel.setChoice("format", "pdf");
    panel.setChoice("createZip", true);
    panel.setChoice("zipPassword", "secret");
    const started = panel.startExport();
    take("start_pdf_export").reject(new Error("incorrect backup password while rendering"));
    await started;
    expect(panel.errorLine.value).toBe("incorrect backup password while rendering");
    expect(panel.exportProgress.value).toBeNull();
    expect(panel.busy.value).toBe(false);
    expect(panel.choices.value).toMatchObject({ format: "pdf", zipPassword: "secret" });
    expect(historyReloads).toBe(1);
    expect(logLines.at(-1)).toBe("export: startExport failed: incorrect backup password while rendering");
  });

  it("refuses without a conversation", async () => {
    review.chats.value = [];
    review.selectedChatId.value = null;
    panel.chatSnapshot.value = null;
    await panel.startExport();
    expect(calls).toEqual([]);
    expect(english(panel.errorLine.value)).toBe("Select a conversation in Review before starting an export.");
    expect(logLines.at(-1)).toBe("export: startExport aborted because import/chat selection is missing");
  });

  it("exports the snapshot when the conversation left the list meanwhile", async () => {
    review.chats.value = [];
    const started = panel.startExport();
    const pending = take("start_html_export");
    expect(pending.args.request).toMatchObject({ chatId: 7 });
    pending.resolve(summary);
    await started;
    expect(panel.result.value).toEqual(summary);
  });

  it("runs one export at a time, even after the panel was opened again", async () => {
    const first = panel.startExport();
    panel.closeForView("Intake");
    panel.openPanel();
    expect(panel.canBuild.value).toBe(false);
    await panel.startExport();
    expect(calls.filter((pending) => pending.name.startsWith("start_")).length).toBe(1);
    take("start_html_export").resolve(summary);
    await first;
    expect(panel.canBuild.value).toBe(true);
  });
});

describe("the output folder", () => {
  it.each([
    ["with the core's refusal of the saved default", "relative/x", RELATIVE_EXPORT_FOLDER],
    ["in its own words for a default before a save answered", "relative/x", ""],
  ])("refuses to export into a folder that is not a full path, %s", async (_name, saved, refusal) => {
    preferences = { ...preferences, exportOutputRoot: saved };
    saveError = refusal;
    panel.openPanel();
    await panel.startExport();
    expect(calls.filter((pending) => pending.name.startsWith("start_"))).toEqual([]);
    expect(panel.errorLine.value).toEqual(refusal || { key: "export.package.output.notFullPath" });
    expect(english(panel.errorLine.value)).toBe(RELATIVE_EXPORT_FOLDER);
    expect(panel.busy.value).toBe(false);
  });

  it("refuses a folder typed for this export that is not a full path", async () => {
    panel.typeOutputRoot("relative/y");
    await panel.startExport();
    expect(calls.filter((pending) => pending.name.startsWith("start_"))).toEqual([]);
    expect(english(panel.errorLine.value)).toBe(RELATIVE_EXPORT_FOLDER);
  });

  it("sends a typed folder with this export only, leaving the default and the next opening alone", async () => {
    preferences = { ...preferences, exportOutputRoot: "/srv/default" };
    panel.openPanel();
    expect(panel.outputFolder.value).toBe("/srv/default");
    panel.typeOutputRoot(" ~/Court copies ");
    expect(panel.outputFolderIsOwn.value).toBe(true);
    const started = panel.startExport();
    const pending = take("start_html_export");
    expect(pending.args.request).toMatchObject({ outputRoot: "~/Court copies" });
    pending.resolve(summary);
    await started;
    expect(preferences.exportOutputRoot).toBe("/srv/default");
    expect(workspace).toBe("/home/anna/Corvane Exports");
    panel.openPanel();
    expect(panel.outputFolder.value).toBe("/srv/default");
    expect(panel.outputAsDefault.value).toBe(false);
  });

  it("saves the folder as the default first when asked, and exports into the saved form", async () => {
    let settle: () => void = () => {};
    let settled: Promise<void> | null = null;
    panel.connectExportPanel({
      preferences: () => preferences,
      preferencesSettled: () => settled,
      preferencesSaveError: () => saveError,
      // The core writes "~/..." out in full once the save answers.
      setOutputRoot: (path) => {
        preferences = { ...preferences, exportOutputRoot: path };
        settled = new Promise<void>((resolve) => (settle = resolve)).then(() => {
          preferences = { ...preferences, exportOutputRoot: path.replace(/^~/, "/home/anna") };
          settled = null;
        });
      },
      workspacePath: () => workspace,
      setWorkspacePath: (path) => (workspace = path),
      reloadHistory: async () => {},
      setHistoryMessage: () => {},
    });
    panel.openPanel();
    panel.typeOutputRoot("~/Court copies");
    panel.outputAsDefault.value = true;
    const started = panel.startExport();
    expect(preferences.exportOutputRoot).toBe("~/Court copies");
    expect(panel.canBuild.value).toBe(false);
    settle();
    await flush();
    const pending = take("start_html_export");
    expect(pending.args.request).toMatchObject({ outputRoot: "/home/anna/Court copies" });
    pending.resolve(summary);
    await started;
    expect(workspace).toBe("/home/anna/Court copies");
    expect(panel.outputAsDefault.value).toBe(false);
  });

  it("takes a folder chosen in the panel for this export, and one chosen in Settings as the default", async () => {
    panel.errorLine.value = "old error";
    dialogAnswers.push("/data/exports");
    await panel.chooseOutputFolder();
    expect(openDialog).toHaveBeenLastCalledWith(
      expect.objectContaining({ directory: true, multiple: false, recursive: true, defaultPath: "/home/anna/Corvane Exports" }),
    );
    expect(panel.outputFolder.value).toBe("/data/exports");
    expect(preferences.exportOutputRoot).toBe("");
    expect(panel.errorLine.value).toBe("");
    dialogAnswers.push("/data/default");
    await panel.chooseDefaultOutputFolder(() => {});
    expect(preferences.exportOutputRoot).toBe("/data/default");
    expect(workspace).toBe("/data/default");
  });

  it("changes nothing when the dialog is cancelled", async () => {
    panel.typeOutputRoot("/kept");
    dialogAnswers.push(null);
    await panel.chooseOutputFolder();
    expect(panel.outputFolder.value).toBe("/kept");
  });

  it("asks first on macOS for a protected folder, and then uses it where it was asked for", async () => {
    platform.value = "macos";
    dialogAnswers.push("/Users/anna/Documents/exports");
    await panel.chooseOutputFolder();
    expect(panel.pendingProtectedFolder.value).toBe("/Users/anna/Documents/exports");
    expect(panel.outputFolder.value).toBe("");
    panel.useProtectedFolderAnyway();
    expect(panel.outputFolder.value).toBe("/Users/anna/Documents/exports");
    expect(preferences.exportOutputRoot).toBe("");
    expect(panel.pendingProtectedFolder.value).toBeNull();
    dialogAnswers.push("/Users/anna/Desktop");
    await panel.chooseDefaultOutputFolder(() => {});
    panel.useProtectedFolderAnyway();
    expect(preferences.exportOutputRoot).toBe("/Users/anna/Desktop");
  });

  it("does not warn on Linux", async () => {
    dialogAnswers.push("/Users/anna/Documents");
    await panel.chooseOutputFolder();
    expect(panel.pendingProtectedFolder.value).toBeNull();
    expect(panel.outputFolder.value).toBe("/Users/anna/Documents");
  });
});

describe("the result's buttons", () => {
  it("open their path, and report an empty path or a failure in the history's message line", async () => {
    const opened = panel.openResultPath(" /out/export-5 ");
    const call = take("open_attachment_path");
    expect(call.args).toEqual({ path: "/out/export-5" });
    call.reject(new Error("could not access /out/export-5: No such file or directory"));
    await opened;
    expect(historyMessage).toBe("could not access /out/export-5: No such file or directory");
    await panel.openResultPath(null);
    expect(english(historyMessage)).toBe("Path unavailable.");
  });
});
