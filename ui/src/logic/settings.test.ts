import { describe, expect, it } from "vitest";
import { appSupportFolder, platformName, privacyPolicyUrl, supportBundleFileName, supportMailUrl } from "./settings";

describe("the support bundle's file name", () => {
  it.each([
    ["2025-01-31T08:05:09.123Z", "Corvane-support-2025-01-31T08-05-09Z.zip"],
    ["2025-12-31T23:59:59.999Z", "Corvane-support-2025-12-31T23-59-59Z.zip"],
  ])("at %s is %s", (moment, name) => {
    const shown = supportBundleFileName(new Date(moment));
    expect(shown).toBe(name);
    expect(shown).not.toContain(":");
    expect(shown.endsWith("Z.zip")).toBe(true);
  });
});

describe("outside links", () => {
  it("address the privacy policy by language, English at the site root", () => {
    expect(privacyPolicyUrl("en")).toBe("https://corvane.app/corvane-privacy-policy.html");
    expect(privacyPolicyUrl("de")).toBe("https://corvane.app/de/corvane-privacy-policy.html");
  });

  it("write the support mail's subject URL-encoded", () => {
    expect(supportMailUrl()).toBe("mailto:support@corvane.app?subject=Corvane%20support");
  });

  it("name the system the core runs on, and nothing before it answered", () => {
    expect([platformName("linux"), platformName("macos"), platformName("freebsd"), platformName("")]).toEqual([
      "Linux",
      "macOS",
      "freebsd",
      null,
    ]);
  });

  it("name the data folder of the platform", () => {
    expect(appSupportFolder("macos")).toBe("~/Library/Application Support/com.corvane.desktop");
    expect(appSupportFolder("linux")).toBe("~/.local/share/com.corvane.desktop");
  });
});
