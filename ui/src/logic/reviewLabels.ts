// Labels of the conversation scope, shared by the filter bar and the export panel.
import type { ReviewChatRow } from "../commands";
import type { TranslateKey } from "../i18n/translate";
import type { DateFilter } from "./dateFilter";
import { filterActive } from "./dateFilter";
import { formatCount, formatDateTime24, formatShortDate } from "./format";

export interface ScopeContext {
  chat: ReviewChatRow | null;
  filter: DateFilter;
  messageSearch: string;
  matchCount: number;
  shownCount: number;
}

function valueLabel(value: string): string {
  const [date, time] = value.split("T");
  const [year, month, day] = (date ?? "").split("-").map(Number) as [number, number, number];
  if (time) {
    const [hour, minute] = time.split(":").map(Number) as [number, number];
    return formatDateTime24(new Date(year, month - 1, day, hour, minute).getTime(), "");
  }
  return formatShortDate(new Date(year, month - 1, day).getTime(), "");
}

export function scopeLabel(context: ScopeContext, tk: TranslateKey, unknownDate: string): string {
  const { from, to } = context.filter;
  if (from && to) return `${valueLabel(from)} – ${valueLabel(to)}`;
  if (from) return tk("review.scope.from", { value: valueLabel(from) });
  if (to) return tk("review.scope.through", { value: valueLabel(to) });
  const chat = context.chat;
  if (chat && chat.firstMessageAtMs !== null && chat.lastMessageAtMs !== null) {
    return `${formatShortDate(chat.firstMessageAtMs, unknownDate)} – ${formatShortDate(chat.lastMessageAtMs, unknownDate)}`;
  }
  return tk("review.scope.fullConversation");
}

export function scopeCount(context: ScopeContext): string {
  if (!context.chat) return "0";
  return formatCount(filterActive(context.messageSearch, context.filter) ? context.matchCount : context.chat.messageCount);
}

export function countLine(context: ScopeContext, tk: TranslateKey): string {
  if (!context.chat) return tk("review.messages.noneSelected");
  // Counts go in as numbers: each language words them by its plural rules.
  if (filterActive(context.messageSearch, context.filter)) {
    return tk("review.messages.filters", { count: context.matchCount });
  }
  return tk("review.messages.total", { count: context.chat.messageCount });
}

function scopeTotal(chat: ReviewChatRow, context: ScopeContext): number {
  return filterActive(context.messageSearch, context.filter) ? context.matchCount : chat.messageCount;
}

export function moreAvailable(context: ScopeContext): boolean {
  if (!context.chat) return false;
  return context.shownCount < scopeTotal(context.chat, context);
}

// How far back the list reaches: "1,780 of 25,000"; "" when nothing is listed.
export function positionLine(context: ScopeContext, tk: TranslateKey): string {
  if (!context.chat || context.shownCount === 0) return "";
  return tk("review.messages.position", { shown: context.shownCount, total: scopeTotal(context.chat, context) });
}
