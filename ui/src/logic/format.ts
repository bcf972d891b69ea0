// Formatting shared by the views. Dates and numbers follow the web view's default locale (the
// system's settings), never the interface language; `locale` is only for tests.

export type Locale = string | undefined;

function validTime(ms: number | null | undefined): ms is number {
  return typeof ms === "number" && Number.isFinite(ms) && !Number.isNaN(new Date(ms).getTime());
}

export function formatCount(value: number, locale?: Locale): string {
  return new Intl.NumberFormat(locale).format(value);
}

// Year, short month, day, hour and two-digit minute; `absent` when there is no time.
export function formatDateTime(ms: number | null | undefined, absent: string, locale?: Locale): string {
  if (!validTime(ms)) return absent;
  return new Intl.DateTimeFormat(locale, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
  }).format(ms);
}

export function formatShortDate(ms: number | null | undefined, absent: string, locale?: Locale): string {
  if (!validTime(ms)) return absent;
  return new Intl.DateTimeFormat(locale, { year: "numeric", month: "short", day: "numeric" }).format(ms);
}

export function formatDateTime24(ms: number | null | undefined, absent: string, locale?: Locale): string {
  if (!validTime(ms)) return absent;
  return new Intl.DateTimeFormat(locale, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(ms);
}

export function formatMessageTime(ms: number, locale?: Locale): string {
  if (!validTime(ms)) return "";
  return new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" }).format(ms);
}

export function formatDayHeading(ms: number, locale?: Locale): string {
  if (!validTime(ms)) return "";
  return new Intl.DateTimeFormat(locale, { weekday: "long", month: "long", day: "numeric", year: "numeric" }).format(
    ms,
  );
}

// The newest message of a conversation in the list: the time today, month and day this year,
// else a short date with the year.
export function formatListTime(ms: number | null | undefined, now: number = Date.now(), locale?: Locale): string {
  if (!validTime(ms)) return "";
  const when = new Date(ms);
  const today = new Date(now);
  if (localDateField(ms) === localDateField(now)) return formatMessageTime(ms, locale);
  if (when.getFullYear() === today.getFullYear()) {
    return new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" }).format(ms);
  }
  return formatShortDate(ms, "", locale);
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(value: number | null | undefined): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  let amount = value;
  let unit = 0;
  while (amount >= 1024 && unit < BYTE_UNITS.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(amount)} ${BYTE_UNITS[0]}` : `${amount.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

function pad2(value: number): string {
  return String(value).padStart(2, "0");
}

// Year-month-day of the local calendar date, as date fields write it.
export function localDateField(ms: number): string {
  const date = new Date(ms);
  return `${String(date.getFullYear()).padStart(4, "0")}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

// A home folder at the start of a path is shown as "~" (macOS, Linux and Windows forms).
export function abbreviateHome(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, "~").replace(/^[A-Za-z]:\\Users\\[^\\]+(?=\\|$)/, "~");
}

// A conversation title that fits: at most `maxNames` names of a comma-separated list (" +N" for
// the rest), else at most `maxLength` characters ending in "…".
export function shortenTitle(title: string | null | undefined, maxNames: number, maxLength: number, untitled: string): string {
  const text = (title ?? "").trim();
  if (!text) return untitled;
  const names = text
    .split(",")
    .map((name) => name.trim())
    .filter((name) => name !== "");
  if (names.length > maxNames) return `${names.slice(0, maxNames).join(", ")} +${names.length - maxNames}`;
  const characters = Array.from(text);
  if (characters.length > maxLength) return `${characters.slice(0, maxLength - 1).join("").trimEnd()}…`;
  return text;
}

const NO_INITIALS = "···";

// The avatar letters of a conversation: two initials of a name, never of a phone number or an
// address.
export function conversationInitials(title: string | null | undefined): string {
  const text = shortenTitle(title, 1, 48, "").trim().replace(/\s+/g, " ");
  if (!text || text.includes("@") || /^\d+$/.test(text.replace(/[\s()+\-./]/g, ""))) return NO_INITIALS;
  const words = text
    .split(/[\s,]+/)
    .map((word) => word.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, ""))
    .filter((word) => /\p{L}/u.test(word));
  const first = (word: string) => Array.from(word)[0]!.toUpperCase();
  if (words.length >= 2) return first(words[0]!) + first(words[1]!);
  if (words.length === 1) return first(words[0]!);
  return NO_INITIALS;
}
