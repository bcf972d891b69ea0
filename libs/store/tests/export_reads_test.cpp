/*
 * Checks the reads that feed a conversation export: a chat's scope, messages, reactions,
 * attachments and participants, including how odd stored values come back. The list forms of
 * reactions and attachments take message ids, which usually come from a message listing made
 * first. The streaming forms take the chat and a time window and hand row after row to a visitor.
 * Both forms are compared with each other, so a change to the order, the window or the fields of
 * one has to be made in the other too. Tests change rows with exec and rely on finding the seeded
 * values when they start.
 */
#include "corvane/store/export_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/store/review.hpp"
#include "seeded_library.hpp"

using namespace corvane::store;
using namespace corvane::store::testing;

namespace {

class ExportReads : public SeededLibrary {};

// Keeps the order of the records, so the results serve both to check sorting and as input for the
// list functions that take ids.
std::vector<std::int64_t> ids_of(const std::vector<ExportMessageRecord>& messages) {
  std::vector<std::int64_t> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

}  // namespace

TEST_F(ExportReads, ScopeOfAChatOfACompleteImport) {
  auto scope = get_export_chat_scope(db_, "imp-main", 10);
  ASSERT_TRUE(scope.has_value()) << scope.error().display();
  // Two layers are checked: the outer one says that the query ran, the inner one that the chat was
  // found.
  ASSERT_TRUE(scope->has_value());
  ExportChatScopeSummary expected;
  // Designated initializers can't name members of a base class, so the device fields are assigned
  // through a reference to the base part. This leaves the other members of the scope alone.
  static_cast<corvane::DeviceIdentity&>(expected) = {
      .device_name = "",              // kept as stored
      .serial_number = std::nullopt,  // stored empty
      .device_guid = "GUID-1",
      .imei = "IMEI-1",
      .imei_2 = std::nullopt,  // stored empty
      .meid = "MEID-1",
      .product_name = "iPhone",
      .product_type = "iPhone15,2",
      .ios_version = "",  // kept as stored
  };
  expected.import_id = "imp-main";
  expected.backup_id = "BK-1";
  expected.backup_path = "/b/one";
  expected.encrypted = true;
  expected.manifest_db_path = "/b/one/Manifest.db";
  expected.backup_created_at_ms = 3000;
  expected.imported_at_ms = 5000;
  expected.owner_phone_number = "+1 555 0100";
  expected.owner_display_name = "Owner Name";
  expected.owner_apple_id = "owner@example.com";
  expected.chat_id = 10;
  expected.source_chat_id = 110;
  expected.title = "Family";
  // The summary prefers contact names, the raw one below keeps the addresses. Bob has no usable
  // name, so his address appears in both.
  expected.participant_summary = "Anna Łódź, bob@example.com";
  expected.raw_participant_summary = "+15550001, bob@example.com";
  expected.service_name = "iMessage";
  expected.participant_count = 2;
  expected.message_count = 6;
  expected.first_message_at_ms = 100;
  expected.last_message_at_ms = 500;
  // A negative stored count is read as 0; chat 13 further down checks the same for a
  // conversation's own count.
  expected.backup_message_count = 0;  // the import's count, stored -5
  EXPECT_EQ(**scope, expected);
  // The import's count of messages, of all its conversations, beside the conversation's own.
  exec("UPDATE imports SET message_count = 1234 WHERE id = 'imp-main'");
  EXPECT_EQ(get_export_chat_scope(db_, "imp-main", 10).value()->backup_message_count, 1234u);
  EXPECT_EQ(get_export_chat_scope(db_, "imp-main", 10).value()->message_count, 6u);

  EXPECT_EQ(get_export_chat_scope(db_, "imp-main", 11).value()->title, "Anna Łódź");
  // The second value() throws if the chat isn't found, so a wrong lookup ends the test here. A
  // chat without participants has no summaries, neither the one with names nor the raw one.
  const auto nobody = get_export_chat_scope(db_, "imp-main", 12).value().value();
  EXPECT_EQ(nobody.title, "Unknown conversation");
  EXPECT_EQ(nobody.participant_summary, std::nullopt);
  EXPECT_EQ(nobody.raw_participant_summary, std::nullopt);
  EXPECT_EQ(get_export_chat_scope(db_, "imp-main", 13).value()->message_count, 0u);  // stored -2

  exec("UPDATE imports SET owner_apple_id = '', serial_number = NULL WHERE id = 'imp-main'");
  EXPECT_EQ(get_export_chat_scope(db_, "imp-main", 10).value()->owner_apple_id, std::nullopt);

  struct Absent {
    const char* import_id;
    std::int64_t chat_id;
  };
  // Finding nothing is a successful, empty answer. Chat 10 does exist, yet "nope" with 10 finds
  // nothing: the import id has to match as well as the chat id.
  for (const Absent& c :
       {Absent{"imp-pending", 30}, Absent{"imp-main", 20}, Absent{"nope", 10}, Absent{"imp-main", 999}}) {
    SCOPED_TRACE(std::string(c.import_id) + "/" + std::to_string(c.chat_id));
    auto none = get_export_chat_scope(db_, c.import_id, c.chat_id);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(ExportReads, MessagesInEitherDirectionAndWindow) {
  // Empty bounds leave the window open at both ends.
  EXPECT_EQ(ids_of(list_export_messages(db_, "imp-main", 10, {}, {}, false).value()),
            (std::vector<std::int64_t>{100, 101, 102, 103, 104, 105}));
  // Equal times (102, 103) follow the ids in the same direction.
  EXPECT_EQ(ids_of(list_export_messages(db_, "imp-main", 10, {}, {}, true).value()),
            (std::vector<std::int64_t>{105, 104, 103, 102, 101, 100}));
  // The window includes its start and excludes its end: message 104, sent at 400, is left out,
  // while 102 and 103 at 300 are in.
  EXPECT_EQ(ids_of(list_export_messages(db_, "imp-main", 10, 200, 400, false).value()),
            (std::vector<std::int64_t>{101, 102, 103}));
  // Chat 10 belongs to imp-main; asked for under another import it shows no messages.
  EXPECT_TRUE(list_export_messages(db_, "imp-old", 10, {}, {}, false).value().empty());

  // The narrowest window that holds the time 300. It returns both messages of that millisecond, in
  // the order of their ids.
  const auto window = list_export_messages(db_, "imp-main", 10, 300, 301, false).value();
  ASSERT_EQ(window.size(), 2u);
  // Compared as a whole below, so the fields not set here must come back with their defaults. A
  // new field in the record therefore has to have a default that fits these rows.
  ExportMessageRecord fallback;
  fallback.id = 102;
  fallback.source_message_id = 1102;
  fallback.timestamp_utc_ms = 300;
  fallback.guid = "G-102";
  fallback.text = "Straße photo";  // the text is empty: the fallback stands in
  fallback.body_source = "attachment";
  fallback.has_attachments = true;
  fallback.service_name = "iMessage";
  fallback.sender_value = "bob@example.com";  // the empty contact name reads as absent
  fallback.sender_normalized_value = "bob@example.com";
  EXPECT_EQ(window[0], fallback);
  ExportMessageRecord bare;  // no handle, no text of any kind
  bare.id = 103;
  bare.source_message_id = 1103;
  bare.timestamp_utc_ms = 300;
  bare.deleted_best_effort = true;
  EXPECT_EQ(window[1], bare);

  // Chat 13's last message comes from handle 5, which is none of its participants.
  const auto group = list_export_messages(db_, "imp-main", 13, {}, {}, false).value();
  ASSERT_EQ(ids_of(group), (std::vector<std::int64_t>{130, 131}));
  EXPECT_FALSE(group[0].sender_outside_chat);  // no handle
  EXPECT_TRUE(group[1].sender_outside_chat);
}

TEST_F(ExportReads, ReactionsOldestFirstWithTheOwnerStandingInForAMissingActor) {
  // Given from the newest message to the oldest, while the result runs by reaction time: 150, 450,
  // 600, 600.
  const std::vector<std::int64_t> ids = {105, 104, 100};
  auto reactions = list_export_reactions(db_, "imp-main", ids);
  ASSERT_TRUE(reactions.has_value()) << reactions.error().display();
  const std::vector<ExportReactionRecord> expected = {
      {100, 1100, 902, std::nullopt, "+1 555 0100", "+1 555 0100", "like", 150},  // the owner, no handle
      {104, 1104, 901, 12, "bob@example.com", "bob@example.com", "love", 450},
      {105, 1105, std::nullopt, 15, "+1 555 0100", "+1 555 0100", "laugh", 600},   // the owner, empty address
      {105, 1105, 904, std::nullopt, std::nullopt, std::nullopt, "dislike", 600},  // someone else, no handle
  };
  EXPECT_EQ(*reactions, expected);
  // No ids means no reactions, not the reactions of the whole import.
  EXPECT_TRUE(list_export_reactions(db_, "imp-main", {}).value().empty());

  // The strings are SQL literals with their own quotes, because they are pasted into the UPDATE;
  // that way a case can also store NULL.
  struct Owner {
    const char* phone;
    const char* apple_id;
    std::optional<std::string> expected;
  };
  // The first comparison above showed that the phone number stands in for the owner when there is
  // one. These cases take it away: the Apple ID comes next, and without either the actor stays
  // absent.
  const Owner owners[] = {
      {"''", "'owner@example.com'", "owner@example.com"},
      {"NULL", "'a@b.example'", "a@b.example"},
      {"NULL", "''", std::nullopt},
      {"NULL", "NULL", std::nullopt},
  };
  // Message 100 has a single reaction, made by the owner without a handle, so its actor can only
  // come from the import's owner fields.
  const std::vector<std::int64_t> first = {100};
  for (const auto& o : owners) {
    SCOPED_TRACE(std::string(o.phone) + " " + o.apple_id);
    exec(std::string("UPDATE imports SET owner_phone_number = ") + o.phone + ", owner_apple_id = " + o.apple_id +
         " WHERE id = 'imp-main'");
    const auto owner_reaction = list_export_reactions(db_, "imp-main", first).value();
    ASSERT_EQ(owner_reaction.size(), 1u);
    // The owner's address fills the raw and the normalized value alike.
    EXPECT_EQ(owner_reaction[0].actor_raw_value, o.expected);
    EXPECT_EQ(owner_reaction[0].actor_normalized_value, o.expected);
  }
}

TEST_F(ExportReads, AttachmentsAndDistinctParticipants) {
  // Given in reverse, to show that the result is ordered by message id and then attachment id.
  const std::vector<std::int64_t> ids = {104, 102};
  auto attachments = list_export_attachments(db_, "imp-main", ids);
  ASSERT_TRUE(attachments.has_value()) << attachments.error().display();
  // Three attachments make four rows, because attachment 2 hangs on both messages and is listed
  // once for each.
  ASSERT_EQ(attachments->size(), 4u);
  // The values are positional: the attachment's own id, 1, comes before the id of its message,
  // 102. Both are integers, so swapping them would still compile.
  const ExportAttachmentRecord heic{1,
                                    102,
                                    "Library/SMS/Attachments/1/IMG_1.HEIC",
                                    "IMG_1.HEIC",
                                    "IMG_1.HEIC",
                                    "image/heic",
                                    std::nullopt,
                                    2048,
                                    "aa11",
                                    "/rm/1.heic",
                                    "/rm/1.jpg",
                                    AttachmentRetention::Kept};
  EXPECT_EQ((*attachments)[0], heic);
  // What the import did with each file; libraries of earlier versions recorded nothing.
  EXPECT_EQ((*attachments)[1].retention, AttachmentRetention::Unrecorded);
  EXPECT_EQ((*attachments)[3].retention, AttachmentRetention::NotSelected);
  const std::vector<std::int64_t> elsewhere = {200};
  EXPECT_EQ(list_export_attachments(db_, "imp-old", elsewhere).value().at(0).retention,
            AttachmentRetention::Unrecorded);  // a text this version does not know
  // Pairs the message id with the attachment id, the two keys the rows are sorted by.
  std::vector<std::pair<std::int64_t, std::int64_t>> order;
  for (const auto& a : *attachments) order.emplace_back(a.message_id, a.id);
  EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::int64_t>>{{102, 1}, {102, 2}, {104, 2}, {104, 3}}));
  EXPECT_EQ((*attachments)[3].total_bytes, std::nullopt);
  EXPECT_TRUE(list_export_attachments(db_, "imp-main", {}).value().empty());

  // Handles 1 and 4 are the same person twice: listed once, where the first of them stands.
  const std::vector<ExportParticipantRecord> expected = {
      {"Anna Łódź", "+15550001", "+15550001"},
      {std::nullopt, "bob@example.com", "bob@example.com"},
  };
  EXPECT_EQ(list_export_chat_participants(db_, "imp-main", 13).value(), expected);
  EXPECT_EQ(list_export_chat_participants(db_, "imp-main", 10).value(), expected);
  EXPECT_TRUE(list_export_chat_participants(db_, "imp-main", 12).value().empty());
  // Participants are bound to the import too: chat 13 of imp-main has none under imp-old.
  EXPECT_TRUE(list_export_chat_participants(db_, "imp-old", 13).value().empty());
}

// More messages than one statement can bind ids for: everything still comes back, in order.
TEST_F(ExportReads, LongConversationExportsCompletely) {
  // Above SQLite's usual cap of 32766 bound parameters, so one statement can't take all the ids.
  // The SQL below repeats the number as 40000 and builds 140001 from it; all three have to change
  // together.
  constexpr int kMessages = 40000;
  // Message n gets the id 100000 + n and the time n * 10, its reaction and its attachment the id
  // 1000 + n. For n = 1 that is message 100001 at time 10 with reaction 1001 and attachment 1001.
  // One of each per message makes every expected size equal to kMessages.
  exec(
      "INSERT INTO chats (id, import_id, source_chat_id, display_name) VALUES (50, 'imp-main', 150, 'Long');"
      "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 40000) "
      "INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, text, timestamp_utc_ms, "
      "  created_at_ms) SELECT 100000 + n, 'imp-main', 100000 + n, 50, 1, 'm' || n, n * 10, 1 FROM seq;"
      // Reactions run against the message order, so statements answering id ranges must be merged.
      "INSERT INTO reactions (id, import_id, message_id, actor_handle_id, reaction_type, created_at_ms) "
      "  SELECT 1000 + id - 100000, 'imp-main', id, 1, 'like', (140001 - id) * 10 FROM messages WHERE chat_id = 50;"
      "INSERT INTO attachments (id, import_id, created_at_ms) SELECT 1000 + id - 100000, 'imp-main', 1 "
      "  FROM messages WHERE chat_id = 50;"
      "INSERT INTO message_attachments (message_id, attachment_id) SELECT id, 1000 + id - 100000 "
      "  FROM messages WHERE chat_id = 50;");

  auto messages = list_export_messages(db_, "imp-main", 50, {}, {}, false);
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  ASSERT_EQ(messages->size(), static_cast<size_t>(kMessages));
  std::vector<std::int64_t> ids = ids_of(*messages);

  auto reactions = list_export_reactions(db_, "imp-main", ids);
  ASSERT_TRUE(reactions.has_value()) << reactions.error().display();
  ASSERT_EQ(reactions->size(), static_cast<size_t>(kMessages));
  // Joining the answers of several statements without merging them would fail here, since a range
  // of higher message ids holds earlier reactions.
  EXPECT_TRUE(std::is_sorted(reactions->begin(), reactions->end(),
                             [](const auto& a, const auto& b) { return a.created_at_ms < b.created_at_ms; }));
  // The newest message has the oldest reaction: id 140000 gives (140001 - 140000) * 10 = 10, while
  // id 100001 gives 400000 and comes last.
  EXPECT_EQ(reactions->front().message_id, 100000 + kMessages);
  EXPECT_EQ(reactions->back().message_id, 100001);

  std::reverse(ids.begin(), ids.end());  // the order given does not matter
  auto attachments = list_export_attachments(db_, "imp-main", ids);
  ASSERT_TRUE(attachments.has_value()) << attachments.error().display();
  ASSERT_EQ(attachments->size(), static_cast<size_t>(kMessages));
  EXPECT_TRUE(std::is_sorted(attachments->begin(), attachments->end(),
                             [](const auto& a, const auto& b) { return a.message_id < b.message_id; }));
  EXPECT_EQ(attachments->front().message_id, 100001);
  EXPECT_EQ(attachments->back().message_id, 100000 + kMessages);

  // The review listing takes the same long, still reversed list of ids, so it has to get past the
  // parameter cap as well.
  auto review = list_review_attachments(db_, "imp-main", ids);
  ASSERT_TRUE(review.has_value()) << review.error().display();
  EXPECT_EQ(review->size(), static_cast<size_t>(kMessages));
}

namespace {

// Collects what a streaming read hands out, so that it can be compared with a list. T has to be
// named by the caller, as it can't be deduced from the walk. The visitor returns true to ask for
// the next row. A walk that fails is reported, and the rows gathered up to then are still
// returned.
template <class T, class Walk>
std::vector<T> walked(Walk&& walk) {
  std::vector<T> rows;
  auto done = walk([&](T&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  EXPECT_TRUE(done.has_value()) << done.error().display();
  return rows;
}

}  // namespace

// For a file the import did not keep, the reports say whether the backup holds it; a library that
// never looked says neither.
TEST_F(ExportReads, AttachmentsTellWhetherTheBackupHoldsAFileNotKept) {
  const std::vector<std::int64_t> ids = {104};
  // The column has three states: held, not held and never looked. NULL must come back as no value,
  // not as false.
  const std::pair<const char*, std::optional<bool>> cases[] = {{"1", true}, {"0", false}, {"NULL", std::nullopt}};
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    exec(std::string("UPDATE attachments SET backup_holds_file = ") + stored + " WHERE id = 3");
    const auto listed = list_export_attachments(db_, "imp-main", ids).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].id, 3);
    EXPECT_EQ(listed[1].backup_holds_file, expected);
    // Attachment 2 hangs on the same message but isn't updated, so it must stay without an answer.
    EXPECT_EQ(listed[0].backup_holds_file, std::nullopt);
    // The window from 400 to 401 holds only message 104, which makes the streamed rows comparable
    // with the list for that one id. The visitor is passed by copy, but it holds a reference to
    // the vector in walked, so the rows still arrive there.
    const auto walked_records = walked<ExportAttachmentRecord>(
        [&](auto visit) { return for_each_export_attachment(db_, "imp-main", 10, 400, 401, visit); });
    EXPECT_EQ(walked_records, listed);
  }
}

