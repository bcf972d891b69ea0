import { describe, expect, it } from "vitest";
import type { UpdateCheckRow } from "../commands";
import {
  afterCheck,
  afterInstall,
  canStart,
  promptClosable,
  promptShown,
  publishedAtMs,
  updateButton,
  type UpdateState,
} from "./updates";

const idle: UpdateState = {
  configuration: { currentVersion: "1.26.5", configured: true, configError: null },
  lastCheck: null,
  checking: false,
  installing: false,
  error: "",
  message: "",
  promptOpen: false,
};

const offered: UpdateCheckRow = {
  currentVersion: "1.26.5",
  checkedAtMs: 1,
  available: true,
  update: { version: "1.27.0", notes: null, publishedAt: null },
};
const upToDate: UpdateCheckRow = { currentVersion: "1.26.5", checkedAtMs: 1, available: false, update: null };

describe("the update button", () => {
  it.each([
    ["configured, idle", idle, true, { kind: "check", busy: false, disabled: false }],
    ["outside the desktop shell", idle, false, { kind: "check", busy: false, disabled: true }],
    [
      "not configured",
      { ...idle, configuration: { currentVersion: "1.26.5", configured: false, configError: null } },
      true,
      { kind: "check", busy: false, disabled: true },
    ],
    ["configuration unread", { ...idle, configuration: null }, true, { kind: "check", busy: false, disabled: true }],
    ["checking", { ...idle, checking: true }, true, { kind: "check", busy: true, disabled: true }],
    ["up to date", { ...idle, lastCheck: upToDate }, true, { kind: "check", busy: false, disabled: false }],
    ["update known", { ...idle, lastCheck: offered }, true, { kind: "install", version: "1.27.0", busy: false, disabled: false }],
    [
      "installing",
      { ...idle, lastCheck: offered, installing: true },
      true,
      { kind: "install", version: "1.27.0", busy: true, disabled: true },
    ],
    [
      "available without an update row",
      { ...idle, lastCheck: { ...offered, update: null } },
      true,
      { kind: "check", busy: false, disabled: false },
    ],
  ] as const)("%s", (_name, state, inShell, expected) => {
    expect(updateButton(state as UpdateState, inShell)).toEqual(expected);
  });

  it("lets one check or installation run at a time, only in the desktop shell", () => {
    expect(canStart(idle, true)).toBe(true);
    expect(canStart(idle, false)).toBe(false);
    expect(canStart({ ...idle, checking: true }, true)).toBe(false);
    expect(canStart({ ...idle, installing: true }, true)).toBe(false);
  });
});

describe("a finished check", () => {
  it("reports an up-to-date application unless it ran silently", () => {
    const open = { ...idle, promptOpen: true };
    expect({ ...open, ...afterCheck({ ok: upToDate }, false) }).toMatchObject({
      lastCheck: upToDate,
      message: "Corvane 1.26.5 is up to date.",
      promptOpen: false,
      checking: false,
    });
    expect({ ...open, ...afterCheck({ ok: upToDate }, true) }).toMatchObject({ message: "", promptOpen: false });
  });

  it("keeps an offered update without a message, and a failure closes the prompt", () => {
    expect(afterCheck({ ok: offered }, false)).toEqual({ checking: false, lastCheck: offered });
    expect({ ...idle, promptOpen: true, ...afterCheck({ error: "Could not check for updates. Please try again." }, false) })
      .toMatchObject({ promptOpen: false, error: "Could not check for updates. Please try again.", checking: false });
  });
});

describe("installing", () => {
  const installing = { ...idle, lastCheck: offered, promptOpen: true, installing: true };

  it("shows the prompt only while an update is known, and holds it open while installing", () => {
    expect(promptShown(installing)).toBe(true);
    expect(promptShown({ ...installing, lastCheck: upToDate })).toBe(false);
    expect(promptClosable(installing)).toBe(false);
    expect(promptClosable({ ...installing, installing: false })).toBe(true);
  });

  it("forgets the check and closes the prompt on success, keeps both with the error on failure", () => {
    const done = {
      ...installing,
      ...afterInstall({
        ok: { installedVersion: "1.27.0", restartRequired: false, message: "Update installed. Restart Corvane to finish applying it." },
      }),
    };
    expect(done).toMatchObject({ installing: false, lastCheck: null, promptOpen: false });
    expect(done.message).toBe("Update installed. Restart Corvane to finish applying it.");
    expect(updateButton(done, true).kind).toBe("check");

    const failed = { ...installing, ...afterInstall({ error: "The downloaded update could not be verified. Please try again later." }) };
    expect(failed).toMatchObject({ installing: false, promptOpen: true, lastCheck: offered });
    expect(failed.error).toBe("The downloaded update could not be verified. Please try again later.");
    expect(promptShown(failed) && promptClosable(failed)).toBe(true);
  });
});

describe("the publication date", () => {
  it.each([
    ["2026-03-01T09:30:00Z", Date.UTC(2026, 2, 1, 9, 30)],
    ["2026-03-01T09:30:00.5+01:00", Date.UTC(2026, 2, 1, 8, 30, 0, 500)],
    [null, null],
    ["", null],
    ["not a date", null],
  ])("%s", (text, ms) => {
    expect(publishedAtMs(text)).toBe(ms);
  });
});
