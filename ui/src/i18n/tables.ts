// The translation tables of the five languages besides English, compiled into the script.
import { DE } from "./de";
import { ES } from "./es";
import { FR } from "./fr";
import type { Language } from "./languages";
import { NL } from "./nl";
import { PL } from "./pl";
import type { LanguageTables } from "./translate";

export const TRANSLATIONS: Record<Exclude<Language, "en">, LanguageTables> = { pl: PL, fr: FR, es: ES, de: DE, nl: NL };
