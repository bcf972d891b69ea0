import { describe, expect, it } from "vitest";
import { browserLanguage, localizedPagePath, normalizeLocale, resolveLanguage } from "./languages";

describe("normalizeLocale", () => {
  it.each([
    ["pl-PL", "pl"],
    ["EN-gb", "en"],
    ["  nl  ", "nl"],
    ["fr-CA", "fr"],
    ["de-CH", "de"],
    ["es-419", "es"],
    ["de_DE", null],
    ["zh", null],
    ["pt-BR", null],
    ["", null],
    ["   ", null],
    [null, null],
  ])("%j gives %j", (locale, expected) => {
    expect(normalizeLocale(locale)).toBe(expected);
  });
});

describe("choosing the language", () => {
  it("takes the first supported browser language", () => {
    expect(browserLanguage("pt-BR", ["pt-BR", "nl-NL", "de"])).toBe("nl");
    expect(browserLanguage("zh-CN", ["ja"])).toBe("en");
    expect(browserLanguage(undefined, undefined)).toBe("en");
  });

  it.each([
    ["stored pl wins over the system", "pl", "fr", "pl"],
    ["an empty preference follows the system", "", "fr", "fr"],
    ["an unsupported code reads as English", "pt", "fr", "en"],
    ["ids compare case-sensitively", "PL", "de", "en"],
    ["a missing value follows the system", undefined, "de", "de"],
  ] as const)("%s", (_name, stored, system, expected) => {
    expect(resolveLanguage(stored, system)).toBe(expected);
  });

  it("addresses the product's pages by language", () => {
    expect(localizedPagePath("en", "corvane-privacy-policy.html")).toBe("/corvane-privacy-policy.html");
    expect(localizedPagePath("nl", "corvane-privacy-policy.html")).toBe("/nl/corvane-privacy-policy.html");
  });
});
