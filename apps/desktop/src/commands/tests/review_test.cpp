#include <map>

#include "commands_test_support.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

using Opt = std::optional<std::string>;

TEST(Base64, EncodesByTheStandardAlphabetWithPadding) {
  const struct {
    std::string_view in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);
}

TEST(PreviewDataUrl, TypeComesFromTheMimeTypeOrTheNameAndSizeIsCapped) {
  TempDir dir = TempDir::create("preview-").value();
  const fs::path ten = dir.path() / "ten";
  write_file(ten, "0123456789");
  const std::string ten_b64 = "MDEyMzQ1Njc4OQ==";
  const struct {
    Opt mime;
    Opt original;
    Opt transfer;
    Opt type;  // of the URL; none: no URL
  } cases[] = {
      {" IMAGE/JPG ", {}, {}, "image/jpeg"},
      {"image/png", "x.jpg", {}, "image/png"},
      {"image/webp", {}, {}, "image/webp"},
      {"application/pdf", {}, {}, "application/pdf"},
      {"image/heic", "x.jpg", {}, {}},
      {"image/HEIF", {}, {}, {}},
      {"video/quicktime", "x.png", {}, {}},
      {{}, "Photo.PNG", {}, "image/png"},
      {"  ", "dir.d/Photo.Jpeg", {}, "image/jpeg"},
      {{}, {}, "scan.pdf", "application/pdf"},
      {{}, "noextension", "scan.pdf", {}},
      {{}, ".png", {}, {}},
      {{}, "IMG.HEIC", {}, {}},
      {{}, "a.gif/", {}, {}},
      {{}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto url = preview_data_url_for_attachment(ten.string(), c.mime, c.original, c.transfer);
    if (c.type) {
      EXPECT_EQ(url, "data:" + *c.type + ";base64," + ten_b64)
          << c.mime.value_or("-") << " " << c.original.value_or("-");
    } else {
      EXPECT_EQ(url, std::nullopt) << c.mime.value_or("-") << " " << c.original.value_or("-");
    }
  }

  EXPECT_EQ(preview_data_url_for_attachment({}, "image/png", {}, {}), std::nullopt);
  EXPECT_EQ(preview_data_url_for_attachment((dir.path() / "missing.png").string(), "image/png", {}, {}), std::nullopt);
  EXPECT_EQ(preview_data_url_for_attachment(dir.path().string(), "image/png", {}, {}), std::nullopt);

  const fs::path at_cap = dir.path() / "at-cap";
  const fs::path over_cap = dir.path() / "over-cap";
  write_file(at_cap, std::string(kMaxPreviewBytes, 'a'));
  write_file(over_cap, std::string(kMaxPreviewBytes + 1, 'a'));
  auto url = preview_data_url_for_attachment(at_cap.string(), "image/gif", {}, {});
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->size(), std::string("data:image/gif;base64,").size() + kMaxPreviewBytes / 3 * 4 + 4);
  EXPECT_EQ(preview_data_url_for_attachment(over_cap.string(), "image/gif", {}, {}), std::nullopt);
}

class Review : public CommandsTest {
 protected:
  void SetUp() override {
    import_id = value_of("ingest_backup_to_store", {{"backupPath", plain_backup("ios16").string()}})["importId"];
  }

  store::Connection library() {
    auto opened = store::open_existing_library_encrypted(app_data / "library.sqlite3", key());
    EXPECT_TRUE(opened && *opened);
    return std::move(**opened);
  }

  std::string import_id;
};

using ReviewWithoutLibrary = CommandsTest;

TEST_F(ReviewWithoutLibrary, AnswersEmptyAndCreatesNothing) {
  EXPECT_EQ(value_of("list_review_chats", {{"importId", "x"}}), Json::array());
  EXPECT_EQ(value_of("list_review_messages", {{"importId", "x"}, {"chatId", 1}}), Json::array());
  EXPECT_EQ(value_of("count_review_messages", {{"importId", "x"}, {"chatId", 1}}), 0);
  EXPECT_EQ(value_of("list_review_attachments", {{"importId", "x"}, {"messageIds", {1, 2}}}), Json::array());
  EXPECT_FALSE(fs::exists(app_data / "library.sqlite3"));
}

