import { describe, expect, it } from "vitest";
import type { ReviewChatRow } from "../commands";
import { translatorFor } from "../i18n/tables";
import { countLine, moreAvailable, positionLine, scopeCount, scopeLabel, type ScopeContext } from "./reviewLabels";

const tk = translatorFor("en").translateKey;
const chat: ReviewChatRow = {
  chatId: 1,
  sourceChatId: 1,
  title: "Family",
  preview: "",
  participantSummary: null,
  rawParticipantSummary: null,
  avatarDiskPath: null,
  serviceName: "iMessage",
  participantCount: 3,
  messageCount: 500,
  firstMessageAtMs: null,
  lastMessageAtMs: null,
};
const context = (change: Partial<ScopeContext>): ScopeContext => ({
  chat,
  filter: { from: "", to: "" },
  messageSearch: "",
  matchCount: 0,
  shownCount: 180,
  ...change,
});

describe("scope and count lines", () => {
  it.each([
    ["no conversation", { chat: null }, "No conversation selected", false],
    ["the whole conversation", {}, "500 messages", true],
    ["one match", { messageSearch: "hi", matchCount: 1, shownCount: 1 }, "1 message matches filters", false],
    ["many matches, more to load", { filter: { from: "2024-01-01T00:00", to: "" }, matchCount: 1204 }, "1,204 messages match filters", true],
    ["everything shown", { shownCount: 500 }, "500 messages", false],
  ])("%s", (_name, change, line, more) => {
    expect(countLine(context(change), tk)).toBe(line);
    expect(moreAvailable(context(change))).toBe(more);
  });

  it("says how far back the list reaches, against the total of the scope, in each language", () => {
    const far = { chat: { ...chat, messageCount: 25000 }, shownCount: 1780 };
    const grouped = (n: number) => new Intl.NumberFormat().format(n);
    expect(positionLine(context(far), tk)).toBe(`${grouped(1780)} of ${grouped(25000)}`);
    expect(positionLine(context({ ...far, messageSearch: "hi", matchCount: 42, shownCount: 40 }), tk)).toBe("40 of 42");
    expect(positionLine(context({ shownCount: 0 }), tk)).toBe("");
    expect(positionLine(context({ chat: null }), tk)).toBe("");
    const words = { pl: "z", fr: "sur", es: "de", de: "von", nl: "van" } as const;
    for (const [language, word] of Object.entries(words)) {
      expect(positionLine(context({ shownCount: 380 }), translatorFor(language as keyof typeof words).translateKey)).toBe(
        `380 ${word} 500`,
      );
    }
  });

  it("counts the scope by the filter", () => {
    expect(scopeCount(context({ chat: null }))).toBe("0");
    expect(scopeCount(context({ messageSearch: " x ", matchCount: 7 }))).toBe("7");
    expect(scopeCount(context({}))).toBe("500");
  });

  it("labels a one-sided range and the whole conversation", () => {
    expect(scopeLabel(context({}), tk, "Unknown date")).toBe("Full conversation");
    expect(scopeLabel(context({ filter: { from: "2024-03-01", to: "" } }), tk, "?")).toMatch(/^From /);
    expect(scopeLabel(context({ filter: { from: "", to: "2024-03-01T14:30" } }), tk, "?")).toMatch(/^Through .*14:30/);
  });
});
