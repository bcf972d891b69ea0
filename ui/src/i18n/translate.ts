// The two lookups every visible text goes through: by dotted key (with the English default at the
// call site) and by the English phrase itself. Texts are plain text; placeholders are names in
// braces, filled from the parameters.
import type { Language } from "./languages";

export type Params = Record<string, string | number>;
export type TextTable = Readonly<Record<string, string>>;

export interface LanguageTables {
  keyed: TextTable;
  longPhrases: TextTable;
  shortPhrases: TextTable;
}

export type TranslateKey = (key: string, defaultOrParams?: string | Params, params?: Params) => string;
export type TranslatePhrase = (phrase: string, params?: Params) => string;

export interface Translator {
  language: Language;
  translateKey: TranslateKey;
  translatePhrase: TranslatePhrase;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// A placeholder without a parameter stays as it is, braces included.
export function fillPlaceholders(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

function lookup(table: TextTable | undefined, key: string): string | undefined {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export function makeTranslator(language: Language, english: TextTable, tables: LanguageTables | null): Translator {
  const translatePhrase: TranslatePhrase = (phrase, params) => {
    const text = lookup(tables?.longPhrases, phrase) ?? lookup(tables?.shortPhrases, phrase) ?? phrase;
    return fillPlaceholders(text, params);
  };
  const translateKey: TranslateKey = (key, defaultOrParams, maybeParams) => {
    const given = typeof defaultOrParams === "string" ? defaultOrParams : undefined;
    const params = typeof defaultOrParams === "string" ? maybeParams : (defaultOrParams ?? maybeParams);
    const englishText = given ?? lookup(english, key) ?? key;
    const text =
      (tables ? lookup(tables.keyed, key) : lookup(english, key)) ??
      lookup(tables?.longPhrases, englishText) ??
      lookup(tables?.shortPhrases, englishText) ??
      englishText;
    return fillPlaceholders(text, params);
  };
  return { language, translateKey, translatePhrase };
}

// Details that the core writes with numbers in them, rewritten into a phrase with placeholders
// (the numbers passed on as written: digits and commas). The patterns match the whole detail.
const CORE_DETAIL_SHAPES: ReadonlyArray<{ pattern: RegExp; phrase: string; names: string[] }> = [
  { pattern: /^([\d,]+) +of +([\d,]+) +attachments$/, phrase: "{done} of {total} attachments", names: ["done", "total"] },
  { pattern: /^Rendering +([\d,]+) +messages +to +disk\.$/, phrase: "Rendering {count} messages to disk.", names: ["count"] },
  {
    pattern: /^Writing +([\d,]+) +messages +into +a +structured +JSON +file\.$/,
    phrase: "Writing {count} messages into a structured JSON file.",
    names: ["count"],
  },
];

// A progress text from the core in the current language: the numbered shapes above, else the
// phrase lookup (an exact match is translated; anything else comes back as sent).
export function translateCoreText(text: string, translatePhrase: TranslatePhrase): string {
  for (const shape of CORE_DETAIL_SHAPES) {
    const match = shape.pattern.exec(text);
    if (!match) continue;
    const params: Params = {};
    shape.names.forEach((name, index) => (params[name] = match[index + 1]!));
    return translatePhrase(shape.phrase, params);
  }
  return translatePhrase(text);
}
