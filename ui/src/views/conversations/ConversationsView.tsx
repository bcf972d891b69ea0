// The Conversations view: the import selector, the conversation list, and the message pane with
// its search, date filter and paging.
import { createRef } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ReadyImportRow, ReviewChatRow } from "../../commands";
import { assetUrl } from "../../facilities";
import { MessageLine, PhoneIcon, Spinner } from "../../components/controls";
import { ExportIcon, ResetIcon, SearchIcon } from "../../components/icons";
import { dateLimits, dateOf, HOURS, MINUTES, setDate, setTime, timeOf } from "../../logic/dateFilter";
import {
  conversationInitials,
  formatCount,
  formatDateTime24,
  formatListTime,
  formatShortDate,
  shortenTitle,
} from "../../logic/format";
import { importSourceKey } from "../../logic/backups";
import { countLine, moreAvailable, positionLine, type ScopeContext } from "../../logic/reviewLabels";
import * as exportPanel from "../../state/exportPanel";
import * as review from "../../state/review";
import { imports } from "../../state/library";
import { tk } from "../../state/i18n";
import { ExportPanel } from "../ExportPanel";
import { MessageList } from "./MessageList";

// The search button, where the focus returns when Escape closes the search field.
const searchButton = createRef<HTMLButtonElement>();

// One import in the switcher: imports of one phone look alike, so each names the backup's date and
// time, its message count, its source and when it was imported.
export function importOptionText(item: ReadyImportRow, unknown: string): string {
  return tk("review.import.option", {
    name: importName(item),
    backupAt: formatDateTime24(item.backupCreatedAtMs, unknown),
    count: item.messageCount,
    source: tk(importSourceKey(item)),
    importedAt: formatDateTime24(item.importedAtMs, unknown),
  });
}

export function importName(item: ReadyImportRow | null): string {
  if (!item) return tk("review.import.selectBackup");
  return item.deviceName?.trim() || item.backupId?.trim() || item.importId;
}

export function scopeContext(): ScopeContext {
  return {
    chat: review.selectedChat.value,
    filter: review.dateFilter.value,
    messageSearch: review.messageSearch.value,
    matchCount: review.matchCount.value,
    shownCount: review.messages.value.length,
  };
}

// A contact picture, or the initials when there is none or the picture does not load.
function Avatar(props: { path: string | null; title: string; active?: boolean }) {
  const [failedPath, setFailedPath] = useState<string | null>(null);
  if (props.path && props.path !== failedPath) {
    const path = props.path;
    return (
      <img
        class={`avatar${props.active ? " active" : ""}`}
        src={assetUrl(path)}
        alt=""
        width={36}
        height={36}
        onError={() => setFailedPath(path)}
      />
    );
  }
  return (
    <span class={`avatar initials${props.active ? " active" : ""}`} aria-hidden="true">
      {conversationInitials(props.title)}
    </span>
  );
}

function chatSummary(chat: ReviewChatRow): string {
  const preview = chat.preview?.trim();
  if (preview) return preview;
  return [
    chat.serviceName?.trim() || null,
    chat.participantCount > 1 ? tk("review.conversations.participants", { count: chat.participantCount }) : null,
    tk("review.messages.total", { count: chat.messageCount }),
  ]
    .filter((part): part is string => part !== null)
    .join(" · ");
}

