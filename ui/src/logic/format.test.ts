import { describe, expect, it } from "vitest";
import {
  abbreviateHome,
  conversationInitials,
  formatBytes,
  formatListTime,
  formatShortDate,
  localDateField,
  shortenTitle,
} from "./format";

describe("byte sizes", () => {
  it.each([
    [0, "0 B"],
    [1023.6, "1024 B"],
    [1024, "1.0 KB"],
    [1536 * 1024, "1.5 MB"],
    [5 * 1024 ** 4, "5.0 TB"],
    [3 * 1024 ** 5, "3072.0 TB"],
    [Number.NaN, ""],
    [null, ""],
  ])("%s bytes read %j", (bytes, expected) => {
    expect(formatBytes(bytes)).toBe(expected);
  });
});

describe("conversation titles", () => {
  it.each([
    ["blank", "   ", 2, 28, "Untitled"],
    ["more names than allowed", "Anna, Bob, Cleo, Dan", 2, 28, "Anna, Bob +2"],
    ["names within the count", "Anna, Bob", 2, 28, "Anna, Bob"],
    ["too long", "A very long conversation title here", 2, 20, "A very long convers…"],
    ["cut before a blank", "Abcdefghi jklmnop", 2, 11, "Abcdefghi…"],
    ["exactly the length", "1234567890", 2, 10, "1234567890"],
  ])("%s", (_name, title, names, length, expected) => {
    expect(shortenTitle(title, names, length, "Untitled")).toBe(expected);
  });

  it.each([
    ["Anna Smith", "AS"],
    ["élodie martin", "ÉM"],
    ["(Mom)", "M"],
    ["Anna, Bob", "A"],
    ["+1 (555) 010-0123", "···"],
    ["alice@example.com", "···"],
    ["", "···"],
    ["— !", "···"],
    ["Team 42 Ops", "TO"],
  ])("initials of %j are %j", (title, expected) => {
    expect(conversationInitials(title)).toBe(expected);
  });
});

describe("paths", () => {
  it.each([
    ["/Users/anna/Library/Backup", "~/Library/Backup"],
    ["/home/anna/Corvane Exports", "~/Corvane Exports"],
    ["/Users/anna", "~"],
    ["C:\\Users\\anna\\Exports", "~\\Exports"],
    ["/Volumes/Users/anna", "/Volumes/Users/anna"],
    ["/Usersx/anna", "/Usersx/anna"],
  ])("%j is shown as %j", (path, expected) => {
    expect(abbreviateHome(path)).toBe(expected);
  });
});

describe("dates", () => {
  it("gives the local calendar date and a text for a missing one", () => {
    expect(localDateField(Date.parse("2024-03-30T23:30:00Z"))).toBe("2024-03-31");
    expect(formatShortDate(null, "Unknown date")).toBe("Unknown date");
    expect(formatShortDate(Number.NaN, "Unknown date")).toBe("Unknown date");
  });

  it("shows the newest message of a conversation by how far back it lies", () => {
    const now = Date.parse("2024-06-15T12:00:00Z");
    expect(formatListTime(Date.parse("2024-06-15T06:05:00Z"), now, "en-GB")).toBe("8:05");
    expect(formatListTime(Date.parse("2024-02-03T06:05:00Z"), now, "en-GB")).toBe("3 Feb");
    expect(formatListTime(Date.parse("2022-02-03T06:05:00Z"), now, "en-GB")).toBe("3 Feb 2022");
    expect(formatListTime(null, now)).toBe("");
  });
});
