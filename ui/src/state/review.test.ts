import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ReviewChatRow } from "../commands";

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
  it("asks for the list and the count with the same filters, and 200 more on load more", async () => {
    review.chats.value = [chat(7, "Bob", 500)];
    review.selectedChatId.value = 7;
    review.messageSearch.value = " hello ";
    review.dateFilter.value = { from: "", to: "2024-03-01T14:30" };
    void review.loadMore();
    const list = take("list_review_messages");
    const count = take("count_review_messages");
    const filters = { importId: "imp", chatId: 7, search: "hello", dateFromUtcMs: null, dateToUtcMs: Date.parse("2024-03-01T13:31:00Z") };
    expect(list.args).toEqual({ ...filters, limit: 380 });
    expect(count.args).toEqual(filters);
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
