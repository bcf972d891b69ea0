// The interface languages and the rules that pick one.

export const LANGUAGES = [
  { id: "en", name: "English" },
  { id: "pl", name: "Polski" },
  { id: "fr", name: "Français" },
  { id: "es", name: "Español" },
  { id: "de", name: "Deutsch" },
  { id: "nl", name: "Nederlands" },
] as const;

export type Language = (typeof LANGUAGES)[number]["id"];

export const DEFAULT_LANGUAGE: Language = "en";

// Exact and case-sensitive: "PL" is not a language id.
export function isLanguage(value: unknown): value is Language {
  return typeof value === "string" && LANGUAGES.some((language) => language.id === value);
}

// A locale text (BCP-47 tag such as "pl-PL") to a supported language, or null. Only a hyphen
// separates the region, so "de_DE" gives nothing.
export function normalizeLocale(locale: string | null | undefined): Language | null {
  if (typeof locale !== "string") return null;
  const text = locale.trim().toLowerCase();
  if (!text) return null;
  if (isLanguage(text)) return text;
  const hyphen = text.indexOf("-");
  if (hyphen < 0) return null;
  const primary = text.slice(0, hyphen);
  return isLanguage(primary) ? primary : null;
}

// The browser's language: the first of its preferred language and its list that is supported.
export function browserLanguage(preferred: string | undefined, list: readonly string[] | undefined): Language {
  for (const candidate of [preferred, ...(list ?? [])]) {
    const language = normalizeLocale(candidate);
    if (language) return language;
  }
  return DEFAULT_LANGUAGE;
}

// The language after the preferences were read: a stored non-empty `appLanguage` wins (an
// unsupported one reads as English); an empty one follows the system.
export function resolveLanguage(storedAppLanguage: unknown, systemLanguage: Language): Language {
  if (typeof storedAppLanguage === "string" && storedAppLanguage !== "") {
    return isLanguage(storedAppLanguage) ? storedAppLanguage : DEFAULT_LANGUAGE;
  }
  return systemLanguage;
}

// The web page of the product for a language: English at the site root, the others in a folder.
export function localizedPagePath(language: Language, fileName: string): string {
  return language === "en" ? `/${fileName}` : `/${language}/${fileName}`;
}