TEST_F(ExportReads, StreamingFormsAnswerWhatTheListFormsAnswer) {
  struct Window {
    std::optional<std::int64_t> from, to;
    bool descending;
  };
  // Covers both directions, windows open at either end or at both, and one that starts after the
  // last message. The last must give nothing in any form, including the list forms called with no
  // ids.
  for (const Window w : {Window{{}, {}, false}, Window{{}, {}, true}, Window{200, 400, false}, Window{300, {}, true},
                         Window{{}, 301, false}, Window{900, {}, false}}) {
    // An open bound is shown as -1 in the trace.
    SCOPED_TRACE(::testing::Message() << w.from.value_or(-1) << ".." << w.to.value_or(-1) << " " << w.descending);
    const auto listed = list_export_messages(db_, "imp-main", 10, w.from, w.to, w.descending).value();
    EXPECT_EQ(walked<ExportMessageRecord>([&](auto visit) {
                return for_each_export_message(db_, "imp-main", 10, w.from, w.to, w.descending, visit);
              }),
              listed);
    // The count has to use the same window rules as the listing, or it would disagree at the
    // edges.
    EXPECT_EQ(count_export_messages(db_, "imp-main", 10, w.from, w.to).value(), listed.size());

    const auto ids = ids_of(listed);
    // Reactions and attachments have no direction to choose. Their list forms sort by themselves
    // whatever the order of the ids, so the comparison also holds for the descending windows.
    EXPECT_EQ(walked<ExportReactionRecord>([&](auto visit) {
                return for_each_export_reaction(db_, "imp-main", 10, w.from, w.to, visit);
              }),
              list_export_reactions(db_, "imp-main", ids).value());
    EXPECT_EQ(walked<ExportAttachmentRecord>([&](auto visit) {
                return for_each_export_attachment(db_, "imp-main", 10, w.from, w.to, visit);
              }),
              list_export_attachments(db_, "imp-main", ids).value());
  }
}

