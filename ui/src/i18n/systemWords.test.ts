import { describe, expect, it } from "vitest";
import { CATALOG } from "./catalog";
import { OTHER_SYSTEM_PHRASES, OTHER_SYSTEMS } from "./catalog/otherSystems";
import { LANGUAGES } from "./languages";
import { translatorFor } from "./tables";

// Words that are untrue outside macOS, in any of the six languages ("Macu", "Finderze" included).
const MAC_WORDS = /\bMac|Finder|macOS|MobileSync|Full Disk Access|app bundle/;

// Keys whose text stays as it is on every system: the trademark notice is true everywhere, and the
// rest are shown only when the core reports macOS (the Full Disk Access buttons, the protected-folder
// prompt) or by no view at all.
const MACOS_ONLY = new Set([
  "settings.about.trademarks.apple",
  "intake.backups.fullDiskAccess.open",
  "intake.gettingStarted.allowFullDiskAccess",
  "settings.modal.exportFolder.title",
  "settings.modal.exportFolder.summary",
  "intake.notes.finderFolderBlocked",
  "intake.notes.appBackupsInstead",
]);

const KEYS = [...new Set(CATALOG.flatMap((row) => (row.key === undefined ? [] : [row.key])))].filter(
  (key) => !MACOS_ONLY.has(key),
);

describe("the words of the system", () => {
  it.each(LANGUAGES.map((language) => [language.id]))("no text shown outside macOS names a Mac or Finder in %s", (language) => {
    const translator = translatorFor(language, "other");
    const named = KEYS.filter((key) => MAC_WORDS.test(translator.translateKey(key, { count: 2, suffix: "s", needed: "1 GB", available: "2 GB", folder: "x" })));
    expect(named).toEqual([]);
  });

  it.each(LANGUAGES.map((language) => [language.id]))("the core's texts in macOS words are shown in other words in %s", (language) => {
    const translator = translatorFor(language, "other");
    const phrases = new Set(CATALOG.map((row) => row.en));
    for (const { phrase } of OTHER_SYSTEM_PHRASES) {
      expect(phrases.has(phrase), phrase).toBe(true);
      expect(translator.translatePhrase(phrase, { needed: "1 GB", available: "2 GB" }), phrase).not.toMatch(MAC_WORDS);
    }
    expect(translatorFor(language, "macos").translatePhrase(OTHER_SYSTEM_PHRASES[0]!.phrase)).toMatch(/Mac/);
  });

  it.each(LANGUAGES.map((language) => [language.id]))("macOS keeps its own words in %s", (language) => {
    expect(translatorFor(language, "macos").translateKey("history.workspace.openFinder")).toMatch(/Finder/);
    expect(translatorFor(language, "other").translateKey("history.workspace.openFinder")).not.toMatch(/Finder/);
  });

  it("replaces only texts the catalog has, each with the same placeholders", () => {
    const byKey = new Map(CATALOG.map((row) => [row.key, row]));
    const names = (text: string) => [...new Set([...text.matchAll(/\{([A-Za-z0-9_]+)/g)].map((match) => match[1]))].sort();
    for (const row of OTHER_SYSTEMS) {
      const original = byKey.get(row.key);
      expect(original, row.key).toBeDefined();
      for (const language of ["en", "pl", "fr", "es", "de", "nl"] as const) {
        expect(names(row[language]), `${row.key} ${language}`).toEqual(names(original![language]));
      }
    }
  });

  it("Help says where backups made on this computer lie and what a USB backup needs, in every language", () => {
    for (const { id: language } of LANGUAGES) {
      const help = translatorFor(language, "other").translateKey("settings.help.backup.findDesc");
      expect(help, language).toMatch(/idevicebackup2/);
      expect(help, language).toMatch(/usbmuxd/);
      expect(help, language).toMatch(/libimobiledevice/);
    }
  });
});
