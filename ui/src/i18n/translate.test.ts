import { describe, expect, it } from "vitest";
import type { Language } from "./languages";
import { translatorFor } from "./tables";
import { fillPlaceholders, makeTranslator, translateCoreText, type LanguageTables, type Params } from "./translate";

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
    ["the language's keyed table", "titlebar.backups", "Kopie zapasowe"],
    ["the English table when the language lacks the key", "only.english", "Only in English"],
    ["the key itself as the last resort", "no.such.key", "no.such.key"],
  ])("falls back to %s", (_name, key, expected) => {
    expect(polish.translateKey(key)).toBe(expected);
  });

  it("never reads a key's text from the phrases, which hold the core's texts", () => {
    expect(makeTranslator("pl", { "x.browse": "Browse" }, tables).translateKey("x.browse")).toBe("Browse");
    expect(englishOnly.translateKey("settings.title")).toBe("Settings");
  });

  it("fills the parameters", () => {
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

describe("counts", () => {
  // Counts given as text, as the views and the core write them, so the digit grouping is fixed.
  it.each([
    ["en", "1", "1 conversation"],
    ["en", "0", "0 conversations"],
    ["en", "1,204", "1,204 conversations"],
    ["pl", "1", "1 rozmowa"],
    ["pl", "2", "2 rozmowy"],
    ["pl", "5", "5 rozmów"],
    ["pl", "12", "12 rozmów"],
    ["pl", "22", "22 rozmowy"],
    ["pl", "25", "25 rozmów"],
    ["pl", "1,204", "1,204 rozmowy"],
    ["fr", "0", "0 conversation"],
    ["fr", "2", "2 conversations"],
    ["fr", "1,000,000", "1,000,000 de conversations"],
    ["de", "1", "1 Unterhaltung"],
    ["nl", "3", "3 gesprekken"],
  ] as const)("%s: %s conversations", (language: Language, count, expected) => {
    expect(translatorFor(language).translateKey("review.conversations.count", { count })).toBe(expected);
  });

  it.each([
    ["en", "1", "1 message belongs to no conversation and cannot be shown"],
    ["en", "3", "3 messages belong to no conversation and cannot be shown"],
    ["pl", "3", "3 wiadomości nie należą do żadnej rozmowy i nie można ich wyświetlić"],
    ["de", "1", "1 Nachricht gehört zu keiner Unterhaltung und kann nicht angezeigt werden"],
  ] as const)("%s: %s messages in no conversation", (language: Language, count, expected) => {
    expect(translatorFor(language).translateKey("intake.imported.chatless", { count })).toBe(expected);
  });

  it("chooses each count's form on its own and writes numbers with digit grouping", () => {
    const polish = translatorFor("pl");
    const english = translatorFor("en");
    const counts = (messages: string | number, chats: string | number) =>
      polish.translateKey("settings.modal.snapshot.counts", { messages, chats });
    expect(counts("1", "3")).toBe("1 wiadomość · 3 czaty");
    expect(counts("5", "1")).toBe("5 wiadomości · 1 czat");
    expect(english.translateKey("review.conversations.participants", { count: 1 })).toBe("1 participant");
    expect(english.translateKey("review.conversations.participants", { count: 1204 })).toBe(
      `${new Intl.NumberFormat().format(1204)} participants`,
    );
  });

  it.each([
    ["a choice without its parameter shows the other form", "{count, plural, one {# item} other {# items}}", {}, "{count} items"],
    ["a count that is no number takes the other form", "{count, plural, one {# item} other {# items}}", { count: "n/a" }, "n/a items"],
    ["other parameters inside a form", "{n, plural, one {# file in {where}} other {# files in {where}}}", { n: 1, where: "x" }, "1 file in x"],
    ["a choice without an other form stays text", "{count, plural, one {# item}}", { count: 1 }, "{count, plural, one {# item}}"],
    ["an unclosed choice stays text", "{count, plural, one {# item} other {# items}", { count: 2 }, "{count, plural, one {# item} other {# items}"],
  ] as const)("%s", (_name, text, params: Params, expected) => {
    expect(fillPlaceholders(text, params)).toBe(expected);
  });
});

describe("texts from the core", () => {
  const german = translatorFor("de").translatePhrase;

  it.each([
    ["1,204 of 3,000 attachments", "1,204 von 3,000 Anhängen"],
    ["7   of 9 attachments", "7 von 9 Anhängen"],
    ["Preparing media retention. Please be patient.", "Das Behalten der Medien wird vorbereitet. Bitte etwas Geduld."],
    ["about 1,204 of 3,000 attachments", "about 1,204 of 3,000 attachments"],
    ["12 of 40 messages", "12 von 40 Nachrichten"],
    ["1 of 1 messages", "1 von 1 Nachricht"],
    ["12 of 40 handles", "12 of 40 handles"],
    ["Building message index 2 of 5", "Nachrichtenindex 2 von 5 wird erstellt"],
    ["Indexing message text", "Nachrichtentext wird indiziert"],
    ["Saving the import", "Import wird gespeichert"],
    ["The folder /tmp/a b/c does not exist.", "Der Ordner /tmp/a b/c existiert nicht."],
    ["Choose where to save the support bundle.", "Wähle, wo das Diagnosepaket gespeichert werden soll."],
    // Braces in a path are the path's, not placeholders.
    [
      "could not open /tmp/{n, plural, one {a} other {b}}/{count}: No such file",
      "could not open /tmp/{n, plural, one {a} other {b}}/{count}: No such file",
    ],
    ["The folder /tmp/{count} does not exist.", "Der Ordner /tmp/{count} existiert nicht."],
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
