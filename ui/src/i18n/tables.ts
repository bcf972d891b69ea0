// The lookup tables of the six languages, built from the one translation table (catalog/): per
// language a keyed table, and the phrases split into long sentences and short words and labels.
// English keeps its own forms only of the texts that count something.
import { CATALOG, type CatalogRow } from "./catalog";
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

// The English text of every key: what a keyed lookup falls back to when a language lacks the key.
export const EN_KEYED: TextTable = Object.fromEntries(
  CATALOG.flatMap((row) => (row.key === undefined ? [] : [[row.key, row.en]])),
);

// English needs no translation, only its own forms of the texts that count.
export const ENGLISH: LanguageTables = buildTables(CATALOG, (row) => row.enPlural ?? (row.key === undefined ? undefined : row.en));

export const TRANSLATIONS: Readonly<Record<Translated, LanguageTables>> = Object.fromEntries(
  TRANSLATED.map((language) => [language, buildTables(CATALOG, (row) => row[language])]),
) as Record<Translated, LanguageTables>;

export function translatorFor(language: Language): Translator {
  return makeTranslator(language, EN_KEYED, language === "en" ? ENGLISH : TRANSLATIONS[language]);
}
