import { describe, expect, it } from "vitest";
import { dateLimits, filterActive, fromInstant, setDate, setTime, timeOf, toInstantExclusive } from "./dateFilter";

const utc = (text: string) => Date.parse(text);

// The tests run in Europe/Warsaw (see vite.config.ts): clocks go forward on 2024-03-31 and back
// on 2024-10-27.
describe("instants sent to the core", () => {
  it.each([
    ["a date alone starts at local midnight", "2024-03-01", "2024-02-29T23:00:00Z"],
    ["a time names the local minute", "2024-03-01T09:30", "2024-03-01T08:30:00Z"],
    ["midnight of the day the clocks go forward", "2024-03-31", "2024-03-30T23:00:00Z"],
    ["after the clocks went forward", "2024-03-31T03:00", "2024-03-31T01:00:00Z"],
    ["midnight of the day the clocks go back", "2024-10-27", "2024-10-26T22:00:00Z"],
  ])("from: %s", (_name, value, expected) => {
    expect(fromInstant(value)).toBe(utc(expected));
  });

  it.each([
    ["a date alone ends at the next local midnight", "2024-03-01", "2024-03-01T23:00:00Z"],
    ["14:30 includes its whole minute", "2024-03-01T14:30", "2024-03-01T13:31:00Z"],
    ["23:59 ends at the next midnight", "2024-03-01T23:59", "2024-03-01T23:00:00Z"],
    ["the short day ends 23 hours after it began", "2024-03-31", "2024-03-31T22:00:00Z"],
    ["the long day ends 25 hours after it began", "2024-10-27", "2024-10-27T23:00:00Z"],
    ["23:59 on the long day", "2024-10-27T23:59", "2024-10-27T23:00:00Z"],
  ])("to: %s", (_name, value, expected) => {
    expect(toInstantExclusive(value)).toBe(utc(expected));
  });

  it("sends nothing for an empty or unreadable value", () => {
    expect(fromInstant("")).toBeNull();
    expect(toInstantExclusive("")).toBeNull();
    expect(toInstantExclusive("March 1")).toBeNull();
  });

  it("covers exactly the day the clocks go forward", () => {
    const start = fromInstant("2024-03-31")!;
    const end = toInstantExclusive("2024-03-31")!;
    expect(end - start).toBe(23 * 3_600_000);
  });
});

describe("changing the filter", () => {
  it.each([
    ["a from date takes 00:00", { from: "", to: "" }, "from", "2024-03-05", { from: "2024-03-05T00:00", to: "" }],
    ["a to date takes 23:59", { from: "", to: "" }, "to", "2024-03-05", { from: "", to: "2024-03-05T23:59" }],
    ["a from date keeps its side's time", { from: "2024-03-01T09:15", to: "" }, "from", "2024-03-02", { from: "2024-03-02T09:15", to: "" }],
    ["a from after the to moves the to", { from: "", to: "2024-03-05T23:59" }, "from", "2024-03-09", { from: "2024-03-09T00:00", to: "2024-03-09T00:00" }],
    ["a to before the from moves the from", { from: "2024-03-09T00:00", to: "" }, "to", "2024-03-01", { from: "2024-03-01T23:59", to: "2024-03-01T23:59" }],
    ["clearing a date clears its value", { from: "2024-03-01T09:00", to: "2024-03-05T23:59" }, "from", "", { from: "", to: "2024-03-05T23:59" }],
  ] as const)("%s", (_name, filter, side, date, expected) => {
    expect(setDate(filter, side, date)).toEqual(expected);
  });

  it("changes an hour or minute only while the side has a date, and corrects the other side", () => {
    expect(setTime({ from: "", to: "" }, "from", "hour", "10")).toEqual({ from: "", to: "" });
    expect(setTime({ from: "2024-03-01T00:00", to: "" }, "from", "minute", "45")).toEqual({ from: "2024-03-01T00:45", to: "" });
    expect(setTime({ from: "2024-03-01T10:00", to: "2024-03-01T12:00" }, "to", "hour", "08")).toEqual({
      from: "2024-03-01T08:00",
      to: "2024-03-01T08:00",
    });
  });

  it("shows a side's own time, else 00:00 and 23:59", () => {
    expect(timeOf("", "from")).toEqual({ hour: "00", minute: "00" });
    expect(timeOf("", "to")).toEqual({ hour: "23", minute: "59" });
    expect(timeOf("2024-03-01T07:05", "to")).toEqual({ hour: "07", minute: "05" });
  });

  it("limits the date fields to the conversation and the other side", () => {
    const first = utc("2024-02-10T12:00:00Z");
    const last = utc("2024-04-20T12:00:00Z");
    expect(dateLimits({ from: "", to: "" }, first, last)).toEqual({
      fromMin: "2024-02-10",
      fromMax: "2024-04-20",
      toMin: "2024-02-10",
      toMax: "2024-04-20",
    });
    expect(dateLimits({ from: "2024-03-01T00:00", to: "2024-03-10T23:59" }, first, last)).toEqual({
      fromMin: "2024-02-10",
      fromMax: "2024-03-10",
      toMin: "2024-03-01",
      toMax: "2024-04-20",
    });
  });

  it("is active with a search or either value", () => {
    expect(filterActive("  ", { from: "", to: "" })).toBe(false);
    expect(filterActive(" hi ", { from: "", to: "" })).toBe(true);
    expect(filterActive("", { from: "", to: "2024-01-01T23:59" })).toBe(true);
  });
});
