import { describe, expect, it } from "vitest";
import type { ExportProgressRow, ExportSummaryRow } from "../commands";
import { translatorFor } from "../i18n/tables";
import type { Language } from "../i18n/languages";
import {
  buildExportCall,
  buildFormatLabel,
  exportSteps,
  exportStepState,
  formControls,
  initialChoices,
  progressDetail,
  progressTitle,
  protectedFolderOf,
  reportName,
  resetChoices,
  resultTitle,
  resultUnavailableLines,
  seededProgress,
  setSectionFlag,
  type ExportChoices,
  type RequestScope,
} from "./exportPanel";
import { barPercent } from "./importProgress";
import { defaultPreferences, type UiPreferences } from "./preferences";
import { backupRow, importRow } from "./testRows";

const english = translatorFor("en");
const polish = translatorFor("pl");
const preferences: UiPreferences = { ...defaultPreferences("Europe/Warsaw"), defaultExportFormat: "html" };

function choices(change: Partial<ExportChoices> = {}): ExportChoices {
  return { ...initialChoices(preferences), ...change };
}

const scope: RequestScope = {
  importRow: importRow({ ownerDisplayName: "  Anna Nowak ", ownerPhoneNumber: "+48 600 100 200" }),
  chatId: 7,
  backupRows: [],
  dateFromUtcMs: 1_700_000_000_000,
  dateToUtcMs: null,
  outputRoot: "  /exports  ",
  appLanguage: "pl",
};

const COMMON_KEYS = [
  "importId",
  "chatId",
  "ownerLabel",
  "ownerPhoneNumber",
  "dateFromUtcMs",
  "dateToUtcMs",
  "outputRoot",
  "timeZone",
  "appLanguage",
  "order",
  "includeMedia",
  "inlineImages",
  "imageSize",
  "showServiceType",
  "includeContactNames",
  "showDeletedMarkers",
  "includeMessageIndexAppendix",
  "includeAttachmentAppendix",
  "createZipPackage",
  "zipPassword",
];
const PDF_ONLY = ["printerFriendly", "paperSize", "includeHeaderSection", "includeStatisticsSection", "transcriptStyle"];

