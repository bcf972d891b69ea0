// The current language and the two lookups built for it. Components read `tk` and `tp` while they
// render, so a change of language draws every visible text again.
import { computed, effect, signal } from "@preact/signals";
import { browserLanguage, type Language } from "../i18n/languages";
import { translatorFor } from "../i18n/tables";
import type { Params } from "../i18n/translate";

export function pageBrowserLanguage(): Language {
  const nav = globalThis.navigator;
  return browserLanguage(nav?.language, nav?.languages);
}

export const language = signal<Language>(pageBrowserLanguage());

export const translator = computed(() => translatorFor(language.value));

export function tk(key: string, defaultOrParams?: string | Params, params?: Params): string {
  return translator.value.translateKey(key, defaultOrParams, params);
}

export function tp(phrase: string, params?: Params): string {
  return translator.value.translatePhrase(phrase, params);
}

if (globalThis.document) {
  effect(() => {
    document.documentElement.lang = language.value;
  });
}
