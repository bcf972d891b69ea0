// The one translation table of the interface, kept in one file per view; every language's lookup
// tables are built from it (tables.ts).
import { BACKUPS } from "./backups";
import { COMMON } from "./common";
import { CONVERSATIONS } from "./conversations";
import { CORE_MESSAGES } from "./coreMessages";
import { DEVICE_BACKUP } from "./deviceBackup";
import { EXPORT_PANEL } from "./exportPanel";
import { HISTORY } from "./history";
import { IMPORT_PROGRESS } from "./importProgress";
import type { CatalogRow } from "./row";
import { SETTINGS_ABOUT } from "./settingsAbout";
import { SETTINGS_GENERAL } from "./settingsGeneral";
import { SETTINGS_HELP } from "./settingsHelp";
import { SETTINGS_PRIVACY } from "./settingsPrivacy";

export type { CatalogRow } from "./row";

export const CATALOG: readonly CatalogRow[] = [
  ...COMMON,
  ...BACKUPS,
  ...IMPORT_PROGRESS,
  ...DEVICE_BACKUP,
  ...CORE_MESSAGES,
  ...CONVERSATIONS,
  ...EXPORT_PANEL,
  ...HISTORY,
  ...SETTINGS_GENERAL,
  ...SETTINGS_HELP,
  ...SETTINGS_PRIVACY,
  ...SETTINGS_ABOUT,
];
