// The lookup tables of the six languages, built from the one translation table (catalog/): per
// language a keyed table, and the phrases split into long sentences and short words and labels.
// English keeps its own forms only of the texts that count something.
import { CATALOG, type CatalogRow } from "./catalog";
import { OTHER_SYSTEM_PHRASES, OTHER_SYSTEMS } from "./catalog/otherSystems";
import type { Language } from "./languages";
import { makeTranslator, type LanguageTables, type TextTable, type Translator } from "./translate";

type Translated = Exclude<Language, "en">;
const TRANSLATED: readonly Translated[] = ["pl", "fr", "es", "de", "nl"];

// A phrase is short when it reads as a word or a label rather than a sentence.
function isShortPhrase(english: string): boolean {
  return !/[.!?:]$/.test(english) && english.split(/\s+/).length <= 5;
}

function buildTables(rows: readonly CatalogRow[], text: (row: CatalogRow) => string | undefined): LanguageTables {
  const keyed: Record<string, string> = {};
  const longPhrases: Record<string, string> = {};
  const shortPhrases: Record<string, string> = {};
  for (const row of rows) {
    const value = text(row);
    if (value === undefined) continue;
    if (row.key !== undefined) keyed[row.key] = value;
    else if (isShortPhrase(row.en)) shortPhrases[row.en] = value;
    else longPhrases[row.en] = value;
  }
  return { keyed, longPhrases, shortPhrases };
}

// The system the page runs on, as far as its words go: macOS, or any other (where there is no
// Finder, no Full Disk Access and no "this Mac").
export type WordSystem = "macos" | "other";

// The catalog with the rows of systems other than macOS in place of the macOS rows of the same key
// and, for the core's texts in macOS words, their rows in the words of other systems.
function catalogFor(system: WordSystem): readonly CatalogRow[] {
  if (system === "macos") return CATALOG;
  const replaced = new Map(OTHER_SYSTEMS.map((row) => [row.key, row]));
  // A core phrase keeps its English as the lookup and shows the other words, in English too.
  const phrases = new Map(
    OTHER_SYSTEM_PHRASES.map(({ phrase, ...row }): [string, CatalogRow] => [phrase, { ...row, en: phrase, enPlural: row.en }]),
  );
  const known = new Set(CATALOG.map((row) => row.key));
  return [
    ...CATALOG.map((row) => (row.key !== undefined ? replaced.get(row.key) : phrases.get(row.en)) ?? row),
    ...OTHER_SYSTEMS.filter((row) => !known.has(row.key)),
  ];
}

interface SystemTables {
  enKeyed: TextTable;
  english: LanguageTables;
  translations: Readonly<Record<Translated, LanguageTables>>;
}

function systemTables(system: WordSystem): SystemTables {
  const rows = catalogFor(system);
  return {
    // The English text of every key: what a keyed lookup falls back to when a language lacks the key.
    enKeyed: Object.fromEntries(rows.flatMap((row) => (row.key === undefined ? [] : [[row.key, row.en]]))),
    // English needs no translation, only its own forms of the texts that count.
    english: buildTables(rows, (row) => row.enPlural ?? (row.key === undefined ? undefined : row.en)),
    translations: Object.fromEntries(
      TRANSLATED.map((language) => [language, buildTables(rows, (row) => row[language])]),
    ) as Record<Translated, LanguageTables>,
  };
}

const MACOS = systemTables("macos");
const OTHER = systemTables("other");

export const EN_KEYED: TextTable = MACOS.enKeyed;
export const ENGLISH: LanguageTables = MACOS.english;
export const TRANSLATIONS: Readonly<Record<Translated, LanguageTables>> = MACOS.translations;

export function translatorFor(language: Language, system: WordSystem = "macos"): Translator {
  const tables = system === "macos" ? MACOS : OTHER;
  return makeTranslator(language, tables.enKeyed, language === "en" ? tables.english : tables.translations[language]);
}
