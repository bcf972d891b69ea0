import { describe, expect, it } from "vitest";
import { EXPORT_PROGRESS_TEXTS } from "../logic/exportPanel";
import { SHOWN_CORE_MESSAGES } from "../logic/errors";
import { GETTING_STARTED, importedEmptyText } from "../logic/gettingStarted";
import { CORE_PROGRESS_TEXTS } from "../logic/importProgress";
import { CATALOG, type CatalogRow } from "./catalog";
import { REQUIRED_KEYS, REQUIRED_PHRASES } from "./inventory.fixture";
import { LANGUAGES } from "./languages";
import { EN_KEYED, ENGLISH, TRANSLATIONS, translatorFor } from "./tables";
import { CORE_TEXT_PHRASES, placeholderNames, pluralChoices, type PluralCategory } from "./translate";

// Every text the interface shows, read from its sources: keyed lookups, keys held in data
// (`key: "..."`, `versionKey="..."`) and phrase lookups; and every keyed lookup that still gives a
// text of its own after the key (the catalog alone holds the page's English).
const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.ts", "!../i18n/**"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

const STRING = String.raw`"((?:[^"\\]|\\.)*)"`;
const unescape = (text: string) => JSON.parse(`"${text}"`) as string;

// Keyed lookups whose second argument is text: a string in any quotes, or a template.
function keyedCallsGivingText(source: string): string[] {
  return [...source.matchAll(/\btk\(\s*[^,()]+?,\s*["'`][^"'`\n]*/g)].map((match) => match[0]);
}

const usedKeys = new Set<string>();
const usedPhrases = new Set<string>();
const givingText: string[] = [];
for (const [path, source] of Object.entries(sources)) {
  for (const match of source.matchAll(new RegExp(String.raw`\btk\(\s*${STRING}`, "g"))) usedKeys.add(unescape(match[1]!));
  for (const match of source.matchAll(new RegExp(String.raw`\b(?:key|[a-z]\w*Key)(?::\s*|=)${STRING}`, "g"))) {
    usedKeys.add(unescape(match[1]!));
  }
  for (const match of source.matchAll(new RegExp(String.raw`\btp\(\s*${STRING}`, "g"))) usedPhrases.add(unescape(match[1]!));
  givingText.push(...keyedCallsGivingText(source).map((call) => `${path}: ${call}`));
}
for (const panel of Object.values(GETTING_STARTED)) {
  for (const text of [panel.title, panel.body, ...panel.cards.flatMap((card) => [card.title, card.body])]) {
    usedPhrases.add(text);
  }
}
usedPhrases.add(importedEmptyText("no_backups_found").text);
for (const text of [...CORE_PROGRESS_TEXTS, ...EXPORT_PROGRESS_TEXTS, ...CORE_TEXT_PHRASES, ...SHOWN_CORE_MESSAGES]) {
  usedPhrases.add(text);
}

const requiredKeys = REQUIRED_KEYS.flatMap(([prefix, endings]) => endings.map((ending) => `${prefix}.${ending}`));
const keyRows = new Map(CATALOG.filter((row) => row.key !== undefined).map((row) => [row.key!, row]));
const phraseRows = new Map(CATALOG.filter((row) => row.key === undefined).map((row) => [row.en, row]));
const TRANSLATED = ["pl", "fr", "es", "de", "nl"] as const;
const rowName = (row: CatalogRow) => row.key ?? row.en;

