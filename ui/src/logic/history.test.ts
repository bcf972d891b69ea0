import { describe, expect, it } from "vitest";
import type { ExportJobRow } from "../commands";
import { translatorFor } from "../i18n/tables";
import {
  badgeTone,
  conversationTitle,
  dateRangeText,
  deleteQuestion,
  exportedText,
  formatBadge,
  isDeletable,
  messageCountText,
  readScope,
  statusText,
  workspaceLabel,
} from "./history";

// Tests run in Europe/Warsaw (vite.config.ts); dates are written for en-US.
const LOCALE = "en-US";
const { translateKey: tk } = translatorFor("en");
const local = (...parts: [number, number, number, number?, number?]) => new Date(parts[0], parts[1] - 1, parts[2], parts[3] ?? 0, parts[4] ?? 0).getTime();

function row(change: Partial<ExportJobRow> = {}): ExportJobRow {
  return {
    exportJobId: "export-1",
    importId: "import-1",
    status: "completed",
    format: "html",
    scopeJson: "{}",
    outputDir: "/home/ana/Corvane Exports/export-1",
    createdAtMs: local(2025, 3, 4, 9, 15),
    startedAtMs: null,
    finishedAtMs: null,
    errorText: null,
    artifactCount: 3,
    primaryArtifactPath: "/home/ana/Corvane Exports/export-1/index.html",
    openTargetPath: "/home/ana/Corvane Exports/export-1/index.html",
    importDeleted: false,
    ...change,
  };
}

const range = (scope: object) => dateRangeText(readScope(JSON.stringify(scope)), tk, LOCALE);

describe("a row's saved scope", () => {
  it.each(["{not json", "", "null", "[1,2]", "12"])("%j reads as no scope: fallback title, saved scope, no count", (text) => {
    const scope = readScope(text);
    expect(scope).toBeNull();
    expect(conversationTitle(scope, tk)).toBe("Conversation export");
    expect(dateRangeText(scope, tk, LOCALE)).toBe("Saved scope");
    expect(messageCountText(row(), scope, LOCALE)).toBe("—");
  });

  it("counts a value only when it has the right type", () => {
    const scope = readScope('{"conversationTitle":7,"messageCount":"12","dateFromUtcMs":null,"dateToUtcMs":1}');
    expect(scope).toEqual({ dateToUtcMs: 1 });
    expect(conversationTitle(readScope('{"conversationTitle":"Ana, Ben, Cleo"}'), tk)).toBe("Ana, Ben +1");
    expect(messageCountText(row(), readScope('{"messageCount":12345}'), LOCALE)).toBe("12,345");
  });

  it("counts the messages of the export, not of the conversation", () => {
    const filtered = readScope('{"messageCount":753,"dateFromUtcMs":1700000000000}');
    const whole = readScope('{"messageCount":753}');
    expect(messageCountText(row({ messageCount: 361 }), filtered, LOCALE)).toBe("361");
    expect(messageCountText(row({ messageCount: 0 }), whole, LOCALE)).toBe("0");
    // Exports made before the count was recorded: the conversation's count only for a whole one.
    expect(messageCountText(row(), filtered, LOCALE)).toBe("—");
    expect(messageCountText(row({ messageCount: null }), whole, LOCALE)).toBe("753");
    expect(messageCountText(row({ status: "failed" }), whole, LOCALE)).toBe("—");
  });
});

describe("a row's date range", () => {
  it.each([
    ["an exclusive end at local midnight reads as the day before, without a time", { dateFromUtcMs: local(2025, 2, 20), dateToUtcMs: local(2025, 3, 2) }, "Feb 20, 2025 – Mar 1, 2025"],
    ["any other end reads one minute earlier, with the time", { dateFromUtcMs: local(2025, 2, 20, 8, 5), dateToUtcMs: local(2025, 3, 2, 14, 31) }, "Feb 20, 2025, 08:05 – Mar 2, 2025, 14:30"],
    ["a start alone", { dateFromUtcMs: local(2025, 2, 20, 0, 0) }, "From Feb 20, 2025"],
    ["an end alone", { dateToUtcMs: local(2025, 3, 2) }, "Through Mar 1, 2025"],
    ["without a range, the first and last message", { firstMessageAtUtcMs: local(2024, 12, 31, 23, 59), lastMessageAtUtcMs: local(2025, 1, 2) }, "Dec 31, 2024, 23:59 – Jan 2, 2025"],
    ["only one message time", { firstMessageAtUtcMs: local(2024, 12, 31) }, "Saved scope"],
  ])("%s", (_name, scope, expected) => {
    expect(range(scope)).toBe(expected);
  });

  it("reads local midnight in the language's words but the system's date format", () => {
    const polish = translatorFor("pl");
    const scope = readScope(JSON.stringify({ dateToUtcMs: local(2025, 3, 2) }));
    expect(dateRangeText(scope, polish.translateKey, LOCALE)).toBe("Do Mar 1, 2025");
  });
});

