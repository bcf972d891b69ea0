#include "corvane/store/review.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "seeded_library.hpp"

using namespace corvane::store;
using namespace corvane::store::testing;

namespace {

class ReviewQueries : public SeededLibrary {};

std::vector<std::int64_t> chat_ids(const std::vector<ReviewChatSummary>& chats) {
  std::vector<std::int64_t> ids;
  for (const auto& c : chats) ids.push_back(c.id);
  return ids;
}

std::vector<std::int64_t> message_ids(const std::vector<ReviewMessageSummary>& messages) {
  std::vector<std::int64_t> ids;
  for (const auto& m : messages) ids.push_back(m.message_id);
  return ids;
}

}  // namespace

TEST_F(ReviewQueries, ChatsCarryTitlePreviewAndParticipants) {
  auto chats = list_review_chats(db_, "imp-main", std::nullopt, 250);
  ASSERT_TRUE(chats.has_value()) << chats.error().display();
  const std::vector<ReviewChatSummary> expected = {
      // Two participants: no avatar although both have one. The lists follow the handle ids.
      {10, 110, "Family", "école, Łódź, hello", "Anna Łódź, bob@example.com", "+15550001, bob@example.com",
       std::nullopt, "iMessage", 2, 6, 100, 500},
      // Ties with chat 11 on time and has the greater id.
      {14, 114, "Work", "[No text preview]", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, 400, 400},
      // Its name is just its address list, so the contact name titles it.
      {11, 111, "Anna Łódź", "Only Anna here", "Anna Łódź", "+15550001", "/av/anna.jpg", "SMS", 1, 1, 400, 400},
      {13, 113, "Anna Łódź, bob@example.com, Anna Łódź", "empty sender", "Anna Łódź, bob@example.com, Anna Łódź",
       "+15550001, bob@example.com, +15550001", std::nullopt, "iMessage", 3, 0, 50, 60},
      // No name, nobody, no messages, no time: last.
      {12, 112, "Unknown conversation", "[No text preview]", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0,
       0, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*chats, expected);

  EXPECT_EQ(chat_ids(list_review_chats(db_, "imp-main", std::nullopt, 2).value()), (std::vector<std::int64_t>{10, 14}));
  EXPECT_TRUE(list_review_chats(db_, "imp-main", std::nullopt, 0).value().empty());
  EXPECT_TRUE(list_review_chats(db_, "nope", std::nullopt, 250).value().empty());
  auto too_many = list_review_chats(db_, "imp-main", std::nullopt, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().display(), "sqlite error: limit 18446744073709551615 is out of the 64-bit signed range");
}

TEST_F(ReviewQueries, ChatSearchLooksAtNameParticipantsAndNewestMessage) {
  struct Case {
    std::optional<std::string_view> search;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"  FAMILY ", {10}},
      {"łódź", {10, 11, 13}},  // contact names in the participant lists
      {"ŁÓDŹ", {10, 11, 13}},
      {"bob@", {10, 13}},
      {"+1555", {11}},  // chat 11's own name; the addresses are not searched where names are known
      {"only anna", {11}},
      {"ÉCOLE", {10}},      // newest message "école, ..."
      {"hello there", {}},  // an older message is not searched
      {"[no text", {}},     // nor the placeholders
      {"unknown", {}},
      {"   ", {10, 14, 11, 13, 12}},
      {"", {10, 14, 11, 13, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.search.value_or("<none>")));
    auto chats = list_review_chats(db_, "imp-main", c.search, 250);
    ASSERT_TRUE(chats.has_value()) << chats.error().display();
    EXPECT_EQ(chat_ids(*chats), c.expected);
  }
}

TEST_F(ReviewQueries, MessagesAreNewestFirstWithSenderLabels) {
  auto messages = list_review_messages(db_, "imp-main", 10, std::nullopt, std::nullopt, std::nullopt, 150);
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  const std::vector<ReviewMessageSummary> expected = {
      {105, 1105, "Anna Łódź", 500, "école, Łódź, hello", false, false, false, false},
      {104, 1104, "Anna Łódź", 400, "ÉCOLE demain", false, true, false, false},
      {103, 1103, "Family", 300, "", false, false, true, false},  // no handle: the chat's name; no text at all
      {102, 1102, "bob@example.com", 300, "Straße photo", false, true, false, false},  // empty name; fallback text
      {101, 1101, "You", 200, "HELLO from me", true, false, false, false},  // the owner, though the handle has a name
      {100, 1100, "Anna Łódź", 100, "Hello there", false, false, false, false},
  };
  EXPECT_EQ(*messages, expected);

  auto unnamed = list_review_messages(db_, "imp-main", 13, std::nullopt, std::nullopt, std::nullopt, 150).value();
  ASSERT_EQ(unnamed.size(), 2u);
  EXPECT_EQ(unnamed[0].sender_label, "Unknown");  // address-less handle, unnamed chat
  EXPECT_EQ(unnamed[1].sender_label, "Unknown");  // no handle, unnamed chat
  // Handle 5 is no participant of chat 13; a message without a handle says nothing either way.
  EXPECT_TRUE(unnamed[0].sender_outside_chat);
  EXPECT_FALSE(unnamed[1].sender_outside_chat);
}