describe("the export request", () => {
  it.each([
    ["html", "start_html_export", [...COMMON_KEYS, "includeTechnicalAppendix"]],
    ["json", "start_json_export", [...COMMON_KEYS, "includeTechnicalAppendix"]],
    ["xlsx", "start_xlsx_export", [...COMMON_KEYS, "includeTechnicalAppendix"]],
    ["pdf", "start_pdf_export", [...COMMON_KEYS, ...PDF_ONLY]],
  ] as const)("for %s calls %s with exactly its fields", (format, command, keys) => {
    const call = buildExportCall(choices({ format }), scope);
    expect(call.command).toBe(command);
    expect(Object.keys(call.request).sort()).toEqual([...keys].sort());
  });

  it("fills the common fields from the scope and the choices", () => {
    const call = buildExportCall(choices({ format: "json", order: "oldestFirst", timeZone: "America/Chicago" }), scope);
    expect(call.request).toMatchObject({
      importId: "import-1",
      chatId: 7,
      ownerLabel: "Anna Nowak",
      ownerPhoneNumber: "+48 600 100 200",
      dateFromUtcMs: 1_700_000_000_000,
      dateToUtcMs: null,
      outputRoot: "/exports",
      timeZone: "America/Chicago",
      appLanguage: "pl",
      order: "oldestFirst",
      showServiceType: false,
      includeContactNames: true,
    });
  });

  it("sends the hidden HTML fields for JSON and XLSX, inline images only with media", () => {
    const withMedia = buildExportCall(choices({ format: "xlsx", includeMedia: true, inlineImages: true, showDeletedMarkers: false }), scope);
    expect(withMedia.request).toMatchObject({ inlineImages: true, showDeletedMarkers: false, imageSize: "medium" });
    const withoutMedia = buildExportCall(choices({ format: "json", includeMedia: false, inlineImages: true }), scope);
    expect(withoutMedia.request).toMatchObject({ includeMedia: false, inlineImages: false });
  });

  it("sends the PDF settings and the PDF's own section flags", () => {
    const pdf = choices({
      format: "pdf",
      printerFriendly: true,
      paperSize: "letter",
      transcriptStyle: "conversational",
      includeHeaderSection: false,
      includeStatisticsSection: true,
    });
    const call = buildExportCall(setSectionFlag(pdf, "messageIndex", true), scope);
    expect(call.request).toMatchObject({
      printerFriendly: true,
      paperSize: "letter",
      transcriptStyle: "conversational",
      includeHeaderSection: false,
      includeStatisticsSection: true,
      includeMessageIndexAppendix: true,
      includeAttachmentAppendix: true,
    });
  });

  it.each([
    ["ZIP off with a typed password", false, "secret", null],
    ["ZIP on with a blank password", true, "   ", null],
    ["ZIP on with a password", true, "  s3cret pass ", "s3cret pass"],
  ] as const)("%s sends %j", (_name, createZip, zipPassword, expected) => {
    const call = buildExportCall(choices({ createZip, zipPassword }), scope);
    expect(call.request.zipPassword).toBe(expected);
    expect(call.request.createZipPackage).toBe(createZip);
  });

  it("falls back to the backup row's phone number and to null, and sends a blank folder as null", () => {
    const bare = importRow({ ownerPhoneNumber: null, ownerDisplayName: null, backupPath: "/b/one" });
    const rows = [backupRow({ backupPath: "/b/other", ownerPhoneNumber: "+1 555" }), backupRow({ backupPath: "/b/one", ownerPhoneNumber: "+48 1" })];
    const call = buildExportCall(choices(), { ...scope, importRow: bare, backupRows: rows, outputRoot: "   " });
    expect(call.request).toMatchObject({ ownerPhoneNumber: "+48 1", ownerLabel: "", outputRoot: null });
    const none = buildExportCall(choices(), { ...scope, importRow: bare, backupRows: [] });
    expect(none.request.ownerPhoneNumber).toBeNull();
  });
});

describe("the choices", () => {
  it("start with each format's own section flags", () => {
    expect(initialChoices(preferences).sections).toEqual({
      html: { technical: true, messageIndex: true, attachment: true },
      pdf: { technical: true, messageIndex: false, attachment: true },
      json: { technical: true, messageIndex: false, attachment: true },
      xlsx: { technical: true, messageIndex: false, attachment: true },
    });
  });

  it("keep each format's section flags across format changes", () => {
    let state = setSectionFlag(choices({ format: "pdf" }), "attachment", false);
    state = setSectionFlag({ ...state, format: "html" }, "technical", false);
    state = { ...state, format: "pdf" };
    expect(buildExportCall(state, scope).request).toMatchObject({ includeAttachmentAppendix: false, includeMessageIndexAppendix: false });
    expect(buildExportCall({ ...state, format: "html" }, scope).request).toMatchObject({
      includeTechnicalAppendix: false,
      includeAttachmentAppendix: true,
      includeMessageIndexAppendix: true,
    });
  });

  it("reset the format defaults from the preferences and keep the rest", () => {
    const used = setSectionFlag(
      choices({
        format: "xlsx",
        includeMedia: false,
        imageSize: "large",
        timeZone: "Asia/Tokyo",
        printerFriendly: true,
        transcriptStyle: "conversational",
        includeHeaderSection: false,
        includeStatisticsSection: false,
        showDeletedMarkers: false,
        inlineImages: false,
        order: "oldestFirst",
        createZip: true,
        zipPassword: "kept",
        paperSize: "letter",
      }),
      "technical",
      false,
    );
    const next = resetChoices(used, { ...preferences, defaultExportFormat: "json", defaultExportImageSize: "small", defaultExportTimeZone: "UTC" });
    expect(next).toEqual({
      ...used,
      format: "json",
      includeMedia: true,
      imageSize: "small",
      timeZone: "UTC",
      printerFriendly: false,
      transcriptStyle: "formal",
      includeHeaderSection: true,
      includeStatisticsSection: true,
      showDeletedMarkers: true,
    });
  });
});

