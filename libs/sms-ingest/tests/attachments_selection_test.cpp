// Choosing the attachments: the candidate query, the retention rule, names, destinations, times,
// whether the backup holds a file, and the links of link-preview payloads.
#include "corvane/sms_ingest/attachment_plans.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "corvane/backup_probe/manifest_lookup.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using Text = std::optional<std::string_view>;

// Each row is asked three times on one request: media retained, video allowed as well, then
// retention off. The steps build on each other, so their order matters; the last must refuse even
// rows that both earlier ones accept.
TEST(AttachmentRetentionRule, KeepsImagesAndPdfsAndVideoOnlyWhenAsked) {
  struct Case {
    Text mime, display, transfer, relative;
    bool without_video, with_video;
  };
  // The extension comes from the first name present, in the order display, transfer, relative. A
  // present name blocks the later ones even if it has no extension, so "dir.jpg/.." is refused
  // despite the transfer name "t.jpg". The type application/octet-stream settles nothing, so
  // IMG.HEIF is kept by its extension. The video switch also governs audio, as voice.caf shows.
  const Case cases[] = {
      {"image/jpeg", "a.jpg", {}, {}, true, true},
      {" IMAGE/JPEG\u00a0", {}, {}, {}, true, true},  // trimmed (also of Unicode blanks), ASCII-lowercased
      {"application/pdf", "doc", {}, {}, true, true},
      {"video/quicktime", "clip.MOV", {}, {}, false, true},
      {"audio/x-caf", "voice.caf", {}, {}, false, true},
      {"application/mp4", "noext", {}, {}, false, true},
      {{}, "clip.MOV", {}, {}, false, true},  // by extension, case-insensitively
      {"application/octet-stream", "IMG.HEIF", {}, {}, true, true},
      {"text/plain", "notes.txt", {}, {}, false, false},
      {"application/x-unknown", "no-extension", {}, {}, false, false},
      {{}, "name.", {}, {}, false, false},                 // an empty extension is none
      {{}, ".jpg", {}, {}, false, false},                  // a leading full stop alone is no extension
      {{}, {}, "photo.png", "dir/other.txt", true, true},  // display name absent: the transfer name decides
      {{}, {}, {}, "Library/SMS/x.gif", true, true},       // then the path
      {{}, "dir.jpg/..", "t.jpg", {}, false, false},       // a name ending in ".." has no extension
      // A payload is never kept, not even with an image type.
      {"image/png", "ABC.pluginPayloadAttachment", {}, {}, false, false},
      {{}, "x.PLUGINPAYLOADATTACHMENT", {}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {} / {}", c.mime.value_or("-"), c.display.value_or("-"),
                             c.transfer.value_or("-"), c.relative.value_or("-")));
    // A fresh request for each row, because the first check relies on include_video_attachments
    // starting out false and the previous row left it true.
    IngestRequest request;
    request.retain_media = true;
    EXPECT_EQ(should_retain_attachment(request, c.mime, c.display, c.transfer, c.relative), c.without_video);
    request.include_video_attachments = true;
    EXPECT_EQ(should_retain_attachment(request, c.mime, c.display, c.transfer, c.relative), c.with_video);
    request.retain_media = false;
    EXPECT_FALSE(should_retain_attachment(request, c.mime, c.display, c.transfer, c.relative));
  }
}

