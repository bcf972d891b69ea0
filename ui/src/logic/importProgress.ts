// The full-screen import progress: the stage line, the detail line and the four steps.
import type { IngestProgressRow } from "../commands";
import { translateCoreText, type TranslatePhrase, type Translator } from "../i18n/translate";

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

// The page names the stages it knows; any other stage shows the core's label.
export function stageText(progress: IngestProgressRow, { translateKey: tk, translatePhrase }: Translator): string {
  const stage = progress.stage;
  if (stage === "opening_source" || stage === "loading_contacts") return tk("intake.importing.stage.opening");
  if (INDEXING_STAGES.has(stage)) return tk("intake.importing.step.indexingMessages");
  if (stage === "finalizing") return tk("intake.importing.step.buildingConversationIndex");
  if (stage === "completed") return tk("intake.importing.stage.complete");
  const label = (progress.label ?? "").trim();
  return label ? translateCoreText(label, translatePhrase) : tk("intake.importing.stage.preparing");
}

export function detailText(detail: string | null | undefined, translatePhrase: TranslatePhrase): string {
  const text = (detail ?? "").trim();
  return text ? translateCoreText(text, translatePhrase) : "";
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