TEST_F(ReviewQueries, MessageSearchWindowAndLimit) {
  struct Case {
    const char* name;
    std::optional<std::string_view> search;
    std::optional<std::int64_t> from, to;
    std::uint64_t limit;
    std::vector<std::int64_t> expected;
    std::uint64_t count;
  };
  const std::vector<std::int64_t> all = {105, 104, 103, 102, 101, 100};
  const Case cases[] = {
      {"mixed case with blanks", " HeLLo ", {}, {}, 150, {105, 101, 100}, 3},
      {"accented lowercase", "école", {}, {}, 150, {105, 104}, 2},
      {"accented capitals", "ÉCOLE", {}, {}, 150, {105, 104}, 2},
      {"non-Latin-1 letters", "ŁÓDŹ", {}, {}, 150, {105}, 1},
      {"sharp s folds to ss", "straße", {}, {}, 150, {102}, 1},
      {"ss finds sharp s", "STRASSE", {}, {}, 150, {102}, 1},
      {"fallback text is searched", "photo", {}, {}, 150, {102}, 1},
      {"no match", "zzz", {}, {}, 150, {}, 0},
      {"absent search", std::nullopt, {}, {}, 150, all, 6},
      {"blank search", " \t ", {}, {}, 150, all, 6},
      {"half-open window", std::nullopt, 200, 400, 150, {103, 102, 101}, 3},
      {"from only", std::nullopt, 300, {}, 150, {105, 104, 103, 102}, 4},
      {"to only", std::nullopt, {}, 300, 150, {101, 100}, 2},
      {"search in window", "hello", 200, {}, 150, {105, 101}, 2},
      {"limit keeps the newest", std::nullopt, {}, {}, 2, {105, 104}, 6},
      {"limit 0", std::nullopt, {}, {}, 0, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto messages = list_review_messages(db_, "imp-main", 10, c.search, c.from, c.to, c.limit);
    ASSERT_TRUE(messages.has_value()) << messages.error().display();
    EXPECT_EQ(message_ids(*messages), c.expected);
    const bool searching = c.search && c.search->find_first_not_of(" \t") != std::string_view::npos;
    for (const auto& m : *messages) EXPECT_EQ(m.is_hit, searching) << m.message_id;
    auto count = count_review_messages(db_, "imp-main", 10, c.search, c.from, c.to);
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(*count, c.count);
  }
  EXPECT_TRUE(list_review_messages(db_, "imp-old", 10, std::nullopt, {}, {}, 150).value().empty());
  EXPECT_EQ(count_review_messages(db_, "imp-main", 20, std::nullopt, {}, {}).value(), 0u);
}

TEST_F(ReviewQueries, AttachmentsByMessageThenAttachment) {
  const std::vector<std::int64_t> ids = {104, 102, 102, 200, 999};
  auto attachments = list_review_attachments(db_, "imp-main", ids);
  ASSERT_TRUE(attachments.has_value()) << attachments.error().display();
  const std::vector<ReviewAttachmentSummary> expected = {
      {1, 102, "IMG_1.HEIC", "image/heic", "IMG_1.HEIC", "/rm/1.heic", "/rm/1.jpg", "image/jpeg", std::nullopt, 2048},
      {2, 102, "doc.pdf", "application/pdf", "doc.pdf", "/rm/2.pdf", std::nullopt, std::nullopt, std::nullopt, 10},
      // Linked to two of the messages: once for each; a repeated id repeats nothing.
      {2, 104, "doc.pdf", "application/pdf", "doc.pdf", "/rm/2.pdf", std::nullopt, std::nullopt, std::nullopt, 10},
      // A negative size reads as absent.
      {3, 104, std::nullopt, std::nullopt, "link.pluginPayload", std::nullopt, std::nullopt, std::nullopt,
       "https://example.com", std::nullopt},
  };
  EXPECT_EQ(*attachments, expected);
  EXPECT_TRUE(list_review_attachments(db_, "imp-main", {}).value().empty());
}

// A library written before imports made every text valid UTF-8 may hold bytes that are not: here
// in a chat's name, an address, the newest message of the chat and an attachment's name. Each
// reads with U+FFFD, and neither the chat list nor the conversation fails because of one of them,
// searched or not.
TEST_F(ReviewQueries, TextThatIsNotUtf8IsReadWithReplacementCharacters) {
  exec("UPDATE chats SET display_name = CAST(X'46616DFF' AS TEXT) WHERE id = 10;"
       "UPDATE handles SET value = CAST(X'626F62C040' AS TEXT) WHERE id = 2;"
       "UPDATE messages SET text = CAST(X'68656C6C6F20E282' AS TEXT) WHERE id = 105;"
       "UPDATE attachments SET original_filename = CAST(X'FF2E706466' AS TEXT) WHERE id = 2;");
  const std::string fffd = "\xEF\xBF\xBD";

  for (const std::optional<std::string_view> search : {std::optional<std::string_view>(), {"fam"}, {"HELLO"}}) {
    SCOPED_TRACE(std::string(search.value_or("(no search)")));
    auto chats = list_review_chats(db_, "imp-main", search, 250);
    ASSERT_TRUE(chats.has_value()) << chats.error().display();
    ASSERT_FALSE(chats->empty());
    const ReviewChatSummary& family = chats->front();
    EXPECT_EQ(family.id, 10);
    EXPECT_EQ(family.title, "Fam" + fffd);
    EXPECT_EQ(family.preview, "hello " + fffd);
    EXPECT_EQ(family.raw_participant_summary, "+15550001, bob" + fffd + "@");
  }

  for (const std::optional<std::string_view> search : {std::optional<std::string_view>(), {"hello"}}) {
    auto messages = list_review_messages(db_, "imp-main", 10, search, std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(messages.has_value()) << messages.error().display();
    ASSERT_FALSE(messages->empty());
    EXPECT_EQ(messages->front().text, "hello " + fffd);
  }
  auto by_bob = list_review_messages(db_, "imp-main", 10, std::nullopt, 300, 301, 100);
  ASSERT_TRUE(by_bob.has_value()) << by_bob.error().display();
  ASSERT_FALSE(by_bob->empty());
  EXPECT_EQ(by_bob->back().sender_label, "bob" + fffd + "@");

  const std::vector<std::int64_t> ids = {102};
  auto attachments = list_review_attachments(db_, "imp-main", ids);
  ASSERT_TRUE(attachments.has_value()) << attachments.error().display();
  ASSERT_EQ(attachments->size(), 2u);
  EXPECT_EQ((*attachments)[1].original_filename, fffd + ".pdf");
}

// Messages linked to a further chat (chat 11 shows 102, 104 and 105 of chat 10; 105 deleted there
// alone; 200 belongs to another import and is never shown): the view, its search, window, paging
// and count, and the chat list's preview and search, all see them.
TEST_F(ReviewQueries, AChatShowsTheMessagesLinkedToIt) {
  exec(
      "INSERT INTO chat_message_links (chat_id, message_id, timestamp_utc_ms, deleted_best_effort, deleted_at_ms) "
      "VALUES (11, 102, 300, 0, NULL), (11, 104, 400, 0, NULL), (11, 105, 500, 1, 900), (11, 200, 100, 0, NULL);"
      "UPDATE messages SET edited_at_ms = 450 WHERE id = 104; UPDATE messages SET retracted_at_ms = 350 WHERE id = "
      "103;");
  struct Case {
    const char* name;
    std::optional<std::string_view> search;
    std::optional<std::int64_t> from, to;
    std::uint64_t limit;
    std::vector<std::int64_t> expected;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"everything", std::nullopt, {}, {}, 150, {105, 110, 104, 102}, 4},
      {"search", "école", {}, {}, 150, {105, 104}, 2},
      {"window", std::nullopt, 300, 400, 150, {102}, 1},
      {"a page", std::nullopt, {}, {}, 2, {105, 110}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_ids(list_review_messages(db_, "imp-main", 11, c.search, c.from, c.to, c.limit).value()),
              c.expected);
    EXPECT_EQ(count_review_messages(db_, "imp-main", 11, c.search, c.from, c.to).value(), c.count);
  }

  const auto in_11 = list_review_messages(db_, "imp-main", 11, std::nullopt, {}, {}, 150).value();
  ASSERT_EQ(in_11.size(), 4u);
  ReviewMessageSummary deleted{105, 1105, "Anna Łódź", 500, "école, Łódź, hello", false, false, true, false};
  deleted.deleted_at_ms = 900;
  EXPECT_EQ(in_11[0], deleted);
  ReviewMessageSummary edited{104, 1104, "Anna Łódź", 400, "ÉCOLE demain", false, true, false, false};
  edited.edited_at_ms = 450;
  EXPECT_EQ(in_11[2], edited);
  EXPECT_EQ(in_11[3].sender_label, "bob@example.com");
  EXPECT_TRUE(in_11[3].sender_outside_chat);  // bob is no participant of chat 11

  const auto in_10 = list_review_messages(db_, "imp-main", 10, std::nullopt, {}, {}, 150).value();
  ASSERT_EQ(in_10.size(), 6u);
  EXPECT_FALSE(in_10[0].deleted_best_effort);  // 105 is deleted in chat 11 alone
  EXPECT_EQ(in_10[0].deleted_at_ms, std::nullopt);
  EXPECT_EQ(in_10[2].message_id, 103);
  EXPECT_EQ(in_10[2].retracted_at_ms, 350);
  EXPECT_FALSE(in_10[3].sender_outside_chat);

  // The chat's newest message is now a linked one: its preview, and what the chat search finds.
  const auto chats = list_review_chats(db_, "imp-main", std::nullopt, 250).value();
  const auto chat_11 = std::find_if(chats.begin(), chats.end(), [](const auto& c) { return c.id == 11; });
  ASSERT_NE(chat_11, chats.end());
  EXPECT_EQ(chat_11->preview, "école, Łódź, hello");
  EXPECT_EQ(chat_ids(list_review_chats(db_, "imp-main", "hello", 250).value()), (std::vector<std::int64_t>{10, 11}));
}

// Paging on from the last message of each page: a chat whose own rows and link rows share times
// (chat 11: 110 at 400 of its own; links 104 at 400, 103 and 102 and 101 at 300, 105 and 100 at
// 500) gives every message exactly once, in the order of one unpaged read, whatever the page size;
// with a search or a window too.
TEST_F(ReviewQueries, PagesFromACursorGiveEveryMessageOnceInOrder) {
  exec(
      "INSERT INTO chat_message_links (chat_id, message_id, timestamp_utc_ms, deleted_best_effort, deleted_at_ms) "
      "VALUES (11, 104, 400, 0, NULL), (11, 103, 300, 0, NULL), (11, 102, 300, 0, NULL), (11, 101, 300, 0, NULL),"
      " (11, 105, 500, 0, NULL), (11, 100, 500, 0, NULL);");
  struct Case {
    const char* name;
    std::optional<std::string_view> search;
    std::optional<std::int64_t> from, to;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"everything", std::nullopt, {}, {}, {105, 100, 110, 104, 103, 102, 101}},
      {"search", "hello", {}, {}, {105, 100, 101}},
      {"window", std::nullopt, 300, 500, {110, 104, 103, 102, 101}},
  };
  for (const auto& c : cases) {
    const auto whole = list_review_messages(db_, "imp-main", 11, c.search, c.from, c.to, 150).value();
    ASSERT_EQ(message_ids(whole), c.expected) << c.name;
    for (std::uint64_t page = 1; page <= 4; ++page) {
      SCOPED_TRACE(std::string(c.name) + ", page of " + std::to_string(page));
      std::vector<ReviewMessageSummary> paged;
      std::optional<ReviewMessageCursor> cursor;
      for (int guard = 0; guard < 20; ++guard) {
        auto next = list_review_messages(db_, "imp-main", 11, c.search, c.from, c.to, page, cursor);
        ASSERT_TRUE(next.has_value()) << next.error().display();
        if (next->empty()) break;
        EXPECT_LE(next->size(), page);
        paged.insert(paged.end(), next->begin(), next->end());
        cursor = ReviewMessageCursor{paged.back().timestamp_utc_ms, paged.back().message_id};
      }
      EXPECT_EQ(paged, whole);
    }
  }
  // A cursor past the oldest message ends the list.
  EXPECT_TRUE(list_review_messages(db_, "imp-main", 11, std::nullopt, {}, {}, 150, ReviewMessageCursor{100, 100})
                  .value()
                  .empty());
}