describe("the controls of each format", () => {
  const shown = (format: ExportChoices["format"], style: ExportChoices["transcriptStyle"] = "formal") => {
    const controls = formControls(format, style);
    return {
      section: controls.formatSection,
      deleted: controls.showDeletedMarkers,
      inline: controls.inlineImages,
      headerStats: controls.headerAndStatistics,
      heading: english.translateKey(controls.sectionHeading.key),
      flags: controls.flags.map((flag) => `${flag.flag}: ${english.translateKey(flag.label.key)}`),
      media: controls.includeMediaDesc.key,
    };
  };

  it.each([
    [
      "html",
      "formal",
      {
        section: "none",
        deleted: true,
        inline: true,
        headerStats: false,
        heading: "Appendices",
        flags: [
          "technical: Include technical appendix",
          "messageIndex: Include message index appendix",
          "attachment: Include attachment appendix",
        ],
        media: "export.attachments.includeMedia.default",
      },
    ],
    [
      "pdf",
      "formal",
      {
        section: "pdf",
        deleted: false,
        inline: false,
        headerStats: true,
        heading: "Sections",
        flags: ["attachment: Include attachment inventory"],
        media: "export.attachments.includeMedia.default",
      },
    ],
    [
      "pdf",
      "conversational",
      {
        section: "pdf",
        deleted: true,
        inline: true,
        headerStats: true,
        heading: "Sections",
        flags: ["messageIndex: Include message index", "attachment: Include attachment inventory"],
        media: "export.attachments.includeMedia.default",
      },
    ],
    [
      "json",
      "formal",
      {
        section: "json",
        deleted: false,
        inline: false,
        headerStats: false,
        heading: "Sections",
        flags: ["technical: Include metadata section", "attachment: Include attachments section"],
        media: "export.attachments.includeMedia.json",
      },
    ],
    [
      "xlsx",
      "conversational",
      {
        section: "xlsx",
        deleted: false,
        inline: false,
        headerStats: false,
        heading: "Worksheets",
        flags: ["technical: Include metadata sheet", "attachment: Include attachments sheet"],
        media: "export.attachments.includeMedia.xlsx",
      },
    ],
  ] as const)("%s in style %s", (format, style, expected) => {
    expect(shown(format, style)).toEqual(expected);
  });

  it("names the format on the build button, with or without a separate word for export", () => {
    expect(buildFormatLabel("pdf", "export")).toBe("PDF export");
    expect(buildFormatLabel("xlsx", "")).toBe("XLSX");
  });
});

