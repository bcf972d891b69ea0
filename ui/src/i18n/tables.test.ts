import { describe, expect, it } from "vitest";
import { CONNECTION_LOST, NOT_IN_DESKTOP_SHELL } from "../bridge";
import { CATALOG, type CatalogRow } from "./catalog";
import { REQUIRED_KEYS, REQUIRED_PHRASES } from "./inventory.fixture";
import { LANGUAGES } from "./languages";
import { EN_KEYED, ENGLISH, TRANSLATIONS, translatorFor } from "./tables";
import { CORE_TEXT_PHRASES, placeholderNames, pluralChoices, type PluralCategory } from "./translate";

// The page's sources, read for the keys they name, for keyed lookups that still give a text of
// their own after the key, and for the catalog's English written out in code: the catalog alone
// holds the page's English.
const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.ts", "!../i18n/**"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

const keyRows = new Map(CATALOG.filter((row) => row.key !== undefined).map((row) => [row.key!, row]));
const phraseRows = new Map(CATALOG.filter((row) => row.key === undefined).map((row) => [row.en, row]));

const STRING = /"((?:[^"\\]|\\.)*)"/g;
const unescape = (text: string) => JSON.parse(`"${text}"`) as string;
// The string literals of a source outside its comments (which may quote a text they explain).
const withoutComments = (source: string) => source.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
const literals = (source: string) => [...withoutComments(source).matchAll(STRING)].map((match) => unescape(match[1]!));

// A key is a string of dotted words whose first word starts one of the catalog's keys; the page
// names its texts by such strings wherever it keeps them (a lookup, a field, a list of steps).
const KEY_ROOTS = new Set([...keyRows.keys()].map((key) => key.split(".")[0]!));
const isKeyLike = (text: string) => /^[a-z][A-Za-z0-9]*(\.[A-Za-z0-9]+)+$/.test(text) && KEY_ROOTS.has(text.split(".")[0]!);

// Keyed lookups whose second argument is text: a string in any quotes, or a template.
function keyedCallsGivingText(source: string): string[] {
  return [...source.matchAll(/\btk\(\s*[^,()]+?,\s*["'`][^"'`\n]*/g)].map((match) => match[0]);
}

// The catalog's English of a keyed text, written out in code. Single words ("Settings", a view's
// name; "Corvane") also serve as identifiers and names, so only texts of several words count.
const KEYED_ENGLISH = new Set([...keyRows.values()].flatMap((row) => [row.en, row.enPlural ?? row.en]).filter((text) => /\s/.test(text)));

const usedKeys = new Set<string>();
const givingText: string[] = [];
const englishInCode: string[] = [];
for (const [path, source] of Object.entries(sources)) {
  for (const text of literals(source)) {
    if (isKeyLike(text)) usedKeys.add(text);
    if (KEYED_ENGLISH.has(text)) englishInCode.push(`${path}: ${text}`);
  }
  givingText.push(...keyedCallsGivingText(source).map((call) => `${path}: ${call}`));
}

// The texts the core (or the bridge) sends that the page translates by their English: the core's
// format texts, and its texts from sources the completeness test of coreTexts.test.ts does not read.
const CORE_PHRASES: readonly string[] = [
  ...CORE_TEXT_PHRASES,
  NOT_IN_DESKTOP_SHELL,
  CONNECTION_LOST,
  // Import progress of an encrypted backup.
  "Checking the backup password — this can take a minute",
  "Decrypting Manifest.db",
  "Decrypting sms.db",
  // The export's progress details and the export commands' refusals.
  "Preparing a printer-friendly report and rendering the PDF.",
  "Preparing the report and rendering the PDF.",
  "Writing export manifest",
  "Waiting for the import to finish…",
  "An export that is still running cannot be deleted.",
  "export output folder is unavailable.",
  "refusing to delete an unexpected export folder.",
  // Deleting an import, the support bundle and the system openers.
  "This import cannot be deleted while one of its exports is still running.",
  "Choose where to save the support bundle.",
  "The support bundle is a ZIP archive: choose a file name ending in .zip.",
  "Only http://, https://, and mailto: URLs are supported.",
  // A device's status labels that are single words.
  "Ready",
  "Unavailable",
];

const requiredKeys = REQUIRED_KEYS.flatMap(([prefix, endings]) => endings.map((ending) => `${prefix}.${ending}`));
const keyedEnglish = new Set([...keyRows.values()].map((row) => row.en));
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

  it("holds every key and text the interface and the core need", () => {
    expect(requiredKeys.length).toBeGreaterThan(400);
    expect(requiredKeys.filter((key) => !keyRows.has(key))).toEqual([]);
    // The page's own texts are keyed rows; the core's stay phrase rows.
    expect(REQUIRED_PHRASES.filter((text) => !phraseRows.has(text) && !keyedEnglish.has(text))).toEqual([]);
  });

  it("holds every key the page names and every text of the core it translates", () => {
    expect(usedKeys.size).toBeGreaterThan(500);
    for (const key of ["settings.about.releaseVersion", "intake.gettingStarted.noBackupsFound.card2.body", "intake.device.progress.step.indexed"]) {
      expect(usedKeys).toContain(key);
    }
    expect([...usedKeys].filter((key) => !keyRows.has(key))).toEqual([]);
    expect(CORE_PHRASES.filter((phrase) => !phraseRows.has(phrase))).toEqual([]);
  });

  it("is the only place of the page's English: code names a text by its key alone", () => {
    expect(givingText).toEqual([]);
    expect(englishInCode).toEqual([]);
    expect(keyedCallsGivingText('tk("a.b", "A b", { n }); tk(entry.key, `x`); tk("a.c", { n: "1" })')).toEqual([
      'tk("a.b", "A b',
      "tk(entry.key, `x",
    ]);
    expect(KEYED_ENGLISH).toContain("Imported copies stay here even if the original phone backup folder is moved or removed later.");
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
