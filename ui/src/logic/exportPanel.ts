// The export panel's rules: its choices and how they reset, which controls each format shows, the
// request each format sends, the progress card's texts and steps, and the result's labels.
import type {
  BackupProbeRow,
  CommonExportRequest,
  ExportProgressRow,
  ExportSummaryRow,
  ReadyImportRow,
  StartHtmlExportRequest,
  StartPdfExportRequest,
} from "../commands";
import { translateCoreText, type KeyedText, type TranslateKey, type Translator } from "../i18n/translate";
import type { ExportFormat, ImageSize, UiPreferences } from "./preferences";

export type { ExportFormat, ImageSize, KeyedText };
export type TranscriptOrder = "newestFirst" | "oldestFirst";
export type TranscriptStyle = "formal" | "conversational";
export type PaperSize = "a4" | "letter";

export const FORMATS: readonly ExportFormat[] = ["html", "pdf", "xlsx", "json"];

export interface SectionFlags {
  technical: boolean;
  messageIndex: boolean;
  attachment: boolean;
}

export interface ExportChoices {
  format: ExportFormat;
  includeMedia: boolean;
  inlineImages: boolean;
  imageSize: ImageSize;
  timeZone: string;
  order: TranscriptOrder;
  showDeletedMarkers: boolean;
  transcriptStyle: TranscriptStyle;
  printerFriendly: boolean;
  paperSize: PaperSize;
  includeHeaderSection: boolean;
  includeStatisticsSection: boolean;
  createZip: boolean;
  zipPassword: string;
  // Kept per format: each format remembers its own section choices.
  sections: Readonly<Record<ExportFormat, SectionFlags>>;
}

// The choices when the page starts, before the preferences have been applied.
export function initialChoices(preferences: UiPreferences): ExportChoices {
  return resetChoices(
    {
      format: "pdf",
      includeMedia: true,
      inlineImages: true,
      imageSize: "medium",
      timeZone: preferences.defaultExportTimeZone,
      order: "newestFirst",
      showDeletedMarkers: true,
      transcriptStyle: "formal",
      printerFriendly: false,
      paperSize: "a4",
      includeHeaderSection: true,
      includeStatisticsSection: true,
      createZip: false,
      zipPassword: "",
      sections: {
        html: { technical: true, messageIndex: true, attachment: true },
        pdf: { technical: true, messageIndex: false, attachment: true },
        json: { technical: true, messageIndex: false, attachment: true },
        xlsx: { technical: true, messageIndex: false, attachment: true },
      },
    },
    preferences,
  );
}

// At start-up and at each opening the format defaults come back from the preferences; inline
// images, order, ZIP and its password, paper size and the section flags keep their last values.
export function resetChoices(choices: ExportChoices, preferences: UiPreferences): ExportChoices {
  return {
    ...choices,
    format: preferences.defaultExportFormat,
    includeMedia: preferences.defaultExportIncludeMedia,
    imageSize: preferences.defaultExportImageSize,
    timeZone: preferences.defaultExportTimeZone,
    printerFriendly: false,
    transcriptStyle: "formal",
    includeHeaderSection: true,
    includeStatisticsSection: true,
    showDeletedMarkers: true,
  };
}

// A section flag changes for the current format only.
export function setSectionFlag(choices: ExportChoices, flag: keyof SectionFlags, on: boolean): ExportChoices {
  const current = choices.sections[choices.format];
  return { ...choices, sections: { ...choices.sections, [choices.format]: { ...current, [flag]: on } } };
}

export interface FlagControl {
  flag: keyof SectionFlags;
  label: KeyedText;
  desc: KeyedText;
}

export interface FormControls {
  formatSection: "none" | "pdf" | "json" | "xlsx";
  showDeletedMarkers: boolean;
  includeMediaDesc: KeyedText;
  inlineImages: boolean;
  headerAndStatistics: boolean;
  sectionHeading: KeyedText;
  flags: FlagControl[];
}

