import { describe, expect, it } from "vitest";
import { CATALOG } from "./catalog";
import { isCoreTemplate, textsOfSource } from "./coreSourceTexts";
import { LANGUAGES } from "./languages";
import { translatorFor } from "./tables";
import { CORE_TEXT_SHAPES, translateCoreText, type CoreTextShape } from "./translate";

// The core's modules whose texts reach the page: the device backup (its statuses, progress and
// failures), the device-backup, import, export, preferences and update commands, the updater's
// configuration and installation, the export's own refusals, the import's progress that the
// device panel shows, and the reason a backup cannot be read that the scan and the import give.
const sources = import.meta.glob(
  [
    "../../../apps/desktop/src/device_backup/src/*.cpp",
    "../../../apps/desktop/src/device_backup/include/**/*.hpp",
    "../../../apps/desktop/src/commands/src/{device_backup_*,exports,export_history,preferences,updates}.{cpp,hpp}",
    "../../../apps/desktop/src/commands/include/corvane/commands/{device_backup,export_history,ingest,preferences,updates}.hpp",
    "../../../apps/desktop/src/updater/src/{updater,install}.cpp",
    "../../../apps/desktop/src/export/model/src/error.cpp",
    "../../../libs/sms-ingest/src/{pipeline,messages,attachments,attachment_retention}.cpp",
    "../../../libs/backup-probe/include/corvane/backup_probe/messages_database.hpp",
  ],
  { query: "?raw", import: "default", eager: true },
) as Record<string, string>;

// Texts of those sources that look like sentences but never reach the page.
const NOT_SHOWN = new Set([
  // Parts of a path and of the backup tool's output that the core looks for.
  "Application Support",
  "Backup Failed",
  "Backup Aborted",
  "Could not ",
  // Names: the fallback name of a device (shown like the names the iPhones report) and the folder
  // exports go to by default (shown within its path).
  "Connected iPhone",
  "Corvane Exports",
  // The label of a decryption step whose progress is not reported.
  "Decrypting messages",
  // Lines of the device-backup job's log and of the export log.
  "Removed stale connected-backup run {}",
  "Removed stale pending snapshot {}",
  "Connected-device backup task join failed: {}",
  "Connected-device backup failed: {}",
  "Reading the connected-device backup failed: {}",
  "Connected-device snapshot failed: {}",
  "Connected-device import failed: {}",
  "Keeping the connected-device snapshot failed: {}",
  "Connected-device backup import failed: {}",
  "Stopped the iPhone backup tool that an earlier run of Corvane left running (process group {})",
  "Export task join failed: {}",
  "XLSX export thread join failed: {}",
  "Export failed: {}",
  "PDF export failed: {}",
  "JSON export failed: {}",
  "XLSX export failed: {}",
]);

interface Found {
  text: string;
  where: string;
}

const found: Found[] = Object.entries(sources).flatMap(([path, source]) =>
  textsOfSource(source)
    .filter((entry) => !NOT_SHOWN.has(entry.text))
    .map((entry) => ({ text: entry.text, where: `${path.replace(/^(\.\.\/)+/, "")}:${entry.line}` })),
);

// Sample values for the placeholders of a format text: a count, a size and a word, in every order.
const SAMPLES = ["12", "1.5 MB", "idevicepair"];
function samplesOf(template: string): string[] {
  let filled = [template];
  while (filled.some((text) => /\{\d*\}/.test(text))) {
    filled = filled.flatMap((text) => SAMPLES.map((value) => text.replace(/\{\d*\}/, value)));
  }
  return filled;
}

function shapeReading(template: string): CoreTextShape | undefined {
  return CORE_TEXT_SHAPES.find(
    (shape) => shape.sources?.includes(template) && samplesOf(template).some((sample) => shape.pattern.test(sample)),
  );
}