// A deleted, an edited and an unsent message carry their times (milliseconds since 1970) under
// their names; the others carry null.
TEST_F(ReviewWithoutLibrary, MessageRowsCarryDeletionEditAndUnsendTimes) {
  const std::string id =
      value_of("ingest_backup_to_store", {{"backupPath", plain_backup("recent-changes").string()}})["importId"];
  Json chat_1;
  for (const Json& chat : value_of("list_review_chats", {{"importId", id}})) {
    if (chat["sourceChatId"] == 1) chat_1 = chat;
  }
  ASSERT_TRUE(chat_1.is_object());
  std::map<std::int64_t, Json> by_source;
  for (const Json& m : value_of("list_review_messages", {{"importId", id}, {"chatId", chat_1["chatId"]}})) {
    by_source[m["sourceMessageId"].get<std::int64_t>()] = m;
  }
  constexpr std::int64_t kBase = 1'700'000'000'000;
  const struct {
    std::int64_t message;
    Json deleted, edited, unsent;
  } cases[] = {
      {70, kBase + 8'000'000, nullptr, nullptr},
      {72, nullptr, kBase + 5'000'000, nullptr},
      {73, nullptr, nullptr, kBase + 5'100'000},
      {1, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(by_source.contains(c.message));
    const Json& row = by_source[c.message];
    EXPECT_EQ(row["deletedBestEffort"], !c.deleted.is_null());
    EXPECT_EQ(row["deletedAtMs"], c.deleted);
    EXPECT_EQ(row["editedAtMs"], c.edited);
    EXPECT_EQ(row["unsentAtMs"], c.unsent);
  }
}

TEST_F(Review, ChatsAndMessagesWithLimitsSearchAndCount) {
  Json chats = value_of("list_review_chats", {{"importId", import_id}});
  ASSERT_EQ(chats.size(), 4u);
  std::vector<std::string> keys;
  for (auto it = chats[0].begin(); it != chats[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"chatId", "sourceChatId", "title", "preview", "participantSummary",
                                      "rawParticipantSummary", "avatarDiskPath", "serviceName", "participantCount",
                                      "messageCount", "firstMessageAtMs", "lastMessageAtMs"}));
  EXPECT_EQ(value_of("list_review_chats", {{"importId", import_id}, {"limit", 0u}}), Json::array());
  EXPECT_EQ(value_of("list_review_chats", {{"importId", import_id}, {"limit", 2u}}).size(), 2u);
  EXPECT_EQ(value_of("list_review_chats", {{"importId", import_id}, {"search", nullptr}}), chats);
  EXPECT_EQ(value_of("list_review_chats", {{"importId", import_id}, {"search", "  "}}), chats);
  EXPECT_EQ(error_of("list_review_chats", {{"importId", import_id}, {"limit", -5}}),
            "invalid args `limit` for command `list_review_chats`: invalid value: integer `-5`, expected u64");

  // The chat with the most messages.
  Json busiest = chats[0];
  for (const Json& chat : chats) {
    if (chat["messageCount"] > busiest["messageCount"]) busiest = chat;
  }
  const Json chat_args = {{"importId", import_id}, {"chatId", busiest["chatId"]}};
  Json messages = value_of("list_review_messages", chat_args);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(value_of("count_review_messages", chat_args), messages.size());
  for (std::size_t i = 1; i < messages.size(); ++i) {
    EXPECT_GE(messages[i - 1]["timestampUtcMs"], messages[i]["timestampUtcMs"]) << "newest first";
  }
  for (const Json& message : messages) EXPECT_EQ(message["isHit"], false);
  keys.clear();
  for (auto it = messages[0].begin(); it != messages[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"messageId", "sourceMessageId", "senderLabel", "timestampUtcMs", "text",
                                            "fromMe", "hasAttachments", "deletedBestEffort", "isHit",
                                            "senderOutsideChat", "deletedAtMs", "editedAtMs", "unsentAtMs"}));
  for (const Json& message : messages) {
    // Nothing in the fixture was deleted, edited or unsent.
    EXPECT_EQ(message["deletedAtMs"], nullptr);
    EXPECT_EQ(message["editedAtMs"], nullptr);
    EXPECT_EQ(message["unsentAtMs"], nullptr);
  }

  Json limited = chat_args;
  limited["limit"] = 1u;
  EXPECT_EQ(value_of("list_review_messages", limited), Json::array({messages[0]}));
  // The next page goes on from the last message given: its time and id, together.
  Json after_first = limited;
  after_first["beforeTimestampUtcMs"] = messages[0]["timestampUtcMs"];
  after_first["beforeMessageId"] = messages[0]["messageId"];
  EXPECT_EQ(value_of("list_review_messages", after_first), Json::array({messages[1]}));
  after_first.erase("beforeMessageId");
  EXPECT_EQ(error_of("list_review_messages", after_first), "beforeTimestampUtcMs and beforeMessageId go together");

  // A search for a word of one message finds that message, marked as a hit.
  std::string word;
  for (const Json& message : messages) {
    const std::string text = message["text"];
    if (text.size() >= 4 && text.find(' ') != std::string::npos) {
      word = text.substr(0, text.find(' '));
      break;
    }
  }
  ASSERT_FALSE(word.empty());
  Json searched = chat_args;
  searched["search"] = "  " + word + " ";
  Json hits = value_of("list_review_messages", searched);
  ASSERT_FALSE(hits.empty());
  for (const Json& hit : hits) EXPECT_EQ(hit["isHit"], true);
  EXPECT_EQ(value_of("count_review_messages", searched), hits.size());

  // The time window is half-open: [from, to).
  Json window = chat_args;
  window["dateFromUtcMs"] = messages.back()["timestampUtcMs"];
  window["dateToUtcMs"] = messages[0]["timestampUtcMs"];
  for (const Json& message : value_of("list_review_messages", window)) {
    EXPECT_LT(message["timestampUtcMs"], messages[0]["timestampUtcMs"]);
  }
}