TEST_F(ExportReads, StreamingStopsWhenAskedAndReplacesDamagedText) {
  int seen = 0;
  ASSERT_TRUE(for_each_export_message(db_, "imp-main", 10, {}, {}, false, [&](ExportMessageRecord&&) {
                // True after the first message (1 < 2), false after the second. Stopping this way
                // counts as success, and no third message is delivered.
                return ++seen < 2;
              }).has_value());
  EXPECT_EQ(seen, 2);

  // Bytes that are not UTF-8 (a cut sequence, a lone continuation byte) in one message.
  exec("UPDATE messages SET text = CAST(X'61E28262' || X'8063' AS TEXT) WHERE id = 101;"
       "UPDATE handles SET display_name = CAST(X'FF41' AS TEXT) WHERE id = 1;");
  const auto messages = walked<ExportMessageRecord>(
      [&](auto visit) { return for_each_export_message(db_, "imp-main", 10, {}, {}, false, visit); });
  ASSERT_EQ(messages.size(), 6u);
  // The cut sequence E2 82 becomes one replacement character, not one for each byte, and so does
  // the lone 80. The literal is split because a hex escape takes in the hex digits after it:
  // "\xBD" directly followed by b would be read as one longer escape.
  EXPECT_EQ(messages[1].text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(messages[1].sender_display_name, "\xEF\xBF\xBD" "A");
  // The list form reads it the same way, and so do the chat's scope and participants.
  auto listed = list_export_messages(db_, "imp-main", 10, {}, {}, false);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(*listed, messages);
  auto scope = get_export_chat_scope(db_, "imp-main", 10);
  ASSERT_TRUE(scope.has_value()) << scope.error().display();
  ASSERT_TRUE(*scope);
  // The replaced name also goes into the summary that is put together from the participants.
  EXPECT_EQ((*scope)->participant_summary, "\xEF\xBF\xBD" "A, bob@example.com");
  auto participants = list_export_chat_participants(db_, "imp-main", 10);
  ASSERT_TRUE(participants.has_value()) << participants.error().display();
  ASSERT_FALSE(participants->empty());
  EXPECT_EQ(participants->front().display_name, "\xEF\xBF\xBD" "A");
}

namespace {

// Chat 11 shows, besides its own message 110, three messages of chat 10 (one of them from bob, who
// is no participant of chat 11, one deleted in chat 11 alone) and, wrongly, a message of another
// import, which no read of imp-main may show.
constexpr const char* kLinksSql = R"sql(
INSERT INTO chat_message_links (chat_id, message_id, timestamp_utc_ms, deleted_best_effort, deleted_at_ms) VALUES
 (11, 102, 300, 0, NULL), (11, 104, 400, 0, NULL), (11, 105, 500, 1, 900), (11, 200, 100, 0, NULL);
UPDATE messages SET edited_at_ms = 450 WHERE id = 104;
UPDATE messages SET retracted_at_ms = 350 WHERE id = 103;
)sql";

}  // namespace

