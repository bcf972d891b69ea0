import { describe, expect, it } from "vitest";
import { DE } from "./de";
import { fillPlaceholders, makeTranslator, translateCoreText, type LanguageTables } from "./translate";

const english = { "settings.title": "Settings", "only.english": "Only in English" };
const tables: LanguageTables = {
  keyed: { "titlebar.backups": "Kopie zapasowe" },
  longPhrases: { "A whole sentence.": "Całe zdanie.", "{count} messages": "Wiadomości: {count}" },
  shortPhrases: { Browse: "Przeglądaj", Ready: "Gotowa" },
};

describe("keyed lookup", () => {
  const polish = makeTranslator("pl", english, tables);
  const englishOnly = makeTranslator("en", english, null);

  it.each([
    ["the language's keyed table", "titlebar.backups", "Backups", "Kopie zapasowe"],
    ["the long phrases, by the English default", "x.sentence", "A whole sentence.", "Całe zdanie."],
    ["the short phrases, by the English default", "x.browse", "Browse", "Przeglądaj"],
    ["English when no table holds it", "x.missing", "Not translated", "Not translated"],
    ["the English table when no default is given", "only.english", undefined, "Only in English"],
    ["the key itself as the last resort", "no.such.key", undefined, "no.such.key"],
  ])("falls back to %s", (_name, key, given, expected) => {
    expect(polish.translateKey(key, given)).toBe(expected);
  });

  it("uses the English table first and then the default in English", () => {
    expect(englishOnly.translateKey("settings.title")).toBe("Settings");
    expect(englishOnly.translateKey("titlebar.backups", "Backups")).toBe("Backups");
  });

  it("takes a second argument that is not text as the parameters", () => {
    expect(polish.translateKey("x.count", "{count} messages", { count: "1,204" })).toBe("Wiadomości: 1,204");
    expect(englishOnly.translateKey("x", { count: 3 })).toBe("x");
    expect(makeTranslator("en", { k: "{count} left" }, null).translateKey("k", { count: 3 })).toBe("3 left");
  });
});

describe("phrase lookup and placeholders", () => {
  it("translates an exact phrase and leaves any other text as it is", () => {
    const polish = makeTranslator("pl", english, tables);
    expect(polish.translatePhrase("Ready")).toBe("Gotowa");
    expect(polish.translatePhrase("Ready ")).toBe("Ready ");
  });

  it.each([
    ["{count} messages", { count: 5 }, "5 messages"],
    ["{count} messages", {}, "{count} messages"],
    ["{count} messages", undefined, "{count} messages"],
    ["{a}{a} and {b}", { a: "x", b: 0 }, "xx and 0"],
    ["{not a name} {x-y}", { "not a name": 1 }, "{not a name} {x-y}"],
  ])("fills %j with %j", (text, params, expected) => {
    expect(fillPlaceholders(text, params)).toBe(expected);
  });
});

describe("texts from the core", () => {
  const german = makeTranslator("de", {}, DE).translatePhrase;

  it.each([
    ["1,204 of 3,000 attachments", "1,204 von 3,000 Anhängen"],
    ["7   of 9 attachments", "7 von 9 Anhängen"],
    ["Preparing media retention. Please be patient.", "Das Behalten der Medien wird vorbereitet. Bitte etwas Geduld."],
    ["about 1,204 of 3,000 attachments", "about 1,204 of 3,000 attachments"],
    ["12 of 40 messages", "12 of 40 messages"],
  ])("%j reads %j", (detail, expected) => {
    expect(translateCoreText(detail, german)).toBe(expected);
  });

  it("rewrites the export details with their number as written", () => {
    const tables: LanguageTables = {
      keyed: {},
      longPhrases: {
        "Rendering {count} messages to disk.": "R {count}",
        "Writing {count} messages into a structured JSON file.": "W {count}",
      },
      shortPhrases: {},
    };
    const phrase = makeTranslator("fr", {}, tables).translatePhrase;
    expect(translateCoreText("Rendering 12,000 messages to disk.", phrase)).toBe("R 12,000");
    expect(translateCoreText("Writing 5 messages into a structured JSON file.", phrase)).toBe("W 5");
  });
});
