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

// English texts that count something, by the English text their callers give: the forms for one
// and for any other count. The phrase lookup and the keyed lookup find them like any translation.
export const EN_PHRASES: TextTable = {
  "{count} conversations": "{count, plural, one {# conversation} other {# conversations}}",
  "{count} messages": "{count, plural, one {# message} other {# messages}}",
  "{count} participants": "{count, plural, one {# participant} other {# participants}}",
  "{count} chats": "{count, plural, one {# chat} other {# chats}}",
  "{count} handles": "{count, plural, one {# handle} other {# handles}}",
  "{count} messages · {date}": "{count, plural, one {# message} other {# messages}} · {date}",
  "{messages} messages · {chats} chats":
    "{messages, plural, one {# message} other {# messages}} · {chats, plural, one {# chat} other {# chats}}",
  "{messages} messages · {attachments} attachments":
    "{messages, plural, one {# message} other {# messages}} · {attachments, plural, one {# attachment} other {# attachments}}",
  "{title} · {count} messages": "{title} · {count, plural, one {# message} other {# messages}}",
  "{count} {noun} {verb} filters": "{count, plural, one {# message matches} other {# messages match}} filters",
  "{count} retained attachment{suffix}": "{count, plural, one {# retained attachment} other {# retained attachments}}",
  "Extracted {count} link-preview URL{suffix}":
    "Extracted {count, plural, one {# link-preview URL} other {# link-preview URLs}}",
  "{count} backup{suffix} ready on this Mac": "{count, plural, one {# backup} other {# backups}} ready on this Mac",
  "{count} backup{suffix} already found": "{count, plural, one {# backup} other {# backups}} already found",
  "{count} encrypted backup{suffix} found":
    "{count, plural, one {# encrypted backup} other {# encrypted backups}} found",
  "{count} backup{suffix} need attention": "{count, plural, one {# backup needs} other {# backups need}} attention",
  "{done} of {total} attachments": "{done} of {total, plural, one {# attachment} other {# attachments}}",
  "{done} of {total} attachments; {failed} could not be kept":
    "{done} of {total, plural, one {# attachment} other {# attachments}}; {failed} could not be kept",
  "Rendering {count} messages to disk.": "Rendering {count, plural, one {# message} other {# messages}} to disk.",
  "Writing {count} messages into a structured JSON file.":
    "Writing {count, plural, one {# message} other {# messages}} into a structured JSON file.",
};
