// The Conversations view's state and loaders. Every level (imports, conversations, messages,
// attachments) numbers its requests and drops answers that a newer request has overtaken.
import { batch, computed, signal } from "@preact/signals";
import { call, type ReviewChatRow, type ReviewMessageRow } from "../commands";
import { assetUrl } from "../facilities";
import { EMPTY_FILTER, fromInstant, toInstantExclusive, type DateFilter } from "../logic/dateFilter";
import type { LineText } from "../i18n/translate";
import { RequestCounter, userFacingError } from "../logic/errors";
import { enrichAttachment, type EnrichedAttachment } from "../logic/messages";
import { imports, localLatestImports } from "./library";

export const FIRST_PAGE = 180;
export const PAGE_STEP = 200;
export const CHAT_LIMIT = 500;

export const selectedImportId = signal("");
export const chats = signal<ReviewChatRow[]>([]);
export const selectedChatId = signal<number | null>(null);
export const messages = signal<ReviewMessageRow[]>([]);
export const matchCount = signal(0);
export const attachments = signal<ReadonlyMap<number, EnrichedAttachment[]>>(new Map());
export const conversationSearch = signal("");
export const messageSearch = signal("");
export const messageSearchShown = signal(false);
// Set when the search button opened the field; the view moves the focus there and clears it.
export const messageSearchFocusPending = signal(false);
export const dateFilter = signal<DateFilter>(EMPTY_FILTER);
export const pageLimit = signal(FIRST_PAGE);
export const loadingImports = signal(false);
export const loadingChats = signal(false);
export const loadingMessages = signal(false);
// A page of older messages is on its way; the list stays as it is meanwhile.
export const loadingOlder = signal(false);
export const errorLine = signal<LineText>("");
export const exportPanelOpen = signal(false);

export const selectedImport = computed(() => imports.value.find((item) => item.importId === selectedImportId.value) ?? null);
export const selectedChat = computed(() => chats.value.find((chat) => chat.chatId === selectedChatId.value) ?? null);

// The message pane's element, for scrolling; set by the view.
let messagePane: HTMLElement | null = null;
export function setMessagePane(element: HTMLElement | null): void {
  messagePane = element;
}

const importsCounter = new RequestCounter();
const chatsCounter = new RequestCounter();
const messagesCounter = new RequestCounter();

// Generations of the listed messages, for their attachments (loadAttachments).
let listGeneration = 0;
let heldGeneration = 0;

function clearMessages(): void {
  messages.value = [];
  matchCount.value = 0;
  attachments.value = new Map();
  listGeneration += 1;
}

export async function loadImports(keepSelection: boolean, preferredId?: string): Promise<void> {
  const ticket = importsCounter.next();
  batch(() => {
    loadingImports.value = true;
    errorLine.value = "";
  });
  try {
    const list = await call("list_ready_imports");
    if (!importsCounter.isCurrent(ticket)) return;
    const ids = new Set(list.map((item) => item.importId));
    const kept = new Map([...localLatestImports.value].filter(([, record]) => ids.has(record.importId)));
    let selection = "";
    if (preferredId && ids.has(preferredId)) selection = preferredId;
    else if (keepSelection && ids.has(selectedImportId.value)) selection = selectedImportId.value;
    else selection = list[0]?.importId ?? "";
    batch(() => {
      localLatestImports.value = kept;
      imports.value = list;
      selectedImportId.value = selection;
      loadingImports.value = false;
      if (!selection) {
        chats.value = [];
        selectedChatId.value = null;
        clearMessages();
      }
    });
    if (selection) await loadChats(selection, keepSelection);
  } catch (error) {
    if (!importsCounter.isCurrent(ticket)) return;
    batch(() => {
      imports.value = [];
      selectedImportId.value = "";
      chats.value = [];
      selectedChatId.value = null;
      clearMessages();
      loadingImports.value = false;
      errorLine.value = userFacingError(error);
    });
  }
}

