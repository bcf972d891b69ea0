import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ReviewChatRow, ReviewMessageRow } from "../commands";

// The core, played by the test: every call waits until the test answers it.
interface PendingCall {
  name: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}
const calls: PendingCall[] = [];
vi.mock("../commands", () => ({
  call: (name: string, args: Record<string, unknown> = {}) =>
    new Promise((resolve, reject) => calls.push({ name, args, resolve, reject })),
}));

const review = await import("./review");
const { imports } = await import("./library");

function chat(chatId: number, title: string, messageCount = 3): ReviewChatRow {
  return {
    chatId,
    sourceChatId: chatId,
    title,
    preview: "",
    participantSummary: null,
    rawParticipantSummary: null,
    avatarDiskPath: null,
    serviceName: null,
    participantCount: 1,
    messageCount,
    firstMessageAtMs: null,
    lastMessageAtMs: null,
  };
}

function message(messageId: number, timestampUtcMs: number, hasAttachments = false): ReviewMessageRow {
  return {
    messageId,
    sourceMessageId: messageId,
    senderLabel: "Bob",
    timestampUtcMs,
    text: "",
    fromMe: false,
    hasAttachments,
    deletedBestEffort: false,
    isHit: false,
    senderOutsideChat: false,
    deletedAtMs: null,
    editedAtMs: null,
    unsentAtMs: null,
  };
}

