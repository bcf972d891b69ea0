import { describe, expect, it } from "vitest";
import type { AppPreferencesRow } from "../commands";
import { applySystemZone, chooseDefaultZone, preferencesRow, readPreferences, zoneList } from "./preferences";

const stored: AppPreferencesRow = {
  defaultExportFormat: "xlsx",
  defaultExportImageSize: "large",
  defaultExportIncludeMedia: false,
  defaultExportTimeZone: "Europe/Paris",
  defaultExportTimeZoneFollowsSystem: false,
  appLanguage: "pl",
  retainMediaOnImport: false,
  exportOutputRoot: "  /Volumes/Archive  ",
  customScanRoots: ["/a", "/b"],
};

describe("reading the stored preferences", () => {
  it.each([
    ["html", "html"],
    ["HTML", "pdf"],
    [" json", "pdf"],
    ["", "pdf"],
  ])("format %j is held as %j", (format, expected) => {
    expect(readPreferences({ ...stored, defaultExportFormat: format }, "Europe/Warsaw").defaultExportFormat).toBe(expected);
  });

  it.each([
    ["small", "small"],
    ["Large", "medium"],
    ["huge", "medium"],
  ])("image size %j is held as %j", (size, expected) => {
    expect(readPreferences({ ...stored, defaultExportImageSize: size }, "Europe/Warsaw").defaultExportImageSize).toBe(expected);
  });

  it.each([
    ["a chosen zone stays", "Europe/Paris", false, "Europe/Warsaw", false, "Europe/Paris"],
    ["following takes the system zone", "Europe/Paris", true, "Europe/Warsaw", true, "Europe/Warsaw"],
    ["a stored UTC elsewhere follows the system", "UTC", false, "Europe/Warsaw", true, "Europe/Warsaw"],
    ["a stored UTC on a UTC machine stays chosen", "UTC", false, "UTC", false, "UTC"],
    ["an invalid zone falls back to the system zone", "Mars/Olympus", false, "Asia/Tokyo", false, "Asia/Tokyo"],
    ["a blank zone falls back to the system zone", "  ", false, "Asia/Tokyo", false, "Asia/Tokyo"],
  ])("%s", (_name, zone, follows, system, expectFollows, expectZone) => {
    const read = readPreferences(
      { ...stored, defaultExportTimeZone: zone, defaultExportTimeZoneFollowsSystem: follows },
      system,
    );
    expect(read.defaultExportTimeZoneFollowsSystem).toBe(expectFollows);
    expect(read.defaultExportTimeZone).toBe(expectZone);
  });

  it("trims the output folder and reads missing values as their defaults", () => {
    expect(readPreferences(stored, "UTC").exportOutputRoot).toBe("/Volumes/Archive");
    const read = readPreferences({ exportOutputRoot: null, customScanRoots: null }, "UTC");
    expect(read).toMatchObject({
      exportOutputRoot: "",
      customScanRoots: [],
      defaultExportIncludeMedia: true,
      retainMediaOnImport: true,
      defaultExportTimeZoneFollowsSystem: true,
    });
  });
});

describe("writing the preferences back", () => {
  it("writes the system zone while following, the language, and no empty output folder", () => {
    const held = readPreferences({ ...stored, defaultExportTimeZoneFollowsSystem: true, exportOutputRoot: "   " }, "Europe/Warsaw");
    expect(preferencesRow(held, "Europe/Warsaw", "de")).toEqual({
      defaultExportFormat: "xlsx",
      defaultExportImageSize: "large",
      defaultExportIncludeMedia: false,
      defaultExportTimeZone: "Europe/Warsaw",
      defaultExportTimeZoneFollowsSystem: true,
      appLanguage: "de",
      retainMediaOnImport: false,
      exportOutputRoot: null,
      customScanRoots: ["/a", "/b"],
    });
  });

  it("writes a chosen zone as held", () => {
    const held = readPreferences(stored, "Europe/Warsaw");
    expect(preferencesRow(held, "Europe/Warsaw", "pl")).toMatchObject({
      defaultExportTimeZone: "Europe/Paris",
      exportOutputRoot: "/Volumes/Archive",
    });
  });
});

describe("the system zone read again", () => {
  const base = { systemZone: "Europe/Warsaw", defaultZone: "Europe/Warsaw", follows: false, panelZone: "UTC" };

  it.each([
    ["a zone equal to the old system zone moves", base, "Asia/Tokyo", { defaultZone: "Asia/Tokyo", panelZone: "Asia/Tokyo" }],
    [
      "a chosen zone stays unless following",
      { ...base, defaultZone: "Europe/Paris", panelZone: "Europe/Paris" },
      "Asia/Tokyo",
      { defaultZone: "Europe/Paris", panelZone: "Europe/Paris" },
    ],
    [
      "following moves the default zone",
      { ...base, defaultZone: "Europe/Paris", follows: true, panelZone: "Europe/Paris" },
      "Asia/Tokyo",
      { defaultZone: "Asia/Tokyo", panelZone: "Europe/Paris" },
    ],
  ])("%s", (_name, state, next, expected) => {
    expect(applySystemZone(state, next)).toMatchObject({ systemZone: next, ...expected });
  });

  it("follows the system again when the system's own zone is chosen as the default", () => {
    expect(chooseDefaultZone("Europe/Warsaw", "Europe/Warsaw")).toEqual({
      defaultExportTimeZone: "Europe/Warsaw",
      defaultExportTimeZoneFollowsSystem: true,
    });
    expect(chooseDefaultZone("Asia/Tokyo", "Europe/Warsaw").defaultExportTimeZoneFollowsSystem).toBe(false);
  });

  it("changes nothing for the same or an invalid zone", () => {
    expect(applySystemZone(base, "Europe/Warsaw")).toBe(base);
    expect(applySystemZone(base, "Nowhere/Else")).toBe(base);
  });

  it("lists the page's zones, else a fixed set with the system zone, sorted without duplicates", () => {
    // UTC is offered even where the page's list leaves it out, as Chromium's does.
    expect(zoneList("Europe/Warsaw", () => ["b/Zone", "a/Zone", "b/Zone", ""])).toEqual(["a/Zone", "b/Zone", "UTC"]);
    expect(zoneList("Europe/Warsaw", () => ["UTC", "Europe/Warsaw"])).toEqual(["Europe/Warsaw", "UTC"]);
    const fallback = zoneList("Pacific/Auckland", undefined);
    expect(fallback).toContain("Pacific/Auckland");
    expect(fallback).toContain("UTC");
    expect(fallback).toHaveLength(15);
    expect(zoneList("Europe/Warsaw", () => { throw new Error("no list"); })).toHaveLength(14);
  });
});
