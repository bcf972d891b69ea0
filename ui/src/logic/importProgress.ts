// The full-screen import progress: the stage line, the detail line and the four steps.
import type { IngestProgressRow } from "../commands";
import { translateCoreText, type TranslatePhrase } from "../i18n/translate";

export const STAGE_ORDER = [
  "starting",
  "unlocking_keybag",
  "decrypting_manifest",
  "opening_source",
  "importing_handles",
  "importing_chats",
  "linking_participants",
  "importing_messages",
  "importing_attachments",
  "finalizing",
];

const INDEXING_STAGES = new Set([
  "importing",
  "importing_handles",
  "importing_chats",
  "linking_participants",
  "importing_messages",
  "importing_attachments",
]);

export function stageText(progress: IngestProgressRow, tp: TranslatePhrase): string {
  const stage = progress.stage;
  if (stage === "opening_source" || stage === "loading_contacts") return tp("Opening message database");
  if (INDEXING_STAGES.has(stage)) return tp("Indexing messages and attachments");
  if (stage === "finalizing") return tp("Building conversation index");
  if (stage === "completed") return tp("Import complete");
  const label = (progress.label ?? "").trim();
  return label ? tp(label) : tp("Preparing import");
}

export function detailText(detail: string | null | undefined, tp: TranslatePhrase): string {
  const text = (detail ?? "").trim();
  return text ? translateCoreText(text, tp) : "";
}

export type StepState = "done" | "active" | "pending";

export function stepState(stepStage: string, currentStage: string): StepState {
  const step = STAGE_ORDER.indexOf(stepStage);
  if (step < 0) return "pending";
  if (currentStage === stepStage) return "active";
  if (currentStage === "completed") return "done";
  const current = STAGE_ORDER.indexOf(currentStage);
  return current > step ? "done" : "pending";
}

export interface ImportStep {
  stage: string;
  key: string;
}

export function importSteps(encrypted: boolean): ImportStep[] {
  return [
    encrypted
      ? { stage: "opening_source", key: "intake.importing.step.detectedDecrypted" }
      : { stage: "starting", key: "intake.importing.step.detected" },
    { stage: "opening_source", key: "intake.importing.step.databaseOpened" },
    { stage: "importing_messages", key: "intake.importing.step.indexingMessages" },
    { stage: "finalizing", key: "intake.importing.step.buildingConversationIndex" },
  ];
}

// The bar's width in percent: rounded, at least 4.
export function barPercent(progress: number): number {
  const percent = Math.round((Number.isFinite(progress) ? progress : 0) * 100);
  return Math.max(4, Math.min(100, percent));
}

// The English labels and details of import progress that arrive from the core (or are seeded by
// the page) and go through the phrase lookup; the tables translate each of them.
export const CORE_PROGRESS_TEXTS = [
  "Analyzing backup",
  "This can take several minutes or longer for large backups, especially when media is included.",
  "Unlocking keybag",
  "Decrypting Manifest.db",
  "Keeping sms.db, address book files, and any message-linked media you asked to retain.",
  "Preparing media retention. Please be patient.",
  "Writing messages into the local Corvane database.",
  "{done} of {total} attachments",
  "{done} of {total} attachments; {failed} could not be kept",
];