const TECHNICAL_APPENDIX: FlagControl = {
  flag: "technical",
  label: { key: "export.sections.technicalAppendix.label" },
  desc: { key: "export.sections.technicalAppendix.desc" },
};
const METADATA_SECTION: FlagControl = {
  flag: "technical",
  label: { key: "export.sections.metadataSection.label" },
  desc: { key: "export.sections.metadataSection.desc" },
};
const METADATA_SHEET: FlagControl = {
  flag: "technical",
  label: { key: "export.sections.metadataSheet.label" },
  desc: { key: "export.sections.metadataSheet.desc" },
};
const MESSAGE_INDEX_DESC: KeyedText = { key: "export.sections.messageIndex.desc" };
const MESSAGE_INDEX_APPENDIX: FlagControl = {
  flag: "messageIndex",
  label: { key: "export.sections.messageIndexAppendix.label" },
  desc: MESSAGE_INDEX_DESC,
};
const MESSAGE_INDEX: FlagControl = {
  flag: "messageIndex",
  label: { key: "export.sections.messageIndex.label" },
  desc: MESSAGE_INDEX_DESC,
};
const ATTACHMENT_APPENDIX: FlagControl = {
  flag: "attachment",
  label: { key: "export.sections.attachmentAppendix.label" },
  desc: { key: "export.sections.attachmentAppendix.desc" },
};
const ATTACHMENT_INVENTORY: FlagControl = {
  flag: "attachment",
  label: { key: "export.sections.attachmentInventory.label" },
  desc: { key: "export.sections.attachmentInventory.desc" },
};
const ATTACHMENTS_SECTION: FlagControl = {
  flag: "attachment",
  label: { key: "export.sections.attachmentsSection.label" },
  desc: { key: "export.sections.attachmentsSection.desc" },
};
const ATTACHMENTS_SHEET: FlagControl = {
  flag: "attachment",
  label: { key: "export.sections.attachmentsSheet.label" },
  desc: { key: "export.sections.attachmentsSheet.desc" },
};

const MEDIA_DEFAULT: KeyedText = { key: "export.attachments.includeMedia.default" };
const APPENDICES: KeyedText = { key: "export.section.appendices" };
const SECTIONS: KeyedText = { key: "export.section.sections" };
const WORKSHEETS: KeyedText = { key: "export.section.worksheets" };

// What the form shows for a format (the request always carries every field).
export function formControls(format: ExportFormat, style: TranscriptStyle): FormControls {
  switch (format) {
    case "html":
      return {
        formatSection: "none",
        showDeletedMarkers: true,
        includeMediaDesc: MEDIA_DEFAULT,
        inlineImages: true,
        headerAndStatistics: false,
        sectionHeading: APPENDICES,
        flags: [TECHNICAL_APPENDIX, MESSAGE_INDEX_APPENDIX, ATTACHMENT_APPENDIX],
      };
    case "pdf": {
      const readable = style === "conversational";
      return {
        formatSection: "pdf",
        showDeletedMarkers: readable,
        includeMediaDesc: MEDIA_DEFAULT,
        inlineImages: readable,
        headerAndStatistics: true,
        sectionHeading: SECTIONS,
        flags: readable ? [MESSAGE_INDEX, ATTACHMENT_INVENTORY] : [ATTACHMENT_INVENTORY],
      };
    }
    case "json":
      return {
        formatSection: "json",
        showDeletedMarkers: false,
        includeMediaDesc: { key: "export.attachments.includeMedia.json" },
        inlineImages: false,
        headerAndStatistics: false,
        sectionHeading: SECTIONS,
        flags: [METADATA_SECTION, ATTACHMENTS_SECTION],
      };
    case "xlsx":
      return {
        formatSection: "xlsx",
        showDeletedMarkers: false,
        includeMediaDesc: { key: "export.attachments.includeMedia.xlsx" },
        inlineImages: false,
        headerAndStatistics: false,
        sectionHeading: WORKSHEETS,
        flags: [METADATA_SHEET, ATTACHMENTS_SHEET],
      };
  }
}

export interface RequestScope {
  importRow: ReadyImportRow;
  chatId: number;
  backupRows: readonly BackupProbeRow[];
  dateFromUtcMs: number | null;
  dateToUtcMs: number | null;
  outputRoot: string;
  appLanguage: string;
}

