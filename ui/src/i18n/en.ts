// The English keyed table: the texts of the keys that have no English default where they are used.
import type { TextTable } from "./translate";

export const EN_KEYED: TextTable = {
  "export.section.timeZone": "Time zone",
  "export.timeZone.label": "Report time zone",
  "export.timeZone.desc": "Controls how timestamps are rendered in exported reports and metadata.",
  "settings.title": "Settings",
  "settings.subtitle": "Defaults and local storage settings that affect future imports and exports.",
  "settings.section.exportDefaults": "Export defaults",
  "settings.timeZone.default.label": "Default report time zone",
  "settings.timeZone.default.desc":
    "Used for new HTML, PDF, JSON, and XLSX exports unless you override it in the export panel.",
  "settings.section.importDefaults": "Import defaults",
  "settings.section.regional": "Regional",
  "settings.language.label": "App language",
  "settings.language.desc": "Controls the interface language used across the app.",
  "settings.nav.general": "General",
  "settings.nav.help": "Help",
  "settings.nav.privacy": "Privacy",
  "settings.nav.about": "About",
};