export async function loadChats(importId: string, keepSelection: boolean): Promise<void> {
  const ticket = chatsCounter.next();
  batch(() => {
    loadingChats.value = true;
    errorLine.value = "";
  });
  try {
    const search = conversationSearch.value.trim();
    const list = await call("list_review_chats", { importId, search: search || null, limit: CHAT_LIMIT });
    if (!chatsCounter.isCurrent(ticket)) return;
    const current = selectedChatId.value;
    const selection =
      keepSelection && current !== null && list.some((chat) => chat.chatId === current) ? current : (list[0]?.chatId ?? null);
    batch(() => {
      chats.value = list;
      selectedChatId.value = selection;
      loadingChats.value = false;
      if (selection === null) clearMessages();
    });
    if (selection !== null) await loadMessages(importId, selection, false);
  } catch (error) {
    if (!chatsCounter.isCurrent(ticket)) return;
    batch(() => {
      chats.value = [];
      selectedChatId.value = null;
      clearMessages();
      loadingChats.value = false;
      errorLine.value = userFacingError(error);
    });
  }
}

export function currentFilterArgs() {
  const search = messageSearch.value.trim();
  return {
    search: search || null,
    dateFromUtcMs: fromInstant(dateFilter.value.from),
    dateToUtcMs: toInstantExclusive(dateFilter.value.to),
  };
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 0);
  });
}

export async function loadMessages(importId: string, chatId: number, keepScroll: boolean): Promise<void> {
  const ticket = messagesCounter.next();
  batch(() => {
    loadingMessages.value = true;
    errorLine.value = "";
  });
  const filters = currentFilterArgs();
  const scrollTop = messagePane?.scrollTop ?? 0;
  try {
    const [list, count] = await Promise.all([
      call("list_review_messages", { importId, chatId, ...filters, limit: pageLimit.value }),
      call("count_review_messages", { importId, chatId, ...filters }),
    ]);
    if (!messagesCounter.isCurrent(ticket)) return;
    batch(() => {
      messages.value = list;
      matchCount.value = count;
      loadingMessages.value = false;
      loadingOlder.value = false;
    });
    await loadAttachments(importId, list);
    await nextFrame();
    if (!messagesCounter.isCurrent(ticket) || !messagePane) return;
    messagePane.scrollTop = keepScroll ? scrollTop : 0;
  } catch (error) {
    if (!messagesCounter.isCurrent(ticket)) return;
    batch(() => {
      clearMessages();
      loadingMessages.value = false;
      loadingOlder.value = false;
      errorLine.value = userFacingError(error);
    });
  }
}

// The next older page, read on from the last message listed (its time and id) and added below the
// list: each page costs the same however many are loaded. The total is asked again with it.
async function loadOlder(importId: string, chatId: number, last: ReviewMessageRow): Promise<void> {
  const ticket = messagesCounter.next();
  batch(() => {
    loadingOlder.value = true;
    errorLine.value = "";
  });
  const filters = currentFilterArgs();
  try {
    const [older, count] = await Promise.all([
      call("list_review_messages", {
        importId,
        chatId,
        ...filters,
        limit: PAGE_STEP,
        beforeTimestampUtcMs: last.timestampUtcMs,
        beforeMessageId: last.messageId,
      }),
      call("count_review_messages", { importId, chatId, ...filters }),
    ]);
    if (!messagesCounter.isCurrent(ticket)) return;
    const list = [...messages.value, ...older];
    batch(() => {
      messages.value = list;
      matchCount.value = count;
      // A later reload with the scroll kept reads as many as are listed now.
      pageLimit.value = Math.max(FIRST_PAGE, list.length);
      loadingOlder.value = false;
    });
    await loadAttachments(importId, older, true);
  } catch (error) {
    if (!messagesCounter.isCurrent(ticket)) return;
    // The messages already listed stay; the button is there to try again.
    batch(() => {
      loadingOlder.value = false;
      errorLine.value = userFacingError(error);
    });
  }
}

// The attachments of the listed messages. A list that is read anew starts a new generation; the
// answers for it and for the older pages added to it join one map, in whatever order they come,
// and an answer for a list that has since been replaced is dropped.

function holdAttachments(generation: number, found: ReadonlyMap<number, EnrichedAttachment[]>): void {
  if (generation !== listGeneration) return;
  const held = heldGeneration === generation ? attachments.value : new Map<number, EnrichedAttachment[]>();
  heldGeneration = generation;
  attachments.value = new Map([...held, ...found]);
}