export type ExportCall =
  | { command: "start_html_export" | "start_json_export" | "start_xlsx_export"; request: StartHtmlExportRequest }
  | { command: "start_pdf_export"; request: StartPdfExportRequest };

// The owner's number: the import's own, else that of the scanned backup it came from.
export function ownerPhoneNumber(importRow: ReadyImportRow, backupRows: readonly BackupProbeRow[]): string | null {
  if (importRow.ownerPhoneNumber !== null) return importRow.ownerPhoneNumber;
  return backupRows.find((row) => row.backupPath === importRow.backupPath)?.ownerPhoneNumber ?? null;
}

// The ZIP password is sent only with ZIP on, trimmed, and never blank.
export function zipPasswordField(choices: ExportChoices): string | null {
  const password = choices.zipPassword.trim();
  return choices.createZip && password !== "" ? password : null;
}

export function buildExportCall(choices: ExportChoices, scope: RequestScope): ExportCall {
  const outputRoot = scope.outputRoot.trim();
  const flags = choices.sections[choices.format];
  const common: CommonExportRequest = {
    importId: scope.importRow.importId,
    chatId: scope.chatId,
    ownerLabel: scope.importRow.ownerDisplayName?.trim() ?? "",
    ownerPhoneNumber: ownerPhoneNumber(scope.importRow, scope.backupRows),
    dateFromUtcMs: scope.dateFromUtcMs,
    dateToUtcMs: scope.dateToUtcMs,
    outputRoot: outputRoot === "" ? null : outputRoot,
    timeZone: choices.timeZone,
    appLanguage: scope.appLanguage,
    order: choices.order,
    includeMedia: choices.includeMedia,
    createZipPackage: choices.createZip,
    zipPassword: zipPasswordField(choices),
  };
  const shared = {
    ...common,
    inlineImages: choices.includeMedia && choices.inlineImages,
    imageSize: choices.imageSize,
    showServiceType: false,
    includeContactNames: true,
    showDeletedMarkers: choices.showDeletedMarkers,
    includeMessageIndexAppendix: flags.messageIndex,
    includeAttachmentAppendix: flags.attachment,
  };
  if (choices.format === "pdf") {
    return {
      command: "start_pdf_export",
      request: {
        ...shared,
        printerFriendly: choices.printerFriendly,
        paperSize: choices.paperSize,
        includeHeaderSection: choices.includeHeaderSection,
        includeStatisticsSection: choices.includeStatisticsSection,
        transcriptStyle: choices.transcriptStyle,
      },
    };
  }
  const command =
    choices.format === "html" ? "start_html_export" : choices.format === "json" ? "start_json_export" : "start_xlsx_export";
  return { command, request: { ...shared, includeTechnicalAppendix: flags.technical } };
}

// ---- Progress ---------------------------------------------------------------------------------

export const EXPORT_STAGE_ORDER = [
  "starting",
  "planning",
  "copying_media",
  "writing_html",
  "writing_json",
  "rendering_pdf",
  "writing_xlsx",
  "writing_manifest",
  "packaging_zip",
  "completed",
];

export function formatName(format: string): string {
  return format.toUpperCase();
}

// The build button's format: the name in capitals and the word for an export, which some
// languages leave empty because their build text already holds it.
export function buildFormatLabel(format: ExportFormat, exportSuffix: string): string {
  return `${formatName(format)} ${exportSuffix}`.trim();
}

// The record shown until the core's first event arrives, its texts already in the page's language.
export function seededProgress(format: ExportFormat, tk: TranslateKey): ExportProgressRow {
  return {
    exportJobId: "",
    stage: "starting",
    label: tk("export.progress.title.preparing", { format: formatName(format) }),
    progress: 0.02,
    detail: tk("export.progress.readingScope"),
  };
}

export function isRunning(progress: ExportProgressRow | null): boolean {
  return progress !== null && progress.stage !== "completed" && progress.stage !== "failed";
}

export function progressTitle(progress: ExportProgressRow, format: ExportFormat, tk: TranslateKey): string {
  const params = { format: formatName(format) };
  return tk(progress.stage === "completed" ? "export.progress.title.finalizing" : "export.progress.title.building", params);
}