describe("a row's format and actions", () => {
  it.each([
    ["pdf", "/x/export-1/report.pdf", "PDF", "pdf"],
    ["pdf", "/x/export-1/report.HTML", "PDF (manual save)", "pdf"],
    ["html", "/x/export-1/index.html", "HTML", "html"],
    ["xlsx", "/x/export-1.zip", "XLSX", "xlsx"],
    ["json", null, "JSON", "json"],
    ["csv", null, "CSV", "other"],
  ])("%s with %j shows %j", (format, primaryArtifactPath, badge, tone) => {
    const shown = formatBadge(row({ format, primaryArtifactPath }), tk);
    expect(shown).toBe(badge);
    expect(badgeTone(shown)).toBe(tone);
  });

  it("colours the manual-save badge as a PDF in every language", () => {
    const badge = formatBadge(row({ format: "pdf", primaryArtifactPath: "/x/report.html" }), translatorFor("de").translateKey);
    expect(badge).toBe("PDF (manuell sichern)");
    expect(badgeTone(badge)).toBe("pdf");
  });

  it.each([
    ["completed", "/x/index.html", true, "Deleted"],
    ["failed", "/x/export-1", true, "Failed"],
    ["running", "/x/export-1", false, "Running"],
    ["queued", "/x/export-1", false, "Queued"],
    ["failed", null, false, "Failed"],
    ["completed", null, false, "Deleted"],
  ])("a %s row with target %j: deletable %s, status %j", (status, openTargetPath, deletable, text) => {
    const item = row({ status, openTargetPath });
    expect(isDeletable(item)).toBe(deletable);
    expect(statusText(item, tk)).toBe(text);
  });

  it("says, for an export with a ZIP, that the ZIP stays", () => {
    const params = { format: "HTML", title: "Ana", date: "Mar 4, 2025, 09:15" };
    expect(deleteQuestion(row(), params, tk)).toBe(
      "Delete the HTML export for Ana from Mar 4, 2025, 09:15? This removes the exported files from the workspace and clears the history entry.",
    );
    const zipped = row({ primaryArtifactPath: "/home/ana/Corvane Exports/export-1.ZIP" });
    expect(deleteQuestion(zipped, params, tk)).toBe(
      "Delete the HTML export for Ana from Mar 4, 2025, 09:15? This removes the export folder from the workspace and clears the history entry. Its ZIP package stays in the workspace.",
    );
    expect(deleteQuestion(zipped, params, translatorFor("de").translateKey)).toContain("Sein ZIP-Paket bleibt im Arbeitsbereich.");
  });

  it("dates a row by its end, else by its creation, with the time of day", () => {
    expect(exportedText(row({ finishedAtMs: local(2025, 3, 5, 0, 30) }), tk, LOCALE)).toBe("Mar 5, 2025, 00:30");
    expect(exportedText(row(), tk, LOCALE)).toBe("Mar 4, 2025, 09:15");
  });
});

describe("the workspace label", () => {
  const sources = {
    pendingProtectedFolder: null,
    workspacePath: "",
    outputRootPreference: "  ",
    lastResultOutputDir: null,
    firstRowOutputDir: "/Users/ana/Corvane Exports/export-9",
  };

  it("takes the first folder known and abbreviates the home folder", () => {
    expect(workspaceLabel(sources, tk)).toBe("~/Corvane Exports/export-9");
    expect(workspaceLabel({ ...sources, workspacePath: "/Volumes/Archive" }, tk)).toBe("/Volumes/Archive");
    expect(workspaceLabel({ ...sources, workspacePath: "/Volumes/Archive", pendingProtectedFolder: "/Users/ana/Desktop" }, tk)).toBe("~/Desktop");
  });

  it("names the default folder when none is known", () => {
    expect(workspaceLabel({ ...sources, firstRowOutputDir: undefined }, translatorFor("nl").translateKey)).toBe("Exportmap in de appgegevens");
  });
});