function Sidebar() {
  // The owner's picture that did not load: the phone stands in for it.
  const [failedOwnerPicture, setFailedOwnerPicture] = useState<string | null>(null);
  const importList = imports.value;
  const selected = review.selectedImport.value;
  const loadingImports = review.loadingImports.value;
  const loadingChats = review.loadingChats.value;
  const unknown = tk("common.unknownDate");
  const chatList = review.chats.value;
  return (
    <aside class="browse-sidebar">
      <div class="sidebar-import">
        {selected?.ownerAvatarDiskPath && selected.ownerAvatarDiskPath !== failedOwnerPicture ? (
          <img
            class="avatar owner"
            src={assetUrl(selected.ownerAvatarDiskPath)}
            alt=""
            width={36}
            height={36}
            onError={() => setFailedOwnerPicture(selected.ownerAvatarDiskPath)}
          />
        ) : (
          <span class="avatar owner phone" aria-hidden="true">
            <PhoneIcon />
          </span>
        )}
        <div class="sidebar-import-text">
          <p class="sidebar-import-name">{importName(selected)}</p>
          <p class="sidebar-import-meta">
            {selected
              ? tk("review.import.meta", {
                  count: selected.messageCount,
                  date: formatShortDate(selected.backupCreatedAtMs, unknown),
                })
              : tk("review.import.none")}
          </p>
        </div>
      </div>
      <select
        class="select-input dark"
        aria-label={tk("review.import.selectBackup")}
        disabled={loadingImports || importList.length === 0}
        value={review.selectedImportId.value}
        onChange={(event) => void review.chooseImport(event.currentTarget.value)}
      >
        {importList.length === 0 ? (
          <option value="">{tk("review.import.none")}</option>
        ) : (
          importList.map((item) => (
            <option key={item.importId} value={item.importId}>
              {importOptionText(item, unknown)}
            </option>
          ))
        )}
      </select>
      <div class="search-box">
        <span class="search-icon" aria-hidden="true">
          <SearchIcon size={14} />
        </span>
        <input
          class="text-input search-input"
          type="search"
          data-testid="conversation-search"
          placeholder={tk("review.search.conversations.placeholder")}
          disabled={!review.selectedImportId.value}
          value={review.conversationSearch.value}
          onInput={(event) => void review.typeConversationSearch(event.currentTarget.value)}
        />
      </div>
      <p class="sidebar-count" data-testid="conversation-count">
        {loadingChats
          ? tk("review.conversations.loading")
          : tk("review.conversations.count", { count: chatList.length })}
      </p>
      <ul class="conversation-list" data-testid="conversation-list">
        {!selected && !loadingImports && !loadingChats && (
          <li class="sidebar-empty">
            {tk("review.conversations.empty.importFirst")}
          </li>
        )}
        {selected && chatList.length === 0 && !loadingChats && (
          <li class="sidebar-empty">{tk("review.conversations.empty.search")}</li>
        )}
        {chatList.map((chat) => {
          const active = chat.chatId === review.selectedChatId.value;
          return (
            <li key={chat.chatId}>
              <button
                type="button"
                class={`conversation-item${active ? " active" : ""}`}
                aria-current={active ? "true" : undefined}
                data-testid="conversation-item"
                onClick={() => void review.chooseChat(chat.chatId)}
              >
                <Avatar path={chat.avatarDiskPath} title={chat.title} active={active} />
                <span class="conversation-text">
                  <span class="conversation-title">
                    {shortenTitle(chat.title, 2, 28, tk("review.conversations.untitled"))}
                  </span>
                  <span class="conversation-preview">{chatSummary(chat)}</span>
                </span>
                <span class="conversation-side">
                  <span class="conversation-time">{formatListTime(chat.lastMessageAtMs)}</span>
                  <span class="conversation-count">{formatCount(chat.messageCount)}</span>
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    </aside>
  );
}

function DateSide(props: { side: "from" | "to" }) {
  const { side } = props;
  const filter = review.dateFilter.value;
  const chat = review.selectedChat.value;
  const limits = dateLimits(filter, chat?.firstMessageAtMs ?? null, chat?.lastMessageAtMs ?? null);
  const value = filter[side];
  const date = dateOf(value);
  const time = timeOf(value, side);
  const hourLabel = side === "from" ? tk("review.chat.fromHour") : tk("review.chat.toHour");
  const minuteLabel = side === "from" ? tk("review.chat.fromMinute") : tk("review.chat.toMinute");
  return (
    <span class="date-side" data-testid={`date-${side}`}>
      {/* An empty date field draws today's date in some engines (WebKitGTK): it would read as a
          filter to today, so an unset side says that it is open instead. */}
      {!date && (
        <span class="date-empty-note" aria-hidden="true" data-testid={`date-${side}-empty`}>
          {tk("review.chat.anyDate")}
        </span>
      )}
      <input
        class={`date-input${date ? "" : " date-empty"}`}
        type="date"
        aria-label={side === "from" ? tk("review.chat.fromDate") : tk("review.chat.toDate")}
        min={side === "from" ? limits.fromMin : limits.toMin}
        max={side === "from" ? limits.fromMax : limits.toMax}
        value={date}
        onChange={(event) => void review.changeDateFilter(setDate(review.dateFilter.value, side, event.currentTarget.value))}
      />
      <select
        class="time-select"
        aria-label={hourLabel}
        disabled={!date}
        value={time.hour}
        onChange={(event) =>
          void review.changeDateFilter(setTime(review.dateFilter.value, side, "hour", event.currentTarget.value))
        }
      >
        {HOURS.map((hour) => (
          <option key={hour} value={hour}>
            {hour}
          </option>
        ))}
      </select>
      <span class="time-colon">:</span>
      <select
        class="time-select"
        aria-label={minuteLabel}
        disabled={!date}
        value={time.minute}
        onChange={(event) =>
          void review.changeDateFilter(setTime(review.dateFilter.value, side, "minute", event.currentTarget.value))
        }
      >
        {MINUTES.map((minute) => (
          <option key={minute} value={minute}>
            {minute}
          </option>
        ))}
      </select>
    </span>
  );
}

function FilterBar() {
  const context = scopeContext();
  const shown = review.messageSearchShown.value || review.messageSearch.value.trim() !== "";
  const field = useRef<HTMLInputElement>(null);
  const focusPending = review.messageSearchFocusPending.value;
  useLayoutEffect(() => {
    if (!focusPending || !field.current) return;
    review.messageSearchFocusPending.value = false;
    field.current.focus();
  }, [focusPending, shown]);
  return (
    <div class="date-range-bar">
      {shown && (
        <div class="search-box message-search">
          <span class="search-icon" aria-hidden="true">
            <SearchIcon size={14} />
          </span>
          <input
            ref={field}
            class="text-input search-input"
            type="search"
            data-testid="message-search"
            placeholder={tk("review.chat.search.placeholder")}
            aria-label={tk("review.chat.search.title")}
            value={review.messageSearch.value}
            onInput={(event) => void review.typeMessageSearch(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key !== "Escape") return;
              // The field's own Escape would only empty it; here it closes the search.
              event.preventDefault();
              void review.closeMessageSearch();
              searchButton.current?.focus();
            }}
          />
        </div>
      )}
      <div class="date-row">
        <span class="date-label">{tk("review.chat.showing")}</span>
        <DateSide side="from" />
        <span class="date-arrow">→</span>
        <DateSide side="to" />
        <span class="filter-count" data-testid="filter-count">
          {countLine(context, tk)}
        </span>
      </div>
    </div>
  );
}

function PaneBody() {
  const chat = review.selectedChat.value;
  const pane = useRef<HTMLDivElement>(null);
  useEffect(() => {
    review.setMessagePane(pane.current);
    return () => review.setMessagePane(null);
  }, []);
  let content;
  if (!chat) {
    content = (
      <div class="empty-state">
        <p class="empty-title">{tk("review.empty.conversation.title")}</p>
        <p class="empty-body">
          {tk("review.empty.conversation.body")}
        </p>
      </div>
    );
  } else if (review.loadingMessages.value) {
    content = (
      <div class="empty-state">
        <Spinner size="large" />
        <p class="empty-title">{tk("review.messages.loading.title")}</p>
        <p class="empty-body">
          {tk("review.messages.loading.body")}
        </p>
      </div>
    );
  } else if (review.messages.value.length === 0) {
    content = (
      <div class="empty-state" data-testid="no-messages">
        <p class="empty-title">{tk("review.messages.empty.title")}</p>
        <p class="empty-body">
          {review.messageSearch.value.trim()
            ? tk("review.messages.empty.search")
            : tk("review.messages.empty.dateRange")}
        </p>
      </div>
    );
  } else {
    const context = scopeContext();
    const more = moreAvailable(context);
    content = (
      <>
        <MessageList chat={chat} />
        <div class="load-more">
          <span class="message-position" data-testid="message-position" aria-live="polite">
            {positionLine(context, tk)}
          </span>
          {more && (
            <button
              type="button"
              class="btn btn-soft-muted"
              data-testid="load-more"
              disabled={review.loadingOlder.value}
              aria-busy={review.loadingOlder.value}
              onClick={() => void review.loadMore()}
            >
              {review.messageSearch.value.trim()
                ? tk("review.messages.loadMoreHits")
                : tk("review.messages.loadOlder")}
            </button>
          )}
        </div>
      </>
    );
  }
  return (
    <div class="message-pane" ref={pane} data-testid="message-pane">
      {content}
    </div>
  );
}

function MessagePane() {
  const chat = review.selectedChat.value;
  if (!review.selectedImport.value && !review.loadingImports.value) {
    return (
      <section class="chat-area">
        <MessageLine kind="error" text={review.errorLine.value} testId="review-error" />
        <div class="empty-state">
          <p class="empty-title">{tk("review.empty.import.title")}</p>
          <p class="empty-body">
            {tk("review.empty.import.body")}
          </p>
        </div>
      </section>
    );
  }
  return (
    <section class="chat-area">
      <header class="chat-header">
        <div class="chat-heading">
          <h1 class="chat-title" data-testid="chat-title">
            {chat ? shortenTitle(chat.title, 3, 48, tk("review.conversations.untitled")) : tk("review.chat.selectConversation")}
          </h1>
          <p class="chat-subtitle">
            {chat
              ? [chat.serviceName?.trim() || null, tk("review.messages.total", { count: chat.messageCount })]
                  .filter((part): part is string => part !== null)
                  .join(" · ")
              : tk("review.chat.subtitle.empty")}
          </p>
        </div>
        {chat && (
          <div class="chat-actions">
            <button
              ref={searchButton}
              type="button"
              class="btn btn-icon"
              title={tk("review.chat.search.title")}
              aria-label={tk("review.chat.search.title")}
              aria-expanded={review.messageSearchShown.value || review.messageSearch.value.trim() !== ""}
              data-testid="toggle-message-search"
              onClick={review.toggleMessageSearch}
            >
              <SearchIcon />
            </button>
            <button
              type="button"
              class="btn btn-icon"
              title={tk("review.chat.filters.clear")}
              aria-label={tk("review.chat.filters.clear")}
              onClick={() => void review.clearFilters()}
            >
              <ResetIcon />
            </button>
            <button type="button" class="btn btn-primary" data-testid="open-export" onClick={exportPanel.openPanel}>
              <ExportIcon />
              {tk("review.chat.export")}
            </button>
          </div>
        )}
      </header>
      {chat && <FilterBar />}
      {!review.loadingChats.value && !review.loadingMessages.value && (
        <MessageLine kind="error" text={review.errorLine.value} testId="review-error" />
      )}
      <PaneBody />
    </section>
  );
}

export function ConversationsView() {
  const panel = exportPanel.panelShown.value;
  return (
    <div class={`browse-layout${panel ? " with-export" : ""}`}>
      <Sidebar />
      <MessagePane />
      {panel && <ExportPanel />}
    </div>
  );
}
