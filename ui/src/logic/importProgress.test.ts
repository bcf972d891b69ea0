import { describe, expect, it } from "vitest";
import type { IngestProgressRow } from "../commands";
import { translatorFor } from "../i18n/tables";
import { barPercent, detailText, importSteps, stageText, stepState } from "./importProgress";

const english = translatorFor("en");
const polish = translatorFor("pl");
const progress = (stage: string, label = "Some label"): IngestProgressRow => ({
  backupPath: "/b",
  stage,
  label,
  progress: 0.5,
  detail: null,
});

describe("the import's stage line", () => {
  it.each([
    ["opening_source", "Opening message database"],
    ["loading_contacts", "Opening message database"],
    ["importing_chats", "Indexing messages and attachments"],
    ["importing_attachments", "Indexing messages and attachments"],
    ["finalizing", "Building conversation index"],
    ["completed", "Import complete"],
    ["unlocking_keybag", "Some label"],
  ])("%s reads %j", (stage, expected) => {
    expect(stageText(progress(stage), english)).toBe(expected);
  });

  it("translates a known label and reads a blank one as preparing", () => {
    expect(stageText(progress("unlocking_keybag", "Checking the backup password — this can take a minute"), polish)).toBe(
      "Sprawdzanie hasła kopii — może to potrwać minutę",
    );
    expect(stageText(progress("starting", "  "), english)).toBe("Preparing import");
  });

  it.each([
    ["12 of 12 attachments; 2 could not be kept", "12 z 12 załączników; 2 nie mogły zostać zachowane"],
    ["1 of 1 attachments; 1 could not be kept", "1 z 1 załącznika; 1 nie mógł zostać zachowany"],
    ["1,205 of 1,205 attachments; 25 could not be kept", "1,205 z 1,205 załączników; 25 nie mogło zostać zachowanych"],
  ])("translates the last attachment detail %j into Polish", (detail, expected) => {
    expect(detailText(detail, polish.translatePhrase)).toBe(expected);
  });

  it("rewrites the counts and sizes and passes other details through", () => {
    expect(detailText("1,204 of 3,000 attachments", polish.translatePhrase)).toBe("1,204 z 3,000 załączników");
    expect(detailText("Writing messages into the local Corvane database.", polish.translatePhrase)).toBe(
      "Zapisywanie wiadomości w lokalnej bazie danych Corvane.",
    );
    expect(detailText("12 of 40 messages", polish.translatePhrase)).toBe("12 z 40 wiadomości");
    expect(detailText("1.5 MB of 3.0 MB", polish.translatePhrase)).toBe("1.5 MB z 3.0 MB");
    expect(detailText("12 of 40 handles", polish.translatePhrase)).toBe("12 of 40 handles");
    expect(detailText("   ", polish.translatePhrase)).toBe("");
    expect(detailText(null, polish.translatePhrase)).toBe("");
  });
});

describe("the import's steps", () => {
  it.each([
    ["importing_messages", "opening_source", "pending"],
    ["importing_messages", "importing_messages", "active"],
    ["starting", "decrypting_manifest", "done"],
    ["finalizing", "completed", "done"],
    ["starting", "some_new_stage", "pending"],
    ["not_a_stage", "completed", "pending"],
  ])("step %s at stage %s is %s", (step, current, expected) => {
    expect(stepState(step, current)).toBe(expected);
  });

  it("opens with the decrypted step for an encrypted backup", () => {
    expect(importSteps(true)[0]).toEqual({ stage: "opening_source", key: "intake.importing.step.detectedDecrypted" });
    expect(importSteps(false)[0]).toEqual({ stage: "starting", key: "intake.importing.step.detected" });
  });

  it("never draws the bar below 4 %", () => {
    expect(barPercent(0)).toBe(4);
    expect(barPercent(0.02)).toBe(4);
    expect(barPercent(0.456)).toBe(46);
    expect(barPercent(1.2)).toBe(100);
  });
});
