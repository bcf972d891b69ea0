// The Settings view's rules that need no page: the support bundle's file name, the outside links and
// where the application keeps its data.
import { localizedPagePath, type Language } from "../i18n/languages";
import { BUNDLE_IDENTIFIER, PRODUCT_NAME, SUPPORT_EMAIL, WEBSITE_URL } from "../product";

// Corvane-support-<UTC time>.zip, the time without fractions of a second and with "-" for ":" so
// that the name is valid on every file system (2025-01-31T08-05-09Z).
export function supportBundleFileName(now: Date): string {
  const time = now.toISOString().replace(/\.\d+Z$/, "Z").replaceAll(":", "-");
  return `${PRODUCT_NAME}-support-${time}.zip`;
}

export function privacyPolicyUrl(language: Language): string {
  return `${WEBSITE_URL}${localizedPagePath(language, "corvane-privacy-policy.html")}`;
}

export function supportMailUrl(): string {
  return `mailto:${SUPPORT_EMAIL}?subject=${encodeURIComponent(`${PRODUCT_NAME} support`)}`;
}

// The application-data folder as the user finds it: the Library folder on macOS, the XDG data
// folder elsewhere.
export function appSupportFolder(platform: string): string {
  return platform === "macos" || platform === ""
    ? `~/Library/Application Support/${BUNDLE_IDENTIFIER}`
    : `~/.local/share/${BUNDLE_IDENTIFIER}`;
}

// The name of the system the core reports it runs on ("linux", "macos", ...), as About shows it;
// null while it is not known.
export function platformName(platform: string): string | null {
  const names: Record<string, string> = { linux: "Linux", macos: "macOS", windows: "Windows" };
  const id = platform.trim();
  if (!id) return null;
  return names[id] ?? id;
}