// A text counts something when it shows one of these counts outside brackets; it then chooses its
// words by plural rules in every language.
const COUNTED = /(?<!\()\{(count|messages|chats|attachments|failed)\}/;
const choiceNames = (text: string) => [...new Set(pluralChoices(text).map((choice) => choice.name))].sort();
const malformedChoice = (text: string) =>
  pluralChoices(text).length !== text.split(/\{[A-Za-z0-9_]+\s*,\s*plural\s*,/).length - 1;

describe("the translation table", () => {
  it("holds every key and phrase once", () => {
    const names = CATALOG.map((row) => (row.key === undefined ? `phrase ${row.en}` : `key ${row.key}`));
    expect(names.filter((name, index) => names.indexOf(name) !== index)).toEqual([]);
  });

  it("holds every key and phrase the interface and the core need", () => {
    expect(requiredKeys.length).toBeGreaterThan(400);
    expect(requiredKeys.filter((key) => !keyRows.has(key))).toEqual([]);
    expect(REQUIRED_PHRASES.filter((phrase) => !phraseRows.has(phrase))).toEqual([]);
  });

  it("holds every text the sources show", () => {
    expect(usedKeys.size).toBeGreaterThan(300);
    expect(usedPhrases.has("{count} backup{suffix} ready on this Mac")).toBe(true);
    expect([...usedKeys].filter((key) => !keyRows.has(key))).toEqual([]);
    expect([...usedPhrases].filter((phrase) => !phraseRows.has(phrase))).toEqual([]);
  });

  it("is the only place of the page's texts: a keyed lookup names its text by the key alone", () => {
    expect(givingText).toEqual([]);
    expect(usedKeys).toContain("settings.about.releaseVersion");
    expect(keyedCallsGivingText('tk("a.b", "A b", { n }); tk(entry.key, `x`); tk("a.c", { n: "1" })')).toEqual([
      'tk("a.b", "A b',
      "tk(entry.key, `x",
    ]);
  });

  it("translates every row into the five languages", () => {
    // Some languages hold the word for an export in the build text: their suffix is empty.
    const mayBeEmpty = new Set(["export.action.build.exportSuffix"]);
    const wrong = CATALOG.filter(
      (row) =>
        row.en.trim() === "" ||
        TRANSLATED.some((language) => typeof row[language] !== "string" || (row[language].trim() === "" && !mayBeEmpty.has(row.key ?? ""))),
    ).map(rowName);
    expect(wrong).toEqual([]);
  });

  it("uses only the placeholders of the English text", () => {
    const wrong: string[] = [];
    for (const row of CATALOG) {
      const allowed = placeholderNames(row.en);
      for (const text of [row.enPlural ?? row.en, ...TRANSLATED.map((language) => row[language])]) {
        if ([...placeholderNames(text)].some((name) => !allowed.has(name))) wrong.push(rowName(row));
      }
    }
    expect(wrong).toEqual([]);
  });

  it("counts with plural choices wherever a text counts, in every language", () => {
    const counting = CATALOG.filter((row) => COUNTED.test(row.en) || row.enPlural !== undefined);
    expect(counting.length).toBeGreaterThan(20);
    const wrong = counting
      .filter((row) => {
        const counted = choiceNames(row.enPlural ?? "");
        // A language may choose its words by more counts than English does, never by fewer.
        return (
          counted.length === 0 ||
          TRANSLATED.some((language) => counted.some((name) => !choiceNames(row[language]).includes(name)))
        );
      })
      .map(rowName);
    expect(wrong).toEqual([]);
  });

  it.each(LANGUAGES.map((language) => language.id))("%s: every plural choice has a form for each plural category", (language) => {
    const categories = new Intl.PluralRules(language).resolvedOptions().pluralCategories as PluralCategory[];
    const texts = CATALOG.map((row): [string, string] => [
      rowName(row),
      language === "en" ? (row.enPlural ?? row.en) : row[language],
    ]);
    const wrong = texts
      .filter(
        ([, text]) =>
          malformedChoice(text) ||
          pluralChoices(text).some((choice) => categories.some((category) => !choice.categories.includes(category))),
      )
      .map(([name]) => name);
    expect(wrong).toEqual([]);
  });
});

describe("the lookup tables built from it", () => {
  it("list the six languages in their order", () => {
    expect(LANGUAGES.map((language) => language.id)).toEqual(["en", "pl", "fr", "es", "de", "nl"]);
    expect(Object.keys(TRANSLATIONS).sort()).toEqual(["de", "es", "fr", "nl", "pl"]);
  });

  it("give every key its English text", () => {
    expect(Object.keys(EN_KEYED).length).toBe(keyRows.size);
    expect(EN_KEYED["settings.nav.about"]).toBe("About");
  });

  it("find every row in every language, by key or by phrase", () => {
    const wrong: string[] = [];
    for (const language of LANGUAGES.map((entry) => entry.id)) {
      const translator = translatorFor(language);
      for (const row of CATALOG) {
        const expected = language === "en" ? (row.enPlural ?? row.en) : row[language];
        // Without parameters every placeholder stays visible, so the text compares as written.
        const shown = row.key === undefined ? translator.translatePhrase(row.en) : translator.translateKey(row.key);
        if (pluralChoices(expected).length === 0 && shown !== expected) wrong.push(`${language} ${rowName(row)}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it("give a phrase held in both phrase tables one translation", () => {
    for (const tables of [ENGLISH, ...Object.values(TRANSLATIONS)]) {
      const both = Object.keys(tables.shortPhrases).filter((phrase) => phrase in tables.longPhrases);
      expect(both.filter((phrase) => tables.shortPhrases[phrase] !== tables.longPhrases[phrase])).toEqual([]);
    }
  });
});
