import { describe, expect, it } from "vitest";
import { translatorFor } from "../i18n/tables";
import { lineText, type LineText } from "../i18n/translate";
import { isPasswordError, RequestCounter, userFacingError } from "./errors";

const english = (text: LineText) => lineText(text, translatorFor("en"));

describe("error texts", () => {
  it.each([
    [new Error("encrypted backup could not be unlocked: incorrect backup password"), "Incorrect backup password."],
    ["backup password is required to unlock /b/x", "Enter the backup password to continue."],
    [new Error("sqlite error: disk I/O error"), "sqlite error: disk I/O error"],
    [{ message: "from an object" }, "from an object"],
    [42, "42"],
  ])("%j is shown as %j", (error, expected) => {
    expect(english(userFacingError(error))).toBe(expected);
  });

  it("marks the password answers, whatever the core's own text says", () => {
    expect(isPasswordError(userFacingError("incorrect backup password"))).toBe(true);
    expect(isPasswordError(userFacingError("backup password is required to unlock /b/x"))).toBe(true);
    expect(isPasswordError(userFacingError("Incorrect backup password."))).toBe(true);
    expect(isPasswordError(userFacingError("the backup is damaged"))).toBe(false);
    expect(isPasswordError("Enter the backup password to continue.")).toBe(false);
  });

  it("keeps only the newest request current", () => {
    const counter = new RequestCounter();
    const first = counter.next();
    const second = counter.next();
    expect(counter.isCurrent(first)).toBe(false);
    expect(counter.isCurrent(second)).toBe(true);
  });
});
