import { describe, expect, it } from "vitest";
import { GETTING_STARTED, importedEmptyText } from "../logic/gettingStarted";
import { EXPORT_PROGRESS_TEXTS } from "../logic/exportPanel";
import { CORE_PROGRESS_TEXTS } from "../logic/importProgress";
import { EN_KEYED } from "./en";
import { LANGUAGES, type Language } from "./languages";
import { ENGLISH, TRANSLATIONS } from "./tables";
import { placeholderNames, pluralChoices, type LanguageTables } from "./translate";

// Every text the interface shows, read from its sources: keyed lookups with their English default,
// phrase lookups, and keys held in data (`key: "..."`).
const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.ts", "!../i18n/**"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

const STRING = String.raw`"((?:[^"\\]|\\.)*)"`;
const unescape = (text: string) => JSON.parse(`"${text}"`) as string;

const usedKeys = new Map<string, string | undefined>();
const usedPhrases = new Set<string>();
for (const source of Object.values(sources)) {
  for (const match of source.matchAll(new RegExp(String.raw`\btk\(\s*${STRING}(?:\s*,\s*${STRING})?`, "g"))) {
    usedKeys.set(match[1]!, match[2] === undefined ? undefined : unescape(match[2]));
  }
  for (const match of source.matchAll(new RegExp(String.raw`\bkey: ${STRING}(?:,\s*english: ${STRING})?`, "g"))) {
    if (!usedKeys.has(match[1]!)) usedKeys.set(match[1]!, match[2] === undefined ? undefined : unescape(match[2]));
  }
  for (const match of source.matchAll(new RegExp(String.raw`\btp\(\s*${STRING}`, "g"))) usedPhrases.add(unescape(match[1]!));
}
for (const panel of Object.values(GETTING_STARTED)) {
  for (const text of [panel.title, panel.body, ...panel.cards.flatMap((card) => [card.title, card.body])]) {
    usedPhrases.add(text);
  }
}
usedPhrases.add(importedEmptyText("no_backups_found").text);
for (const text of [...CORE_PROGRESS_TEXTS, ...EXPORT_PROGRESS_TEXTS]) usedPhrases.add(text);

const placeholders = placeholderNames;
const englishOf = (key: string) => usedKeys.get(key) ?? EN_KEYED[key];

// Every text the interface shows, as [key or null, English text]: what a table translates.
const shownTexts: Array<[string | null, string]> = [
  ...[...usedKeys].map(([key, given]): [string, string] => [key, given ?? EN_KEYED[key] ?? key]),
  ...[...usedPhrases].map((phrase): [null, string] => [null, phrase]),
];
const translationOf = (tables: LanguageTables, key: string | null, english: string) =>
  (key === null ? undefined : tables.keyed[key]) ?? tables.longPhrases[english] ?? tables.shortPhrases[english];

// A text counts something when it shows a count that is not a bare number in brackets.
const COUNTED = /(?<!\()\{(count|messages|chats|attachments|total|failed)\}/;
const countingTexts = shownTexts.filter(([, english]) => COUNTED.test(english));
const choiceNames = (text: string) => pluralChoices(text).map((choice) => choice.name).sort();
const allTables: Array<[Language, LanguageTables]> = [["en", ENGLISH], ...(Object.entries(TRANSLATIONS) as Array<[Language, LanguageTables]>)];

describe("translation tables", () => {
  it("found the texts in the sources", () => {
    expect(usedKeys.size).toBeGreaterThan(100);
    expect(usedPhrases.has("{count} backup{suffix} ready on this Mac")).toBe(true);
  });

  it("give every key used without an English default its English text", () => {
    const missing = [...usedKeys].filter(([key, given]) => given === undefined && !(key in EN_KEYED));
    expect(missing).toEqual([]);
  });

  it("never disagree with an English default given where a key is used", () => {
    const differing = [...usedKeys].filter(([key, given]) => given !== undefined && key in EN_KEYED && EN_KEYED[key] !== given);
    expect(differing).toEqual([]);
  });

  it("list the six languages in their order", () => {
    expect(LANGUAGES.map((language) => language.id)).toEqual(["en", "pl", "fr", "es", "de", "nl"]);
    expect(Object.keys(TRANSLATIONS).sort()).toEqual(["de", "es", "fr", "nl", "pl"]);
  });

  describe.each(allTables)("%s", (language, tables) => {
    it("counts by the language's plural rules wherever a text counts", () => {
      expect(countingTexts.length).toBeGreaterThan(15);
      const wrong = countingTexts
        .filter(([key, english]) => {
          const counted = choiceNames(translationOf(ENGLISH, key, english) ?? "");
          const text = translationOf(tables, key, english);
          // A language may choose words by more counts than English does, never by fewer.
          return counted.length === 0 || text === undefined || counted.some((name) => !choiceNames(text).includes(name));
        })
        .map(([key, english]) => key ?? english);
      expect(wrong).toEqual([]);
    });

    it("gives every plural choice a form for each of the language's plural categories", () => {
      const categories = new Intl.PluralRules(language).resolvedOptions().pluralCategories;
      const wrong: string[] = [];
      for (const table of [tables.keyed, tables.longPhrases, tables.shortPhrases]) {
        for (const [id, text] of Object.entries(table)) {
          const choices = pluralChoices(text);
          // A text written like a choice that does not read as one would be shown as it is.
          if (choices.length !== text.split(/\{[A-Za-z0-9_]+\s*,\s*plural\s*,/).length - 1) wrong.push(id);
          if (choices.some((choice) => categories.some((category) => !choice.categories.includes(category)))) {
            wrong.push(id);
          }
        }
      }
      expect(wrong).toEqual([]);
    });
  });

  describe.each(Object.entries(TRANSLATIONS))("%s", (_language, tables) => {
    it("translates every key the interface uses", () => {
      expect([...usedKeys.keys()].filter((key) => !(key in tables.keyed))).toEqual([]);
    });

    it("translates every phrase the interface uses", () => {
      const missing = [...usedPhrases].filter((phrase) => !(phrase in tables.longPhrases) && !(phrase in tables.shortPhrases));
      expect(missing).toEqual([]);
    });

    it("uses only the placeholders of the English text", () => {
      const wrong: string[] = [];
      for (const [key, text] of Object.entries(tables.keyed)) {
        const english = englishOf(key);
        if (english === undefined) continue;
        const allowed = placeholders(english);
        if ([...placeholders(text)].some((name) => !allowed.has(name))) wrong.push(key);
      }
      for (const table of [tables.longPhrases, tables.shortPhrases]) {
        for (const [phrase, text] of Object.entries(table)) {
          const allowed = placeholders(phrase);
          if ([...placeholders(text)].some((name) => !allowed.has(name))) wrong.push(phrase);
        }
      }
      expect(wrong).toEqual([]);
    });

    it("keeps the count in every text that counts something", () => {
      const dropped = Object.entries(tables.keyed)
        .filter(([key, text]) => placeholders(englishOf(key) ?? "").has("count") && !placeholders(text).has("count"))
        .map(([key]) => key);
      expect(dropped).toEqual([]);
    });

    it("gives a phrase held in both phrase tables one translation", () => {
      const both = Object.keys(tables.shortPhrases).filter((phrase) => phrase in tables.longPhrases);
      expect(both.filter((phrase) => tables.shortPhrases[phrase] !== tables.longPhrases[phrase])).toEqual([]);
    });
  });
});
