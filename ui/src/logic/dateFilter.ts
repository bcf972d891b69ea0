// The date-and-time filter of a conversation. Each side is empty or a local date-time of this
// machine written "YYYY-MM-DDTHH:MM" (a bare "YYYY-MM-DD" is read as a date alone). Written this
// way, comparing the texts orders them in time.
import { localDateField } from "./format";

export interface DateFilter {
  from: string;
  to: string;
}

export const EMPTY_FILTER: DateFilter = { from: "", to: "" };

interface Parts {
  date: string;
  hour: string | null;
  minute: string | null;
}

const VALUE = /^(\d{4}-\d{2}-\d{2})(?:T(\d{2}):(\d{2}))?$/;

function parts(value: string): Parts | null {
  const match = VALUE.exec(value);
  if (!match) return null;
  return { date: match[1]!, hour: match[2] ?? null, minute: match[3] ?? null };
}

function localInstant(date: string, hour: number, minute: number, dayOffset = 0): number | null {
  const [year, month, day] = date.split("-").map(Number) as [number, number, number];
  const instant = new Date(year, month - 1, day + dayOffset, hour, minute).getTime();
  return Number.isNaN(instant) ? null : instant;
}

// Inclusive start sent as `dateFromUtcMs`: the local time the value names (a date alone: its
// local midnight).
export function fromInstant(value: string): number | null {
  const p = parts(value);
  if (!p) return null;
  return localInstant(p.date, Number(p.hour ?? 0), Number(p.minute ?? 0));
}

// Exclusive end sent as `dateToUtcMs`: one minute after the local time the value names, so a "to"
// of 23:59 includes that whole minute; a date alone ends at the next day's local midnight.
export function toInstantExclusive(value: string): number | null {
  const p = parts(value);
  if (!p) return null;
  if (p.hour === null) return localInstant(p.date, 0, 0, 1);
  const start = localInstant(p.date, Number(p.hour), Number(p.minute));
  return start === null ? null : start + 60_000;
}

export function dateOf(value: string): string {
  return parts(value)?.date ?? "";
}

// The hour and minute a side's selectors show: its own, else 00:00 for "from" and 23:59 for "to".
export function timeOf(value: string, side: "from" | "to"): { hour: string; minute: string } {
  const p = parts(value);
  const fallback = side === "from" ? { hour: "00", minute: "00" } : { hour: "23", minute: "59" };
  if (!p || p.hour === null || p.minute === null) return fallback;
  return { hour: p.hour, minute: p.minute };
}

// After one side moved: an end before the start follows the side that moved.
function corrected(filter: DateFilter, moved: "from" | "to"): DateFilter {
  if (!filter.from || !filter.to || filter.to >= filter.from) return filter;
  return moved === "from" ? { from: filter.from, to: filter.from } : { from: filter.to, to: filter.to };
}

export function setDate(filter: DateFilter, side: "from" | "to", date: string): DateFilter {
  const value = date ? `${date}T${timeOf(filter[side], side).hour}:${timeOf(filter[side], side).minute}` : "";
  return corrected({ ...filter, [side]: value }, side);
}

// An hour or minute changes only while that side has a date.
export function setTime(filter: DateFilter, side: "from" | "to", part: "hour" | "minute", text: string): DateFilter {
  const date = dateOf(filter[side]);
  if (!date) return filter;
  const time = timeOf(filter[side], side);
  const next = part === "hour" ? `${date}T${text}:${time.minute}` : `${date}T${time.hour}:${text}`;
  return corrected({ ...filter, [side]: next }, side);
}

export interface DateLimits {
  fromMin: string;
  fromMax: string;
  toMin: string;
  toMax: string;
}

// The calendar range each date field offers, from the conversation's first and last messages.
export function dateLimits(filter: DateFilter, firstMessageAtMs: number | null, lastMessageAtMs: number | null): DateLimits {
  const first = firstMessageAtMs === null ? "" : localDateField(firstMessageAtMs);
  const last = lastMessageAtMs === null ? "" : localDateField(lastMessageAtMs);
  return {
    fromMin: first,
    fromMax: dateOf(filter.to) || last,
    toMin: dateOf(filter.from) || first,
    toMax: last,
  };
}

export function filterActive(messageSearch: string, filter: DateFilter): boolean {
  return messageSearch.trim() !== "" || filter.from !== "" || filter.to !== "";
}

export const HOURS = Array.from({ length: 24 }, (_, hour) => String(hour).padStart(2, "0"));
export const MINUTES = Array.from({ length: 60 }, (_, minute) => String(minute).padStart(2, "0"));
