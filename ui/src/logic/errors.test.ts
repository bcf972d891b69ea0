import { describe, expect, it } from "vitest";
import { RequestCounter, userFacingError } from "./errors";

describe("error texts", () => {
  it.each([
    [new Error("encrypted backup could not be unlocked: incorrect backup password"), "Incorrect backup password."],
    ["backup password is required to unlock /b/x", "Enter the backup password to continue."],
    [new Error("sqlite error: disk I/O error"), "sqlite error: disk I/O error"],
    [{ message: "from an object" }, "from an object"],
    [42, "42"],
  ])("%j is shown as %j", (error, expected) => {
    expect(userFacingError(error)).toBe(expected);
  });

  it("keeps only the newest request current", () => {
    const counter = new RequestCounter();
    const first = counter.next();
    const second = counter.next();
    expect(counter.isCurrent(first)).toBe(false);
    expect(counter.isCurrent(second)).toBe(true);
  });
});