describe("the progress card", () => {
  const row = (stage: string, change: Partial<ExportProgressRow> = {}): ExportProgressRow => ({
    exportJobId: "export-1",
    stage,
    label: "Writing report",
    progress: 0.5,
    detail: "Some detail",
    ...change,
  });

  it("seeds a starting record in the page's language", () => {
    expect(seededProgress("pdf", polish.translateKey)).toEqual({
      exportJobId: "",
      stage: "starting",
      label: "Przygotowywanie eksportu PDF",
      progress: 0.02,
      detail: "Odczytywanie bieżącego zakresu rozmowy i opcji eksportu.",
    });
    expect(progressDetail(seededProgress("pdf", polish.translateKey), polish)).toBe(
      "Odczytywanie bieżącego zakresu rozmowy i opcji eksportu.",
    );
  });

  it("says building until the last stage, then finalizing", () => {
    expect(progressTitle(row("rendering_pdf"), "pdf", english.translateKey)).toBe("Building PDF export");
    expect(progressTitle(row("completed"), "xlsx", english.translateKey)).toBe("Finalizing XLSX export");
    expect(progressTitle(row("completed"), "json", polish.translateKey)).toBe("Finalizowanie eksportu JSON");
  });

  it.each([
    ["the last stage", row("completed"), "Wrapping up the export and preparing the result."],
    ["a blank detail shows the label", row("writing_html", { detail: "  " }), "Writing report"],
    ["a missing detail shows the label", row("writing_html", { detail: null }), "Writing report"],
    ["a detail of another shape as it came", row("copying_media", { detail: "3 / 10" }), "3 / 10"],
    ["a rendering count", row("writing_html", { detail: "Rendering 1,204 messages to disk." }), "Rendering 1,204 messages to disk."],
  ])("shows %s", (_name, progress, expected) => {
    expect(progressDetail(progress, english)).toBe(expected);
  });

  it("translates the known details, numbers kept as written", () => {
    expect(progressDetail(row("writing_json", { detail: "Writing 12,500 messages into a structured JSON file." }), polish)).toBe(
      "Zapisywanie 12,500 wiadomości w uporządkowanym pliku JSON.",
    );
    expect(progressDetail(row("writing_manifest", { detail: "Writing export manifest" }), polish)).toBe("Zapisywanie manifestu eksportu");
    expect(progressDetail(row("rendering_pdf", { detail: "Preparing a printer-friendly report and rendering the PDF." }), polish)).toBe(
      "Przygotowywanie raportu przyjaznego dla drukarki i generowanie pliku PDF.",
    );
    expect(progressDetail(row("writing_html", { detail: "Rendering  5 messages  to disk." }), polish)).toBe("Zapisywanie 5 wiadomości na dysku.");
    expect(progressDetail(row("writing_html", { detail: "Rendering many messages to disk." }), polish)).toBe("Rendering many messages to disk.");
  });

  it("never draws the bar below 4 %", () => {
    expect([0, 0.02, 0.04, 0.226, 1].map(barPercent)).toEqual([4, 4, 4, 23, 100]);
  });

  it.each([
    ["pdf", true, false, ["copying_media:Copying attachments", "rendering_pdf:Rendering PDF report", "writing_manifest:Writing manifest"]],
    ["xlsx", false, false, ["copying_media:Skipping media bundle", "writing_xlsx:Writing XLSX workbook", "writing_manifest:Writing manifest"]],
    [
      "json",
      true,
      true,
      [
        "copying_media:Copying attachments",
        "writing_json:Writing JSON file",
        "writing_manifest:Writing manifest",
        "packaging_zip:Creating ZIP package",
      ],
    ],
    ["html", false, true, ["copying_media:Skipping media bundle", "writing_html:Writing HTML report", "writing_manifest:Writing manifest", "packaging_zip:Creating ZIP package"]],
  ] as const)("lists the steps of %s (media %s, ZIP %s)", (format, media, zip, expected) => {
    expect(exportSteps(format, media, zip).map((step) => `${step.stage}:${english.translateKey(step.label.key)}`)).toEqual(expected);
  });

  it.each([
    ["starting", ["pending", "pending", "pending", "pending"]],
    ["planning", ["pending", "pending", "pending", "pending"]],
    ["copying_media", ["active", "pending", "pending", "pending"]],
    ["writing_html", ["done", "active", "pending", "pending"]],
    ["writing_manifest", ["done", "done", "active", "pending"]],
    ["packaging_zip", ["done", "done", "done", "active"]],
    ["completed", ["done", "done", "done", "done"]],
  ])("marks the steps at stage %s", (stage, expected) => {
    expect(exportSteps("html", true, true).map((step) => exportStepState(step.stage, stage))).toEqual(expected);
  });
});