function attachment(messageId: number) {
  return {
    attachmentId: messageId * 10,
    messageId,
    originalFilename: "a.txt",
    mimeType: "text/plain",
    transferName: "a.txt",
    resolvedDiskPath: null,
    previewDiskPath: null,
    previewMimeType: null,
    extractedText: null,
    totalBytes: 1,
    previewDataUrl: null,
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const take = (name: string) => {
  const index = calls.findIndex((pending) => pending.name === name);
  expect(index, `a call of ${name}`).toBeGreaterThanOrEqual(0);
  return calls.splice(index, 1)[0]!;
};

beforeEach(() => {
  calls.length = 0;
  imports.value = [];
  review.selectedImportId.value = "imp";
  review.chats.value = [];
  review.selectedChatId.value = null;
  review.conversationSearch.value = "";
  review.messageSearch.value = "";
  review.dateFilter.value = { from: "", to: "" };
  review.pageLimit.value = review.FIRST_PAGE;
});

describe("conversation search", () => {
  it("shows the conversations of the last text even when an older answer comes later", async () => {
    const typed = [review.typeConversationSearch("a"), review.typeConversationSearch("al")];
    const [older, newer] = [take("list_review_chats"), take("list_review_chats")];
    expect(older.args).toMatchObject({ importId: "imp", search: "a", limit: 500 });
    expect(newer.args).toMatchObject({ search: "al" });

    newer.resolve([chat(2, "Alice")]);
    await flush();
    older.resolve([chat(1, "Anna"), chat(2, "Alice")]);
    await flush();
    expect(review.chats.value.map((row) => row.title)).toEqual(["Alice"]);
    expect(review.selectedChatId.value).toBe(2);

    take("list_review_messages").resolve([]);
    take("count_review_messages").resolve(0);
    await Promise.all(typed);
    expect(calls).toEqual([]);
  });

  it("ignores an older search that the core answers as superseded, before or after the newer answer", async () => {
    const superseded = new Error("Command list_review_chats was superseded by a newer call");
    for (const olderFirst of [true, false]) {
      const typed = [review.typeConversationSearch("b"), review.typeConversationSearch("bo")];
      const [older, newer] = [take("list_review_chats"), take("list_review_chats")];
      if (olderFirst) older.reject(superseded);
      await flush();
      expect(review.loadingChats.value).toBe(true);
      newer.resolve([chat(3, "Bob")]);
      await flush();
      if (!olderFirst) older.reject(superseded);
      await flush();
      expect(review.chats.value.map((row) => row.title)).toEqual(["Bob"]);
      expect(review.errorLine.value).toBe("");
      expect(review.loadingChats.value).toBe(false);
      take("list_review_messages").resolve([]);
      take("count_review_messages").resolve(0);
      await Promise.all(typed);
      expect(calls).toEqual([]);
    }
  });

  it("clears the date filter and sends a blank search as none", async () => {
    review.dateFilter.value = { from: "2024-01-01T00:00", to: "" };
    void review.typeConversationSearch("   ");
    expect(take("list_review_chats").args.search).toBeNull();
    expect(review.dateFilter.value).toEqual({ from: "", to: "" });
  });
});

describe("messages", () => {
  it("reads the next 200 on from the last message listed, with the same filters, and adds them below", async () => {
    review.chats.value = [chat(7, "Bob", 500)];
    review.selectedChatId.value = 7;
    review.messageSearch.value = " hello ";
    review.dateFilter.value = { from: "", to: "2024-03-01T14:30" };
    const first = review.loadMessages("imp", 7, false);
    take("list_review_messages").resolve([message(9, 300), message(8, 200, true)]);
    take("count_review_messages").resolve(4);
    await flush();
    take("list_review_attachments").resolve([attachment(8)]);
    await first;
    const loading = review.loadMore();
    void review.loadMore(); // a second click while the page is on its way asks for nothing
    const list = take("list_review_messages");
    const count = take("count_review_messages");
    expect(calls).toEqual([]);
    const filters = { importId: "imp", chatId: 7, search: "hello", dateFromUtcMs: null, dateToUtcMs: Date.parse("2024-03-01T13:31:00Z") };
    expect(list.args).toEqual({ ...filters, limit: 200, beforeTimestampUtcMs: 200, beforeMessageId: 8 });
    expect(count.args).toEqual(filters);
    list.resolve([message(7, 200, true), message(3, 100)]);
    count.resolve(4);
    await flush();
    expect(review.messages.value.map((row) => row.messageId)).toEqual([9, 8, 7, 3]);
    expect(review.matchCount.value).toBe(4);
    expect(review.pageLimit.value).toBe(review.FIRST_PAGE);
    // Only the new page's attachments are asked for; they join those already held.
    const asked = take("list_review_attachments");
    expect(asked.args).toEqual({ importId: "imp", messageIds: [7] });
    asked.resolve([attachment(7)]);
    await loading;
    expect([...review.attachments.value.keys()]).toEqual([8, 7]);
    expect(review.loadingOlder.value).toBe(false);
  });

  it("keeps the listed messages when an older page fails", async () => {
    review.chats.value = [chat(7, "Bob", 500)];
    review.selectedChatId.value = 7;
    review.messages.value = [message(9, 300)];
    const loading = review.loadMore();
    take("list_review_messages").reject(new Error("sqlite error: disk I/O error"));
    take("count_review_messages").resolve(500);
    await loading;
    expect(review.messages.value.map((row) => row.messageId)).toEqual([9]);
    expect(review.errorLine.value).toBe("sqlite error: disk I/O error");
    expect(review.loadingOlder.value).toBe(false);
  });

  it("drops a stale pair as a whole and shows a failure's text", async () => {
    review.chats.value = [chat(7, "Bob")];
    review.selectedChatId.value = 7;
    void review.typeMessageSearch("x");
    const stale = [take("list_review_messages"), take("count_review_messages")];
    const latest = review.typeMessageSearch("xy");
    const fresh = [take("list_review_messages"), take("count_review_messages")];
    fresh[0]!.reject(new Error("sqlite error: no such table"));
    fresh[1]!.resolve(3);
    await latest;
    stale[0]!.resolve([{ messageId: 1 }]);
    stale[1]!.resolve(1);
    await flush();
    expect(review.messages.value).toEqual([]);
    expect(review.errorLine.value).toBe("sqlite error: no such table");
  });
});

describe("the message-search field", () => {
  it("asks for the focus when the button opens it, and closes again while blank", () => {
    review.messageSearchShown.value = false;
    review.messageSearchFocusPending.value = false;
    review.toggleMessageSearch();
    expect([review.messageSearchShown.value, review.messageSearchFocusPending.value]).toEqual([true, true]);
    review.messageSearchFocusPending.value = false;
    review.messageSearch.value = "  ";
    review.toggleMessageSearch();
    expect(review.messageSearchShown.value).toBe(false);
    expect(calls).toEqual([]);
  });

  it("closes on Escape, reloading the messages only when it held a search", async () => {
    review.chats.value = [chat(7, "Bob")];
    review.selectedChatId.value = 7;
    review.messageSearchShown.value = true;
    review.messageSearch.value = "  ";
    await review.closeMessageSearch();
    expect([review.messageSearchShown.value, review.messageSearch.value]).toEqual([false, ""]);
    expect(calls).toEqual([]);

    review.messageSearchShown.value = true;
    review.messageSearch.value = "hello";
    review.pageLimit.value = 380;
    const closing = review.closeMessageSearch();
    expect([review.messageSearchShown.value, review.messageSearch.value]).toEqual([false, ""]);
    const list = take("list_review_messages");
    expect(list.args).toMatchObject({ search: null, limit: review.FIRST_PAGE });
    list.resolve([]);
    take("count_review_messages").resolve(0);
    await closing;
  });
});

describe("imports", () => {
  it("prefers the asked-for import and clears everything below when none is left", async () => {
    const loading = review.loadImports(false, "second");
    take("list_ready_imports").resolve([{ importId: "first" }, { importId: "second" }]);
    await flush();
    expect(review.selectedImportId.value).toBe("second");
    take("list_review_chats").resolve([]);
    await loading;

    const again = review.loadImports(true);
    take("list_ready_imports").resolve([]);
    await again;
    expect(review.selectedImportId.value).toBe("");
    expect(review.chats.value).toEqual([]);
  });
});
