// The current language and the lookups built for it: the page's own texts by key (`tk`), the
// core's texts by their English (`tc`), and a message line's text, which is either (`tl`).
// Components read them while they render, so a change of language draws every visible text again.
import { computed, effect, signal } from "@preact/signals";
import { browserLanguage, type Language } from "../i18n/languages";
import { translatorFor } from "../i18n/tables";
import { platform } from "./library";
import { lineText, translateCoreText, type LineText, type Params } from "../i18n/translate";

export function pageBrowserLanguage(): Language {
  const nav = globalThis.navigator;
  return browserLanguage(nav?.language, nav?.languages);
}

export const language = signal<Language>(pageBrowserLanguage());

// Finder, Full Disk Access and "this Mac" are words of macOS only; until the core has named its
// system the page speaks of "this computer", which is true everywhere.
export const translator = computed(() => translatorFor(language.value, platform.value === "macos" ? "macos" : "other"));

export function tk(key: string, params?: Params): string {
  return translator.value.translateKey(key, params);
}

// A text that may come from the core (an error, a progress detail): translated where the phrase
// table knows it, else shown as sent.
export function tc(text: string): string {
  return translateCoreText(text, translator.value.translatePhrase);
}

// A message line's text: the page's own by its key, the core's through the phrase table.
export function tl(text: LineText): string {
  return lineText(text, translator.value);
}

if (globalThis.document) {
  effect(() => {
    document.documentElement.lang = language.value;
  });
}
