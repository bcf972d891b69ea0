// The product's identity as the interface shows it, and the addresses of its website and support.
export const PRODUCT_NAME = "Corvane";
export const BUNDLE_IDENTIFIER = "com.corvane.desktop";
export const WEBSITE_URL = "https://corvane.app";
export const SUPPORT_EMAIL = "support@corvane.app";
// Shown when the core has not told the page its version: the project's version, which the build
// puts in (vite.config.ts), as it puts it in the core.
declare const __CORVANE_VERSION__: string;
export const FALLBACK_VERSION = __CORVANE_VERSION__;
// Apple's guide to the backups that Finder makes.
export const FINDER_BACKUP_HELP_URL = "https://support.apple.com/en-us/HT211229";