async function loadAttachments(importId: string, list: readonly ReviewMessageRow[], adding = false): Promise<void> {
  const generation = adding ? listGeneration : ++listGeneration;
  const messageIds = list.filter((message) => message.hasAttachments).map((message) => message.messageId);
  if (messageIds.length === 0) {
    holdAttachments(generation, new Map());
    return;
  }
  try {
    const rows = await call("list_review_attachments", { importId, messageIds });
    const grouped = new Map<number, EnrichedAttachment[]>();
    for (const row of rows) {
      const enriched = enrichAttachment(row, assetUrl);
      const forMessage = grouped.get(row.messageId);
      if (forMessage) forMessage.push(enriched);
      else grouped.set(row.messageId, [enriched]);
    }
    holdAttachments(generation, grouped);
  } catch {
    // No previews, and no error line: the messages themselves are shown.
    holdAttachments(generation, new Map());
  }
}

function reloadMessages(keepScroll = false): Promise<void> {
  const chatId = selectedChatId.value;
  if (!selectedImportId.value || chatId === null) return Promise.resolve();
  return loadMessages(selectedImportId.value, chatId, keepScroll);
}

function resetScope(): void {
  messageSearchShown.value = false;
  conversationSearch.value = "";
  messageSearch.value = "";
  dateFilter.value = EMPTY_FILTER;
  pageLimit.value = FIRST_PAGE;
}

export function chooseImport(importId: string): Promise<void> {
  batch(() => {
    selectedImportId.value = importId;
    selectedChatId.value = null;
    exportPanelOpen.value = false;
    resetScope();
  });
  return loadChats(importId, false);
}

export function typeConversationSearch(text: string): Promise<void> {
  batch(() => {
    conversationSearch.value = text;
    pageLimit.value = FIRST_PAGE;
    dateFilter.value = EMPTY_FILTER;
  });
  if (!selectedImportId.value) return Promise.resolve();
  return loadChats(selectedImportId.value, false);
}

export function chooseChat(chatId: number): Promise<void> {
  batch(() => {
    selectedChatId.value = chatId;
    messageSearch.value = "";
    messageSearchShown.value = false;
    dateFilter.value = EMPTY_FILTER;
    pageLimit.value = FIRST_PAGE;
  });
  return reloadMessages();
}

export function toggleMessageSearch(): void {
  if (messageSearchShown.value && messageSearch.value.trim() === "") {
    messageSearchShown.value = false;
    return;
  }
  batch(() => {
    messageSearchShown.value = true;
    messageSearchFocusPending.value = true;
  });
}

// Escape in the search field: the field closes, and a search it held is cleared.
export function closeMessageSearch(): Promise<void> {
  const searching = messageSearch.value.trim() !== "";
  batch(() => {
    messageSearch.value = "";
    messageSearchShown.value = false;
    messageSearchFocusPending.value = false;
    if (searching) pageLimit.value = FIRST_PAGE;
  });
  return searching ? reloadMessages() : Promise.resolve();
}

export function clearFilters(): Promise<void> {
  batch(() => {
    messageSearch.value = "";
    messageSearchShown.value = false;
    dateFilter.value = EMPTY_FILTER;
    pageLimit.value = FIRST_PAGE;
  });
  return reloadMessages();
}

export function typeMessageSearch(text: string): Promise<void> {
  batch(() => {
    messageSearch.value = text;
    pageLimit.value = FIRST_PAGE;
  });
  return reloadMessages();
}

export function changeDateFilter(next: DateFilter): Promise<void> {
  batch(() => {
    dateFilter.value = next;
    pageLimit.value = FIRST_PAGE;
  });
  return reloadMessages();
}

export function loadMore(): Promise<void> {
  const importId = selectedImportId.value;
  const chatId = selectedChatId.value;
  const last = messages.value[messages.value.length - 1];
  if (!importId || chatId === null || loadingOlder.value) return Promise.resolve();
  if (!last) return reloadMessages(true);
  return loadOlder(importId, chatId, last);
}

// Opens an import in this view: after an import, a device job, or an import's Browse button.
export function openImportInReview(importId: string, showReview: () => void): Promise<void> {
  showReview();
  batch(() => {
    exportPanelOpen.value = false;
    resetScope();
    pageLimit.value = FIRST_PAGE;
    selectedChatId.value = null;
  });
  return loadImports(false, importId);
}

export async function openRetained(attachment: EnrichedAttachment, reveal: boolean): Promise<void> {
  const path = (attachment.row.resolvedDiskPath ?? "").trim();
  if (!path) {
    errorLine.value = { key: "review.attachment.notRetained" };
    return;
  }
  errorLine.value = "";
  try {
    await call(reveal ? "reveal_attachment_path" : "open_attachment_path", { path });
  } catch (error) {
    errorLine.value = userFacingError(error);
  }
}