TEST_F(ExportReads, AChatShowsTheMessagesLinkedToItWithItsOwnDeletionMark) {
  exec(kLinksSql);
  // Linked messages are sorted in among the chat's own by time: 102 at 300, 104 at 400, then its
  // own 110, and 105 at 500.
  EXPECT_EQ(ids_of(list_export_messages(db_, "imp-main", 11, {}, {}, false).value()),
            (std::vector<std::int64_t>{102, 104, 110, 105}));
  EXPECT_EQ(ids_of(list_export_messages(db_, "imp-main", 11, {}, {}, true).value()),
            (std::vector<std::int64_t>{105, 110, 104, 102}));
  // The window applies to linked messages as well: 104 at 400 is in, 105 at 500 is out.
  EXPECT_EQ(ids_of(list_export_messages(db_, "imp-main", 11, 400, 500, false).value()),
            (std::vector<std::int64_t>{104, 110}));
  // Message 105 is marked deleted in this chat but still counts. Message 200 is linked too, yet
  // belongs to another import and doesn't.
  EXPECT_EQ(count_export_messages(db_, "imp-main", 11, {}, {}).value(), 4u);
  EXPECT_EQ(count_export_messages(db_, "imp-main", 11, 400, 500).value(), 2u);
  // Chat 10 still shows its own messages once each.
  EXPECT_EQ(count_export_messages(db_, "imp-main", 10, {}, {}).value(), 6u);

  // The same message reads the same in both chats but for what belongs to the chat: the deletion
  // mark and whether its sender is one of the chat's participants.
  const auto find = [](const std::vector<ExportMessageRecord>& messages, std::int64_t id) {
    const auto found = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.id == id; });
    // An id that isn't found is reported here and answered with a default record, since end()
    // can't be dereferenced. The default's false and empty fields would satisfy some of the checks
    // below, so it is this line that makes the test fail.
    EXPECT_NE(found, messages.end()) << id;
    return found == messages.end() ? ExportMessageRecord{} : *found;
  };
  const auto in_10 = list_export_messages(db_, "imp-main", 10, {}, {}, false).value();
  const auto in_11 = list_export_messages(db_, "imp-main", 11, {}, {}, false).value();
  EXPECT_FALSE(find(in_10, 105).deleted_best_effort);
  EXPECT_EQ(find(in_10, 105).deleted_at_ms, std::nullopt);
  EXPECT_TRUE(find(in_11, 105).deleted_best_effort);
  EXPECT_EQ(find(in_11, 105).deleted_at_ms, 900);
  EXPECT_FALSE(find(in_10, 102).sender_outside_chat);
  EXPECT_TRUE(find(in_11, 102).sender_outside_chat);
  EXPECT_EQ(find(in_10, 104).edited_at_ms, 450);
  EXPECT_EQ(find(in_11, 104).edited_at_ms, 450);
  EXPECT_EQ(find(in_10, 103).retracted_at_ms, 350);
  EXPECT_EQ(find(in_10, 104).retracted_at_ms, std::nullopt);
  ExportMessageRecord as_in_10 = find(in_10, 104);
  ExportMessageRecord as_in_11 = find(in_11, 104);
  // Message 104 can be compared whole because neither its deletion mark nor its sender flag
  // differs between the chats; 102 and 105 would not be equal.
  EXPECT_EQ(as_in_10, as_in_11);

  // The linked messages' reactions and attachments come with them, in the order of the lists.
  const auto ids = ids_of(in_11);
  const auto reactions = walked<ExportReactionRecord>(
      [&](auto visit) { return for_each_export_reaction(db_, "imp-main", 11, {}, {}, visit); });
  // One reaction on 104 and two on 105; messages 102 and 110 have none.
  EXPECT_EQ(reactions.size(), 3u);
  EXPECT_EQ(reactions, list_export_reactions(db_, "imp-main", ids).value());
  const auto attachments = walked<ExportAttachmentRecord>(
      [&](auto visit) { return for_each_export_attachment(db_, "imp-main", 11, {}, {}, visit); });
  // Two each on 102 and 104, with attachment 2 counted for both.
  EXPECT_EQ(attachments.size(), 4u);
  EXPECT_EQ(attachments, list_export_attachments(db_, "imp-main", ids).value());
}
