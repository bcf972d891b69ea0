// The current language and the two lookups built for it. Components read `tk` and `tp` while they
// render, so a change of language draws every visible text again.
import { computed, effect, signal } from "@preact/signals";
import { browserLanguage, type Language } from "../i18n/languages";
import { translatorFor } from "../i18n/tables";
import { translateCoreText, type Params } from "../i18n/translate";

export function pageBrowserLanguage(): Language {
  const nav = globalThis.navigator;
  return browserLanguage(nav?.language, nav?.languages);
}

export const language = signal<Language>(pageBrowserLanguage());

export const translator = computed(() => translatorFor(language.value));

export function tk(key: string, params?: Params): string {
  return translator.value.translateKey(key, params);
}

export function tp(phrase: string, params?: Params): string {
  return translator.value.translatePhrase(phrase, params);
}

// A text that may come from the core (an error, a progress detail): translated where the phrase
// table knows it, else shown as sent.
export function tc(text: string): string {
  return translateCoreText(text, translator.value.translatePhrase);
}

if (globalThis.document) {
  effect(() => {
    document.documentElement.lang = language.value;
  });
}