// What the tables lack for the texts found: a phrase row for a plain text, a shape for a format text.
function missingRows(texts: readonly Found[], phrases: ReadonlySet<string>): string[] {
  return texts
    .filter((entry) => (isCoreTemplate(entry.text) ? shapeReading(entry.text) === undefined : !phrases.has(entry.text)))
    .map((entry) => `${entry.where}: ${entry.text}`);
}

const phraseRows = new Set(CATALOG.filter((row) => row.key === undefined).map((row) => row.en));

describe("the texts the core sends to the page", () => {
  it("are read from the core's sources", () => {
    const texts = new Set(found.map((entry) => entry.text));
    // A few from each module, so that a moved file or a broken reader shows here.
    for (const text of [
      "Trust pending",
      "Messages are ready to browse.",
      "Another import is already in progress. Wait for it to finish before importing messages from another backup.",
      "No messages matched the selected conversation and date range.",
      "Automatic updates are not configured in this build.",
      "The update feed must be served over HTTPS: the endpoint {} does not use the https protocol.",
      "Copied {} into the temporary backup so far across {} files. Keep the iPhone unlocked and connected by USB.",
      "Linking chat participants",
    ]) {
      expect(texts.has(text), text).toBe(true);
    }
    // Log lines, tool-output phrases, SQL and keys are not texts for the page.
    expect([...texts].filter((text) => /\w=\{\}|^SELECT |^passcode is set$|^DeviceName$/.test(text))).toEqual([]);
    expect(texts.has("Connected-device backup failed: {}")).toBe(false);
  });

  it("each have a row in the translation table", () => {
    expect(missingRows(found, phraseRows)).toEqual([]);
  });

  it("are missed when a row is taken away", () => {
    const without = new Set(phraseRows);
    without.delete("Trust pending");
    expect(missingRows(found, without)).toEqual([expect.stringMatching(/device_status\.cpp:\d+: Trust pending$/)]);
    const template = "Copied {} into the temporary backup so far across {} files. Keep the iPhone unlocked and connected by USB.";
    expect(missingRows([{ text: template.replace("{} files", "{} folders"), where: "x" }], phraseRows)).toHaveLength(1);
  });

  it.each(LANGUAGES.filter((language) => language.id !== "en").map((language) => language.id))(
    "%s: a format text of the core reads without English or leftover placeholders",
    (language) => {
      const phrase = translatorFor(language).translatePhrase;
      const english = translatorFor("en").translatePhrase;
      const wrong = found
        .filter((entry) => isCoreTemplate(entry.text))
        .flatMap((entry) => samplesOf(entry.text).filter((sample) => shapeReading(entry.text)!.pattern.test(sample)).slice(0, 1))
        .filter((sample) => {
          const shown = translateCoreText(sample, phrase);
          return shown.includes("{") || shown === translateCoreText(sample, english);
        });
      expect(wrong).toEqual([]);
    },
  );

  it("count in the words of the language", () => {
    const copied = "Copied 1.5 MB into the temporary backup so far across 1 files. Keep the iPhone unlocked and connected by USB.";
    expect(translateCoreText(copied, translatorFor("en").translatePhrase)).toContain("across 1 file.");
    for (const language of LANGUAGES.map((entry) => entry.id)) {
      const phrase = translatorFor(language).translatePhrase;
      expect(translateCoreText(copied, phrase)).not.toMatch(/across 1 files/);
      expect(translateCoreText(copied.replace("1 files", "3 files"), phrase)).toContain("3");
    }
    expect(translateCoreText(copied.replace("1 files", "5 files"), translatorFor("pl").translatePhrase)).toContain("5 plików");
  });

  it("translate a whole text of the core held inside another", () => {
    const detail =
      "This iPhone reports 10.0 GB used out of 64.0 GB total. Corvane needs approx. 8.0 GB free on this Mac to create the temporary backup, but only 1.0 GB is available.";
    const shown = translateCoreText(detail, translatorFor("de").translatePhrase);
    expect(shown).toContain("10.0 GB");
    expect(shown).toContain("1.0 GB");
    expect(shown).not.toMatch(/Corvane needs|reports/);
  });
});