describe("the result", () => {
  const summary = (change: Partial<ExportSummaryRow>): ExportSummaryRow => ({
    exportJobId: "export-1",
    format: "pdf",
    outputDir: "/out/export-1",
    reportPath: "/out/export-1/report.pdf",
    reportKind: "pdf",
    manifestPath: "/out/export-1/manifest.json",
    zipPath: null,
    zipPasswordProtected: false,
    manualSaveRequired: false,
    manualSaveInstructions: null,
    zipSkippedReason: null,
    messageCount: 10,
    attachmentCount: 2,
    copiedAttachmentCount: 1,
    missingAttachmentCount: 1,
    notKeptAttachmentCount: 0,
    retainedCopyUnavailableCount: 0,
    createdAtMs: 1,
    finishedAtMs: 2,
    ...change,
  });

  it.each([
    ["a PDF", summary({}), "PDF export ready", "PDF report"],
    ["the print fallback", summary({ manualSaveRequired: true, reportKind: "html" }), "Printable report ready", "printable HTML"],
    ["a PDF whose report is HTML", summary({ reportKind: "html" }), "PDF export ready", "printable HTML"],
    ["a JSON file", summary({ format: "json", reportKind: "json" }), "JSON export ready", "JSON file"],
    ["a workbook", summary({ format: "xlsx", reportKind: "xlsx" }), "XLSX export ready", "XLSX workbook"],
    ["an HTML page", summary({ format: "html", reportKind: "html" }), "HTML export ready", "HTML report"],
  ])("names %s", (_name, row, title, report) => {
    expect(resultTitle(row, english.translateKey)).toBe(title);
    expect(reportName(row, english.translateKey)).toBe(report);
  });

  // 6 of 11 attachments copied: each of the other five is named by its own reason, as the report
  // names it, and none is called missing from the backup unless it is.
  it.each([
    [
      "en",
      summary({ attachmentCount: 11, copiedAttachmentCount: 6, missingAttachmentCount: 1, notKeptAttachmentCount: 3, retainedCopyUnavailableCount: 1 }),
      "10 messages · 6 attachments copied",
      ["Missing from the backup: 1 attachment.", "Not kept at import: 3 attachments.", "Retained copy unavailable: 1 attachment."],
    ],
    [
      "en",
      summary({ copiedAttachmentCount: 0, missingAttachmentCount: 0, notKeptAttachmentCount: 2 }),
      "10 messages · 0 attachments copied",
      ["Not kept at import: 2 attachments."],
    ],
    ["en", summary({ copiedAttachmentCount: 1, missingAttachmentCount: 0, messageCount: 1 }), "1 message · 1 attachment copied", []],
    [
      "pl",
      summary({ copiedAttachmentCount: 5, missingAttachmentCount: 0, notKeptAttachmentCount: 2, retainedCopyUnavailableCount: 5 }),
      "10 wiadomości · skopiowano 5 załączników",
      ["Niezachowane przy imporcie: 2 załączniki.", "Zachowana kopia niedostępna: 5 załączników."],
    ],
    ["fr", summary({ notKeptAttachmentCount: 1 }), "10 messages · 1 pièce jointe copiée", ["Absentes de la sauvegarde : 1 pièce jointe.", "Non conservées lors de l’importation : 1 pièce jointe."]],
    ["es", summary({ missingAttachmentCount: 0, retainedCopyUnavailableCount: 2 }), "10 mensajes · 1 adjunto copiado", ["Copia conservada no disponible: 2 adjuntos."]],
    ["de", summary({ missingAttachmentCount: 2 }), "10 Nachrichten · 1 Anhang kopiert", ["Nicht im Backup vorhanden: 2 Anhänge."]],
    ["nl", summary({ missingAttachmentCount: 0, notKeptAttachmentCount: 4 }), "10 berichten · 1 bijlage gekopieerd", ["Niet bewaard bij het importeren: 4 bijlagen."]],
  ])("counts each kind of attachment in %s", (language, row, counts, lines) => {
    const tk = translatorFor(language as Language).translateKey;
    expect(tk("export.status.counts", { messages: row.messageCount, attachments: row.copiedAttachmentCount })).toBe(counts);
    expect(resultUnavailableLines(row, tk)).toEqual(lines);
  });
});

describe("protected macOS folders", () => {
  it.each([
    ["/Users/anna/Documents", "Documents"],
    ["/Users/anna/Desktop/exports", "Desktop"],
    ["~/Downloads/", "Downloads"],
    ["\\Users\\anna\\Documents\\reports", "Documents"],
    ["/Users/anna/Documents Archive", null],
    ["/Users/anna/Corvane Exports", null],
    ["/Volumes/Backup/Users/anna/Documents", null],
    ["/Users/Documents", null],
  ])("%s gives %j", (path, expected) => {
    expect(protectedFolderOf(path)).toBe(expected);
  });
});