TEST_F(Review, AttachmentsCarryAnInlinePreviewWhereOneCanBeShown) {
  const fs::path media = app_data / "retained-media" / import_id;
  write_file(media / "small.jpg", "0123456789");
  write_file(media / "IMG_1.HEIC", "heic bytes");
  write_file(media / "IMG_2.HEIC", "heic bytes");
  write_file(media / "previews" / "IMG_2.jpg", "jpeg of 2");
  auto connection = library();
  auto message = connection.prepare("SELECT id FROM messages WHERE import_id = ?1 ORDER BY id LIMIT 2").value();
  message.bind(1, import_id);
  ASSERT_TRUE(message.step().value());
  const std::int64_t first_message = message.column_int64(0);
  ASSERT_TRUE(message.step().value());
  const std::int64_t second_message = message.column_int64(0);

  // id, message, original name, MIME type, retained file, preview file, preview type
  const struct {
    int id;
    std::int64_t message;
    Opt original;
    Opt mime;
    Opt resolved;
    Opt preview;
    Opt preview_mime;
  } rows[] = {
      {901, second_message, "small.jpg", "image/jpeg", (media / "small.jpg").string(), {}, {}},
      {902, first_message, "IMG_1.HEIC", "image/heic", (media / "IMG_1.HEIC").string(), {}, {}},
      {903, first_message, "IMG_2.HEIC", "image/heic", (media / "IMG_2.HEIC").string(),
       (media / "previews" / "IMG_2.jpg").string(), "image/jpeg"},
      {904, first_message, "gone.png", "image/png", (media / "gone.png").string(), {}, {}},
  };
  for (const auto& row : rows) {
    auto insert = connection
                      .prepare(
                          "INSERT INTO attachments (id, import_id, original_filename, mime_type, resolved_disk_path, "
                          "preview_disk_path, preview_mime_type, total_bytes, created_at_ms) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 10, 0)")
                      .value();
    insert.bind(1, row.id).bind(2, import_id).bind(3, row.original).bind(4, row.mime).bind(5, row.resolved);
    insert.bind(6, row.preview).bind(7, row.preview_mime);
    ASSERT_TRUE(insert.run().has_value());
    auto link =
        connection.prepare("INSERT INTO message_attachments (message_id, attachment_id) VALUES (?1, ?2)").value();
    link.bind(1, row.message).bind(2, row.id);
    ASSERT_TRUE(link.run().has_value());
  }

  Json attachments =
      value_of("list_review_attachments", {{"importId", import_id}, {"messageIds", {second_message, first_message}}});
  ASSERT_EQ(attachments.size(), 4u);
  std::vector<std::string> keys;
  for (auto it = attachments[0].begin(); it != attachments[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attachmentId", "messageId", "originalFilename", "mimeType", "transferName",
                                            "resolvedDiskPath", "previewDiskPath", "previewMimeType", "extractedText",
                                            "totalBytes", "previewDataUrl"}));
  // By message, then attachment id.
  EXPECT_EQ(attachments[0]["attachmentId"], 902);
  EXPECT_EQ(attachments[0]["previewDataUrl"], nullptr) << "a HEIC photo without a preview image";
  EXPECT_EQ(attachments[1]["attachmentId"], 903);
  EXPECT_EQ(attachments[1]["previewDataUrl"], "data:image/jpeg;base64," + base64_encode("jpeg of 2"));
  EXPECT_EQ(attachments[2]["attachmentId"], 904);
  EXPECT_EQ(attachments[2]["previewDataUrl"], nullptr) << "the retained file is gone";
  EXPECT_EQ(attachments[3]["attachmentId"], 901);
  EXPECT_EQ(attachments[3]["previewDataUrl"], "data:image/jpeg;base64,MDEyMzQ1Njc4OQ==");

  EXPECT_EQ(value_of("list_review_attachments", {{"importId", import_id}, {"messageIds", Json::array()}}),
            Json::array());
}

}  // namespace
}  // namespace corvane::commands