TEST(AttachmentNames, DisplayNameDestinationAndTime) {
  struct NameCase {
    Text filename, transfer;
    std::optional<std::string> display;
  };
  for (const auto& c : {
           // The last component counts, after stepping over a trailing slash or ".": dir/name/.
           // gives "name". A final ".." or a bare "/" gives no name, so the transfer name takes
           // over. The byte FF cannot occur in UTF-8 and becomes U+FFFD, written EF BF BD.
           NameCase{"~/Library/SMS/Attachments/ab/IMG_1.jpg", "other.jpg", "IMG_1.jpg"},
           NameCase{"dir/name/", {}, "name"},
           NameCase{"dir/name/.", {}, "name"},
           NameCase{"dir/..", "fallback.png", "fallback.png"},
           NameCase{"/", "fallback.png", "fallback.png"},
           NameCase{"", {}, std::nullopt},
           NameCase{"bad\xff.jpg", {}, "bad\xEF\xBF\xBD.jpg"},
       }) {
    EXPECT_EQ(attachment_display_name(c.filename, c.transfer), c.display) << c.filename.value_or("-");
  }

  const fs::path media = "/data/retained-media/import-1";
  struct DestinationCase {
    std::string_view relative;
    Text transfer, display;
    fs::path expected;
  };
  for (const auto& c : {
           // Empty components, ".", ".." and a leading "~" are dropped, not resolved:
           // a/./b/../c.jpg becomes a/b/c.jpg, not a/c.jpg. If nothing is left, the last component
           // of the transfer name is used, or the display name when there is no transfer name. A
           // transfer name of ".." does not pass on to the display name; the rowid then forms the
           // name, attachment-42.
           DestinationCase{
               "Library/SMS/Attachments/ab/IMG_1.jpg", "t.jpg", {}, media / "Library/SMS/Attachments/ab/IMG_1.jpg"},
           DestinationCase{"../../x.jpg", {}, {}, media / "x.jpg"},
           DestinationCase{"a/./b/../c.jpg", {}, {}, media / "a/b/c.jpg"},
           DestinationCase{"~/../..//x/./y.png", {}, {}, media / "x/y.png"},
           DestinationCase{"../..", "sent/photo.jpg", "display.jpg", media / "photo.jpg"},
           DestinationCase{"/./", {}, "display.jpg", media / "display.jpg"},
           DestinationCase{"..", "..", "display.jpg", media / "attachment-42"},
           DestinationCase{"..", "", {}, media / "attachment-42"},
           DestinationCase{"..", {}, {}, media / "attachment-42"},
       }) {
    const fs::path destination = attachment_destination_path(media, c.relative, 42, c.transfer, c.display);
    EXPECT_EQ(destination, c.expected) << c.relative;
    // Whatever the expected value, the result must lie below the media folder. lexically_normal
    // works on the text alone, so no file need exist, and the added slash keeps a sibling such as
    // import-12 from passing as import-1.
    EXPECT_TRUE(destination.lexically_normal().string().starts_with(media.string() + "/")) << destination;
  }

  struct TimeCase {
    std::optional<std::int64_t> created;
    std::int64_t ms;
  };
  // Magnitudes below 10^12 count as seconds, the rest as nanoseconds. 700'000'000 s is
  // 700'000'000'000 ms, and adding 978'307'200'000 gives 1'678'307'200'000. Nanoseconds are first
  // cut to whole seconds: -1'000'000'000'999 becomes -1000 s, where rounding down would give -1001
  // s. A null date returns the second argument.
  for (const auto& c : {TimeCase{700'000'000, 1'678'307'200'000}, TimeCase{700'000'000'000'000'000, 1'678'307'200'000},
                        TimeCase{999'999'999'999, 999'999'999'999'000 + 978'307'200'000},
                        TimeCase{1'000'000'000'000, 1'000'000 + 978'307'200'000},
                        TimeCase{-1'500'000'000'000, -1'500'000 + 978'307'200'000},
                        TimeCase{-1'000'000'000'999, -1'000'000 + 978'307'200'000},  // toward zero
                        TimeCase{std::numeric_limits<std::int64_t>::min(), -9'223'372'036'000 + 978'307'200'000},
                        TimeCase{std::nullopt, 5}}) {
    EXPECT_EQ(attachment_created_at_ms(c.created, 5), c.ms) << c.created.value_or(-1);
  }
}

TEST(PayloadLinks, EachMeaningfulLinkOnceWithoutTrailingPunctuation) {
  const std::string payload =
      "<s>https://example.com/article</s> again https://example.com/article\n"
      "\"see https://example.com/page.\" (http://example.org/a_(b)), 'https://x.example/q?a=1&b=2';\n"
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" HTTPS://NS.ADOBE.COM/xap/1.0/ "
      "https://example.com/\xff\xfe tail http://www.iec.ch http://IMAGEMAGICK.org/x https://example.net\\path";
  EXPECT_EQ(
      extract_urls_from_text(payload),
      (std::vector<std::string>{"https://example.com/article", "https://example.com/page", "http://example.org/a_(b",
                                "https://x.example/q?a=1&b=2", "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
                                "https://example.com/\xEF\xBF\xBD\xEF\xBF\xBD", "http://www.iec.ch",
                                "http://IMAGEMAGICK.org/x", "https://example.net"}));
  // Extraction still returns namespace addresses such as the w3.org one; this check refuses them.
  // The path can matter: creativecommons.org is refused for /ns# but accepted for a licence page.
  // A link holding U+FFFD is refused, as some of its bytes could not be decoded.
  for (const auto& [url, meaningful] : std::vector<std::pair<std::string, bool>>{
           {"https://example.com/article", true},
           {"http://www.w3.org/1999/02/22-rdf-syntax-ns#", false},
           {"HTTPS://NS.ADOBE.COM/xap/1.0/", false},
           {"http://purl.org/dc/elements/1.1/", false},
           {"http://www.iec.ch", false},
           {"http://IMAGEMAGICK.org/x", false},
           {"https://www.imagemagick.org", false},
           {"http://creativecommons.org/ns#", false},
           {"https://creativecommons.org/licenses/by/4.0/", true},
           {"https://example.com/\xEF\xBF\xBD", false},
           {"", false},
       }) {
    EXPECT_EQ(is_meaningful_extracted_url(url), meaningful) << url;
  }
  auto dir = testing::make_temp_dir();
  auto unreadable = extract_urls_from_attachment_path(dir / "missing.pluginPayloadAttachment");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().display().starts_with("filesystem error: ")) << unreadable.error().display();
}

TEST(AttachmentCandidates, OnlyLinkedRowsOnceEachWithMissingColumnsAsNull) {
  auto dir = testing::make_temp_dir();
  // Attachment 3 is inserted before 1 and joined to two messages, while 2 is joined to none. The
  // expected list is 1, then 3: in rowid order, with no duplicate from the second join row.
  auto full = testing::make_database(
      dir / "full.db",
      "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, guid TEXT, filename TEXT, transfer_name TEXT, "
      "mime_type TEXT, total_bytes INTEGER, created_date INTEGER);"
      "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);"
      "INSERT INTO attachment VALUES (3, 'g3', '~/a.jpg', 'a.jpg', 'image/jpeg', 10, 700000000);"
      "INSERT INTO attachment VALUES (1, 'g1', NULL, NULL, NULL, NULL, NULL);"
      "INSERT INTO attachment VALUES (2, 'g2', 'unlinked', NULL, NULL, NULL, NULL);"
      "INSERT INTO message_attachment_join VALUES (5, 3), (6, 3), (7, 1);");
  auto candidates = read_attachment_candidates(full);
  ASSERT_TRUE(candidates.has_value()) << candidates.error().display();
  // The result has two layers: the outer one reports a failed read, the inner one is empty when
  // there is no join table. Both are asserted before the list is dereferenced.
  ASSERT_TRUE(candidates->has_value());
  ASSERT_EQ((*candidates)->size(), 2u);
  const auto& first = (**candidates)[0];
  const auto& second = (**candidates)[1];
  EXPECT_EQ(first.rowid, 1);
  EXPECT_EQ(first.guid, "g1");
  EXPECT_FALSE(first.filename || first.mime_type || first.total_bytes || first.created_date);
  EXPECT_EQ(second.rowid, 3);
  EXPECT_EQ(second.filename, "~/a.jpg");
  EXPECT_EQ(second.transfer_name, "a.jpg");
  EXPECT_EQ(second.mime_type, "image/jpeg");
  EXPECT_EQ(second.total_bytes, 10);
  EXPECT_EQ(second.created_date, 700000000);

  auto sparse = testing::make_database(
      dir / "sparse.db",
      "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, filename TEXT);"
      "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);"
      "INSERT INTO attachment VALUES (1, '~/b.png'); INSERT INTO message_attachment_join VALUES (1, 1);");
  candidates = read_attachment_candidates(sparse);
  ASSERT_TRUE(candidates.has_value() && candidates->has_value());
  EXPECT_EQ((**candidates)[0].filename, "~/b.png");
  EXPECT_FALSE((**candidates)[0].guid || (**candidates)[0].total_bytes || (**candidates)[0].created_date);

  auto no_join = testing::make_database(dir / "nojoin.db", "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY);");
  candidates = read_attachment_candidates(no_join);
  ASSERT_TRUE(candidates.has_value());
  EXPECT_FALSE(candidates->has_value());

  // SQLite keeps text that is no number unchanged in an INTEGER column, so total_bytes really
  // holds 'lots'. Reading it must end in an error and not pass as null or 0.
  auto damaged = testing::make_database(
      dir / "damaged.db",
      "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, total_bytes INTEGER);"
      "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);"
      "INSERT INTO attachment VALUES (1, 'lots'); INSERT INTO message_attachment_join VALUES (1, 1);");
  candidates = read_attachment_candidates(damaged);
  ASSERT_FALSE(candidates.has_value());
  EXPECT_EQ(candidates.error().kind, IngestError::Kind::Sqlite);
}

// The batched look-up holds a file exactly when the single look-up of the copies resolves it: the
// row it prefers (HomeDomain, else the smallest domain) decides, files only, never a link.
TEST(BackupHeldFiles, HoldsWhatTheSingleLookUpResolves) {
  auto dir = testing::make_temp_dir();
  const fs::path backup = dir / "backup";
  fs::create_directories(backup);
  struct Row {
    const char* relative;
    const char* domain;
    int flags;
    const char* on_disk;  // "file", "link" or nothing
  };
  // Flags 1 marks a file and 2 a folder; a/folder has a file on disk all the same, so its flags
  // must rule it out. Where a path has two rows, one has its file and the other does not, which
  // reveals the row that decided.
  const Row table[] = {
      {"a/held.jpg", "MediaDomain", 1, "file"},
      {"a/gone.jpg", "MediaDomain", 1, nullptr},
      {"a/folder", "MediaDomain", 2, "file"},
      {"a/home-gone.jpg", "HomeDomain", 1, nullptr},  // preferred, so the present twin does not count
      {"a/home-gone.jpg", "AppDomain", 1, "file"},
      {"a/home-there.jpg", "HomeDomain", 1, "file"},
      {"a/home-there.jpg", "AppDomain", 1, nullptr},
      {"a/smallest-gone.jpg", "ADomain", 1, nullptr},  // the smallest domain decides
      {"a/smallest-gone.jpg", "ZDomain", 1, "file"},
      {"a/link.jpg", "MediaDomain", 1, "link"},
  };
  // Joined to the backup folder as a path, this fileID would lead out of it, so a/bad-id.jpg must
  // not count as held. The loop below makes well-formed IDs instead.
  std::string sql =
      "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
      "INSERT INTO Files VALUES ('../../outside', 'MediaDomain', 'a/bad-id.jpg', 1, NULL);";
  int n = 0;
  for (const Row& row : table) {
    // The counter keeps the IDs unique, as the primary key demands. A file lies in a folder named
    // by the first two digits of its ID, here 00 for each row.
    const std::string id = fmt::format("{:040x}", ++n);
    sql +=
        fmt::format("INSERT INTO Files VALUES ('{}', '{}', '{}', {}, NULL);", id, row.domain, row.relative, row.flags);
    if (!row.on_disk) continue;
    const fs::path path = backup / id.substr(0, 2) / id;
    fs::create_directories(path.parent_path());
    // Compared as string_view, because == on two char pointers would compare addresses. The link's
    // target exists, so a refusal is due to the link itself and not to a missing file.
    if (std::string_view(row.on_disk) == "link") {
      testing::write_bytes(dir / "elsewhere.jpg", "x");
      fs::create_symlink(dir / "elsewhere.jpg", path);
    } else {
      testing::write_bytes(path, "x");
    }
  }
  auto manifest = testing::make_database(dir / "Manifest.db", sql);

  const std::pair<std::string, bool> cases[] = {
      {"a/held.jpg", true},  {"~/a/held.jpg", true},     {"a/gone.jpg", false},      {"a/unlisted.jpg", false},
      {"a/folder", false},   {"a/home-gone.jpg", false}, {"a/home-there.jpg", true}, {"a/smallest-gone.jpg", false},
      {"a/link.jpg", false}, {"a/bad-id.jpg", false},
  };
  std::vector<std::string> asked;
  for (const auto& [relative, held] : cases) asked.push_back(relative);
  ::testing::internal::CaptureStderr();
  auto held = backup_held_files(manifest, backup, asked);
  ASSERT_TRUE(held.has_value()) << held.error().display();
  for (const auto& [relative, expected] : cases) {
    SCOPED_TRACE(relative);
    // The set holds normalized paths, so the path asked for must be normalized too, or
    // ~/a/held.jpg would not be found.
    EXPECT_EQ(held->contains(backup_probe::normalize_backup_relative_path(relative)), expected);
    const auto single = backup_probe::resolve_backup_file_with_connection(manifest, backup, dir / "Manifest.db",
                                                                          relative, "HomeDomain");
    EXPECT_EQ(single.has_value(), expected);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held->size(), 2u);  // normalized paths, each once

  // Without a Files table, asking for even one path is an error. The empty request has to return
  // before it queries that table, or it would fail the same way.
  auto no_files = testing::make_database(dir / "Other.db", "CREATE TABLE Unrelated (x);");
  EXPECT_FALSE(backup_held_files(no_files, backup, asked).has_value());
  EXPECT_TRUE(backup_held_files(no_files, backup, {}).value().empty());  // nothing asked, nothing read
}

}  // namespace
}  // namespace corvane::sms_ingest
