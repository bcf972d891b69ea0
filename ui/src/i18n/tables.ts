// The translation tables of the five languages besides English, compiled into the script, and
// the English table of texts that count something.
import { DE } from "./de";
import { EN_KEYED, EN_PHRASES } from "./en";
import { ES } from "./es";
import { FR } from "./fr";
import type { Language } from "./languages";
import { NL } from "./nl";
import { PL } from "./pl";
import { makeTranslator, type LanguageTables, type Translator } from "./translate";

export const TRANSLATIONS: Record<Exclude<Language, "en">, LanguageTables> = { pl: PL, fr: FR, es: ES, de: DE, nl: NL };

// English needs no translation, only its own forms of the texts that count.
export const ENGLISH: LanguageTables = { keyed: EN_KEYED, longPhrases: EN_PHRASES, shortPhrases: {} };

export function translatorFor(language: Language): Translator {
  return makeTranslator(language, EN_KEYED, language === "en" ? ENGLISH : TRANSLATIONS[language]);
}