// The line under the bar: fixed for the last stage, else the core's detail (or its label when it
// has none) in the page's language where the phrase tables know it.
export function progressDetail(progress: ExportProgressRow, { translateKey: tk, translatePhrase }: Translator): string {
  if (progress.stage === "completed") return tk("export.progress.wrappingUp");
  const detail = (progress.detail ?? "").trim();
  if (!detail) return translateCoreText(progress.label, translatePhrase);
  return translateCoreText(detail, translatePhrase);
}

export function progressPercent(progress: ExportProgressRow): number {
  return Math.round((Number.isFinite(progress.progress) ? progress.progress : 0) * 100);
}

export interface ExportStep {
  stage: string;
  label: KeyedText;
}

export function exportSteps(format: ExportFormat, includeMedia: boolean, createZip: boolean): ExportStep[] {
  const media: ExportStep = includeMedia
    ? { stage: "copying_media", label: { key: "export.progress.copyingMedia" } }
    : { stage: "copying_media", label: { key: "export.progress.skippingMedia" } };
  const formatStep: Record<ExportFormat, ExportStep> = {
    pdf: { stage: "rendering_pdf", label: { key: "export.progress.renderingPdf" } },
    xlsx: { stage: "writing_xlsx", label: { key: "export.progress.writingXlsx" } },
    json: { stage: "writing_json", label: { key: "export.progress.writingJson" } },
    html: { stage: "writing_html", label: { key: "export.progress.writingHtml" } },
  };
  const steps = [
    media,
    formatStep[format],
    { stage: "writing_manifest", label: { key: "export.progress.writingManifest" } },
  ];
  if (createZip) {
    steps.push({ stage: "packaging_zip", label: { key: "export.progress.packagingZip" } });
  }
  return steps;
}

export type StepState = "done" | "active" | "pending";

export function exportStepState(stepStage: string, currentStage: string): StepState {
  if (currentStage === stepStage) return "active";
  if (currentStage === "completed") return "done";
  const step = EXPORT_STAGE_ORDER.indexOf(stepStage);
  const current = EXPORT_STAGE_ORDER.indexOf(currentStage);
  return step >= 0 && current > step ? "done" : "pending";
}

// ---- Result -----------------------------------------------------------------------------------

export function resultTitle(summary: ExportSummaryRow, tk: TranslateKey): string {
  if (summary.manualSaveRequired) return tk("export.status.printableReady");
  return tk("export.status.ready", { format: formatName(summary.format) });
}

// The attachments the export could not package, one line for each kind there is, named as the
// report names them: missing from the backup, not kept at import, retained copy unavailable.
export function resultUnavailableLines(summary: ExportSummaryRow, tk: TranslateKey): string[] {
  const kinds: Array<[string, number]> = [
    ["export.status.missing", summary.missingAttachmentCount],
    ["export.status.notKept", summary.notKeptAttachmentCount],
    ["export.status.retainedCopyUnavailable", summary.retainedCopyUnavailableCount],
  ];
  return kinds.filter(([, count]) => count > 0).map(([key, count]) => tk(key, { count }));
}

// What the report button calls the report it opens.
export function reportName(summary: ExportSummaryRow, tk: TranslateKey): string {
  if (summary.manualSaveRequired || (summary.format === "pdf" && summary.reportKind === "html")) return tk("export.report.printableHtml");
  if (summary.reportKind === "json") return tk("export.report.json");
  if (summary.reportKind === "xlsx") return tk("export.report.xlsx");
  return tk("export.report.other", { format: formatName(summary.format) });
}

// ---- Output folder ----------------------------------------------------------------------------

// The macOS folders where browsers other than Safari may refuse local report previews: Documents,
// Desktop or Downloads directly below a home folder. Answers the folder's name, or null.
export function protectedFolderOf(path: string): string | null {
  const match = /^(?:\/Users\/[^/]+\/|~\/)(Documents|Desktop|Downloads)(?:\/|$)/.exec(path.replace(/\\/g, "/"));
  return match ? match[1]! : null;
}
