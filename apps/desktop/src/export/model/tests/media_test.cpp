/*
 * Tests for the code that gets attachments ready for an export: it derives names and links, copies
 * files with their hashes, and turns attachment records into entries grouped by message. The first
 * tests call the text and copy functions directly. The rest share a fixture that keeps retained
 * files beside an export folder, builds records pointing at them, and compares the returned
 * entries, counts and artifacts with the files on disk. Their expected media names follow from the
 * sanitizing rules fixed by the first tests.
 */
#include "corvane/export_model/media.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/hash.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/files.hpp"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using test_support::folder_entries;
using test_support::read_file;
using test_support::write_file;
using store::ExportAttachmentRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A run of bytes that are not kept becomes one hyphen, runs of hyphens shrink to one, and hyphens
// at either end go. In the first row the two bytes of the Polish letter give one hyphen, and the
// one for ")" stays because ".HEIC" follows it.
TEST(MediaNames, SanitizeFilenameComponent) {
  struct Case {
    std::string in, out;
  };
  // The first literal is split after \x99 because a hex escape takes in the hex digits that
  // follow, and the c of "cie" is one. In the last row 94 letters, the hyphen and a single b fill
  // the 96 bytes exactly.
  const Case cases[] = {
      {"Zdj\xC4\x99"
       "cie 1 (kopia).HEIC",
       "Zdj-cie-1-kopia-.HEIC"},
      {"IMG_0001.heic", "IMG_0001.heic"},
      {"???", "attachment"},
      {"\xC4\x85\xC4\x99\xC5\x82", "attachment"},  // only non-ASCII letters
      {"", "attachment"},
      {"--a--b--", "a-b"},
      {"  spaced  out  ", "spaced-out"},
      {"image/jpeg", "image-jpeg"},
      {"\xF0\x9F\x98\x80x\xF0\x9F\x98\x80", "x"},
      {std::string(100, 'a'), std::string(96, 'a')},
      // The cut at 96 bytes lands right after a hyphen, which goes too.
      {std::string(95, 'a') + " " + std::string(10, 'b'), std::string(95, 'a')},
      {std::string(94, 'a') + " " + std::string(10, 'b'), std::string(94, 'a') + "-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename_component(c.in), c.out) << c.in;
}

// Absent and empty are different answers: "name." has an empty extension, while ".profile" and
// "folder.d/file" have none. The last path component decides, and a trailing slash is ignored. In
// "..x" the last dot does not open the name, so x counts.
TEST(MediaNames, FileExtension) {
  struct Case {
    std::optional<std::string> in, out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"IMG_1.HEIC", "heic"},
      {"archive.tar.GZ", "gz"},
      {".profile", std::nullopt},
      {"..", std::nullopt},
      {"name.", ""},
      {"folder.d/file", std::nullopt},
      {"folder/photo.JPG", "jpg"},
      {"photo.jpg/", "jpg"},
      {"..x", "x"},
      {"Link.pluginPayloadAttachment", "pluginpayloadattachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.in), c.out) << c.in.value_or("<none>");
}

// A path outside the base comes back whole, without ".." steps. What is left inside it is not
// normalized, so "./a/../b" stays. A byte that is not UTF-8 turns into U+FFFD, which keeps the
// text valid but no longer names the same file.
TEST(MediaNames, RelativePathString) {
  struct Case {
    fs::path base, path;
    std::string out;
  };
  const Case cases[] = {
      {"/exports/export-1", "/exports/export-1/media/000001-a.jpg", "media/000001-a.jpg"},
      {"/exports/export-1/", "/exports/export-1/report.json", "report.json"},
      {"/exports", "/exports/export-1.zip", "export-1.zip"},
      {"/exports/export-1", "/elsewhere/x.jpg", "/elsewhere/x.jpg"},
      {"/exports/export-1", "/exports/export-10/x", "/exports/export-10/x"},  // components, not text
      {"/e", "/e/./a/../b", "./a/../b"},
      {"/e", "/e/bad\xFFname", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_path_string(c.base, c.path), c.out) << c.path;
}

TEST(MediaNames, PreviewLinkUrls) {
  struct Case {
    std::string text;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"", {}},
      {"no links here", {}},
      {"see https://a.example/x, and http://b.example", {"https://a.example/x,", "http://b.example"}},
      {"https://same.example https://same.example", {"https://same.example", "https://same.example"}},
      {"HTTPS://upper.example Http://x.example", {}},
      {"https://bad\xEF\xBF\xBDlink.example https://ok.example", {"https://ok.example"}},
      {"https://bad\xFFlink.example", {}},  // an ill-formed byte counts as U+FFFD
      {"a\xC2\xA0https://nbsp.example\xE3\x80\x80https://ideographic.example\xE2\x80\xA8https://ls.example",
       {"https://nbsp.example", "https://ideographic.example", "https://ls.example"}},
      {"HTTP://WWW.W3.ORG/1999/02/22-RDF-SYNTAX-NS# http://purl.org/dc/elements/1.1/ "
       "https://ns.adobe.com/xap/1.0/ http://www.iec.ch http://creativecommons.org/ns# "
       "http://www.imagemagick.org https://imagemagick.org/x https://keep.example",
       {"https://keep.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_link_urls(c.text), c.links) << c.text;
}

TEST(MediaCopy, CopiesLargeFilesWithTheirHashAndCreatesFolders) {
  auto dir = TempDir::create().value();
  std::string content;
  // Counting upwards makes the stretches of the text differ, so a chunk lost, repeated or written
  // out of order would change both the content and the hash.
  for (int i = 0; content.size() < 2'600'000; ++i) content += std::to_string(i) + ",";  // more than two chunks
  write_file(dir / "source.bin", content);
  auto copied = copy_file_with_sha256(dir / "source.bin", dir / "deep" / "er" / "copy.bin");
  ASSERT_TRUE(copied) << copied.error().error.display();
  EXPECT_EQ(copied->total_bytes, content.size());
  EXPECT_EQ(copied->sha256, sha256_hex(content));
  EXPECT_EQ(read_file(dir / "deep" / "er" / "copy.bin"), content);

  auto hashed = hash_existing_artifact("json_document", dir.path(), dir / "deep" / "er" / "copy.bin");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, (ArtifactFile{"json_document", dir / "deep" / "er" / "copy.bin", "deep/er/copy.bin",
                                   content.size(), sha256_hex(content)}));
}

// The `writing` flag tells which side failed: false for the source, true for the destination. With
// it a caller can treat an unreadable source as one unavailable attachment but a failed write as a
// failed export, which the fixture tests below expect.
TEST(MediaCopy, FailuresAreFilesystemErrorsAndLeaveNoPartialCopy) {
  auto dir = TempDir::create().value();
  fs::create_directories(dir / "a-folder");
  auto from_folder = copy_file_with_sha256(dir / "a-folder", dir / "copy.bin");  // reading a folder fails
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error().error.display(), "filesystem error: Is a directory");
  EXPECT_FALSE(from_folder.error().writing);

  auto missing = copy_file_with_sha256(dir / "missing", dir / "copy.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.display(), "filesystem error: No such file or directory");
  EXPECT_FALSE(missing.error().writing);

  // The destination's folder cannot be made: its parent is a file.
  write_file(dir / "source.bin", "bytes");
  // A regular file where a folder is needed stops any user, while taking away write permission
  // would not stop root.
  write_file(dir / "plain-file", "x");
  auto unwritable = copy_file_with_sha256(dir / "source.bin", dir / "plain-file" / "copy.bin");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().writing);
  EXPECT_EQ(unwritable.error().error.display(), "filesystem error: Not a directory");
  // This listing follows the three failed copies and so covers them together: neither "copy.bin"
  // nor a temporary name may stand beside the test's own entries.
  EXPECT_THAT(folder_entries(dir.path()), ElementsAre("a-folder", "plain-file", "source.bin"));

  auto unhashed = hash_existing_artifact("manifest", dir.path(), dir / "missing");
  ASSERT_FALSE(unhashed);
  EXPECT_EQ(unhashed.error().kind, ExportError::Kind::Filesystem);
}

// Gives each test a fresh folder with the export in "export-1" and the retained files beside it.
// Cases looped within one test share that folder, so those that copy media need ids of their own.
class PrepareAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir::create().value();
    export_dir_ = dir_ / "export-1";
    media_dir_ = export_dir_ / "media";
    fs::create_directories(media_dir_);
  }

  // A retained file (and preview) on disk with the given content.
  std::string retained(const std::string& name, const std::string& content) {
    write_file(dir_ / "retained" / name, content);
    return (dir_ / "retained" / name).string();
  }

  // Fields not set here keep their initial values. This matters for the retention: left untouched,
  // a file gone from disk counts as missing from the backup, as the "both gone" case expects.
  static ExportAttachmentRecord record(std::int64_t id, std::int64_t message_id) {
    ExportAttachmentRecord r;
    r.id = id;
    r.message_id = message_id;
    return r;
  }

  // A failure is reported here and answered with an empty result, so the caller's at() throws
  // instead of reading a value that is not there. ASSERT cannot be used because it returns without
  // a value. The error text is evaluated only when the check fails.
  PreparedRenderAttachments prepare(const std::vector<ExportAttachmentRecord>& records, bool include_media = true) {
    auto prepared = prepare_render_attachments(export_dir_, include_media, records, media_dir_);
    EXPECT_TRUE(prepared) << prepared.error().display();
    return prepared ? std::move(*prepared) : PreparedRenderAttachments{};
  }

  TempDir dir_;
  fs::path export_dir_;
  fs::path media_dir_;
};

// The shown name is the trimmed original name, or if that is blank or absent the transfer name,
// then the MIME type, then "attachment-" and the id. The media name is the id padded to six digits
// and the sanitized shown name; 1234567 is longer and stays whole.
TEST_F(PrepareAttachments, DisplayNamesAndMediaFileNames) {
  struct Case {
    std::int64_t id;
    std::optional<std::string> original, transfer, mime;
    std::string filename, media_name, preview_name;
  };
  // The preview name takes the last path component without its extension before sanitizing. So
  // "image/jpeg" gives 000007-image-jpeg for the file but 000007-jpeg.preview.jpg for the preview.
  // ".hidden" has no extension to lose.
  const Case cases[] = {
      {7, std::nullopt, std::nullopt, "image/jpeg", "image/jpeg", "000007-image-jpeg", "000007-jpeg.preview.jpg"},
      {12, std::nullopt, std::nullopt, std::nullopt, "attachment-12", "000012-attachment-12",
       "000012-attachment-12.preview.jpg"},
      {42, " IMG 0001.HEIC ", "other.jpg", "image/heic", "IMG 0001.HEIC", "000042-IMG-0001.HEIC",
       "000042-IMG-0001.preview.jpg"},
      {43, "  ", "transfer.png", "image/png", "transfer.png", "000043-transfer.png", "000043-transfer.preview.jpg"},
      {1234567, "a.gif", std::nullopt, std::nullopt, "a.gif", "1234567-a.gif", "1234567-a.preview.jpg"},
      {8, ".hidden", std::nullopt, std::nullopt, ".hidden", "000008-.hidden", "000008-.hidden.preview.jpg"},
  };
  for (const auto& c : cases) {
    auto r = record(c.id, 1);
    r.original_filename = c.original;
    r.transfer_name = c.transfer;
    r.mime_type = c.mime;
    // The retained files are named after the id alone, so the expected names cannot come from the
    // disk path. Their contents differ to show which one went where.
    r.resolved_disk_path = retained("file-" + std::to_string(c.id), "file");
    r.preview_disk_path = retained("preview-" + std::to_string(c.id), "preview");
    const auto result = prepare({r});
    ASSERT_EQ(result.by_message_id.at(1).size(), 1u);
    const auto& shown = result.by_message_id.at(1)[0];
    EXPECT_EQ(shown.filename, c.filename);
    EXPECT_EQ(shown.relative_path, "media/" + c.media_name);
    EXPECT_EQ(shown.preview_path, "media/" + c.preview_name);
    EXPECT_EQ(read_file(media_dir_ / c.media_name), "file");
    EXPECT_EQ(read_file(media_dir_ / c.preview_name), "preview");
  }
}

// The MIME type or the extension is enough for a kind, letter case aside, so picture.heic sent as
// video/quicktime is both image and video. An original name that is present but empty still hides
// the transfer name's extension, although the shown name passes over a blank original.
TEST_F(PrepareAttachments, KindTestsUseTheMimeTypeOrTheExtension) {
  struct Case {
    std::optional<std::string> original, transfer, mime;
    bool image, pdf, video, audio;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "IMAGE/PNG", true, false, false, false},
      {"scan.PDF", std::nullopt, std::nullopt, false, true, false, false},
      {std::nullopt, "clip.mov", std::nullopt, false, false, true, false},
      {"voice.caf", std::nullopt, "audio/x-caf", false, false, false, true},
      {"picture.heic", std::nullopt, "video/quicktime", true, false, true, false},  // each test on its own
      {"", "hidden-by-blank-original.jpg", std::nullopt, false, false, false, false},
      {"weird.bin", std::nullopt, " image/png", false, false, false, false},  // not trimmed
  };
  for (const auto& c : cases) {
    auto r = record(1, 1);
    r.original_filename = c.original;
    r.transfer_name = c.transfer;
    r.mime_type = c.mime;
    const auto result = prepare({r}, false);
    const auto& shown = result.by_message_id.at(1).at(0);
    EXPECT_EQ(shown.is_image, c.image) << shown.filename;
    EXPECT_EQ(shown.is_pdf, c.pdf) << shown.filename;
    EXPECT_EQ(shown.is_video, c.video) << shown.filename;
    EXPECT_EQ(shown.is_audio, c.audio) << shown.filename;
  }
}

// The count is of attachments, not of files: two artifacts, one copied. The file comes before its
// preview in the list, and both texts are 10 bytes long, the size expected in each artifact.
TEST_F(PrepareAttachments, HeicWithPreviewCopiesBothAndCountsOnce) {
  auto r = record(42, 5);
  r.original_filename = "IMG 0001.HEIC";
  r.resolved_disk_path = retained("1.heic", "heic bytes");
  r.preview_disk_path = retained("1.jpg", "jpeg bytes");
  const auto result = prepare({r});
  const auto& shown = result.by_message_id.at(5).at(0);
  EXPECT_EQ(shown.relative_path, "media/000042-IMG-0001.HEIC");
  EXPECT_EQ(shown.preview_path, "media/000042-IMG-0001.preview.jpg");
  EXPECT_TRUE(shown.copied_to_export);
  EXPECT_FALSE(shown.missing_from_backup);
  EXPECT_EQ(result.copied_count, 1u);
  EXPECT_EQ(result.missing_count, 0u);
  EXPECT_THAT(result.media_artifacts,
              ElementsAre(ArtifactFile{"media", media_dir_ / "000042-IMG-0001.HEIC", "media/000042-IMG-0001.HEIC", 10,
                                       sha256_hex("heic bytes")},
                          ArtifactFile{"media", media_dir_ / "000042-IMG-0001.preview.jpg",
                                       "media/000042-IMG-0001.preview.jpg", 10, sha256_hex("jpeg bytes")}));
}

// Only an image may be a preview: a copied video or PDF is no picture of itself.
TEST_F(PrepareAttachments, WithoutPreviewOnlyNonHeicImagesShowThemselves) {
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    bool shows_itself;
  };
  const Case cases[] = {
      {"a.heif", std::nullopt, false}, {"b.png", std::nullopt, true},      {"c.mov", "video/quicktime", false},
      {"d.mp4", std::nullopt, false},  {"e.pdf", "application/pdf", false}, {"f.m4a", "audio/mp4", false},
      {"g.vcf", "text/vcard", false},  {"h", "image/jpeg", true},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    auto r = record(++id, 1);
    r.original_filename = c.name;
    r.mime_type = c.mime;
    // The name on disk ends in "-retained", so the kind has to come from the record's own name or
    // MIME type. "h" has no extension and is an image by its MIME type alone.
    r.resolved_disk_path = retained(c.name + "-retained", "bytes");
    const auto result = prepare({r});
    const auto& shown = result.by_message_id.at(1).at(0);
    ASSERT_TRUE(shown.relative_path) << c.name;
    EXPECT_EQ(shown.preview_path, c.shows_itself ? shown.relative_path : std::nullopt) << c.name;
    EXPECT_EQ(result.copied_count, 1u) << c.name;
  }
}

// Each attachment with media asked for counts once, so copied + missing is the number of such
// attachments whatever happened to the file and its preview.
TEST_F(PrepareAttachments, CopiedAndMissingCountEachAttachmentOnce) {
  struct Case {
    const char* name;
    bool file_exists, file_copy_fails, preview_exists, preview_copy_fails;
    bool relative_path, preview_path, copied_flag, missing_flag;
    std::uint64_t copied, missing, artifacts;
  };
  // Flags and totals can differ. When the file's copy fails but the preview's succeeds, the entry
  // says both copied and missing, yet the totals count it as missing. When the file is gone and
  // the preview is there, it counts as copied. In the last row preview_path is set because the
  // JPEG shows itself.
  const Case cases[] = {
      {"file only", true, false, false, false, true, true, true, false, 1, 0, 1},
      {"file gone, preview there", false, false, true, false, false, true, true, false, 1, 0, 1},
      {"both gone", false, false, false, false, false, false, false, true, 0, 1, 0},
      {"file copy fails, preview there", true, true, true, false, false, true, true, true, 0, 1, 1},
      {"file copy fails, no preview", true, true, false, false, false, false, false, true, 0, 1, 0},
      {"file gone, preview copy fails", false, false, true, true, false, false, false, true, 0, 1, 0},
      {"file copied, preview copy fails", true, false, true, true, true, true, true, false, 1, 0, 1},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    // The name photo.jpg repeats, so the id alone keeps the exported names apart:
    // 000101-photo.jpg, then 000102-photo.jpg.
    auto r = record(++id, 9);
    r.original_filename = "photo.jpg";
    // A retained copy that opens but cannot be read, even by root: this process's memory file,
    // read from address 0.
    const std::string unreadable = "/proc/self/mem";
    r.resolved_disk_path = c.file_copy_fails ? unreadable
                           : c.file_exists   ? retained(std::to_string(id) + ".jpg", "file")
                                             : (dir_ / "gone.jpg").string();
    r.preview_disk_path = c.preview_copy_fails ? unreadable
                          : c.preview_exists   ? retained(std::to_string(id) + "-preview.jpg", "preview")
                                               : (dir_ / "gone-preview.jpg").string();

    const auto result = prepare({r});
    const auto& shown = result.by_message_id.at(9).at(0);
    EXPECT_EQ(shown.relative_path.has_value(), c.relative_path) << c.name;
    EXPECT_EQ(shown.preview_path.has_value(), c.preview_path) << c.name;
    EXPECT_EQ(shown.copied_to_export, c.copied_flag) << c.name;
    EXPECT_EQ(shown.missing_from_backup, c.missing_flag) << c.name;
    EXPECT_EQ(result.copied_count, c.copied) << c.name;
    EXPECT_EQ(result.missing_count, c.missing) << c.name;
    EXPECT_EQ(result.media_artifacts.size(), c.artifacts) << c.name;
    EXPECT_EQ(result.copied_count + result.missing_count, 1u) << c.name;
  }
}

// Without a file to copy, what the import recorded decides what the reports say: a file the import
// did not keep (by its media choice, or because its copy failed) is not missing from the backup,
// and neither is one it kept whose retained copy is gone now.
TEST_F(PrepareAttachments, AFileTheImportDidNotKeepIsNotMissingFromTheBackup) {
  using store::AttachmentRetention;
  struct Case {
    const char* name;
    AttachmentRetention retention;
    bool missing, not_kept, retained_copy_unavailable;
  };
  // Each row sets exactly one of the three flags. NotSelected and CopyFailed mean not kept at
  // import, MissingFromBackup and Unrecorded mean missing, and Kept with nothing on disk means the
  // retained copy is unavailable.
  const Case cases[] = {
      {"not selected by the media choice", AttachmentRetention::NotSelected, false, true, false},
      {"found but its copy failed", AttachmentRetention::CopyFailed, false, true, false},
      {"not in the backup", AttachmentRetention::MissingFromBackup, true, false, false},
      {"recorded by no earlier version", AttachmentRetention::Unrecorded, true, false, false},
      {"kept, but the retained copy is gone", AttachmentRetention::Kept, false, false, true},
  };
  for (const auto& c : cases) {
    auto r = record(1, 1);
    r.original_filename = "clip.mov";
    r.retention = c.retention;
    if (c.retention == AttachmentRetention::Kept) r.resolved_disk_path = (dir_ / "gone.mov").string();
    const auto result = prepare({r});
    const auto& shown = result.by_message_id.at(1).at(0);
    EXPECT_EQ(shown.missing_from_backup, c.missing) << c.name;
    EXPECT_EQ(shown.not_kept_at_import, c.not_kept) << c.name;
    EXPECT_EQ(shown.retained_copy_unavailable, c.retained_copy_unavailable) << c.name;
    EXPECT_FALSE(shown.copied_to_export) << c.name;
    EXPECT_EQ(result.missing_count, c.missing ? 1u : 0u) << c.name;
    EXPECT_EQ(result.not_kept_count, c.not_kept ? 1u : 0u) << c.name;
    EXPECT_EQ(result.retained_copy_unavailable_count, c.retained_copy_unavailable ? 1u : 0u) << c.name;

    // Without media nothing was asked for, so nothing is unavailable.
    const auto without = prepare({r}, false);
    EXPECT_FALSE(without.by_message_id.at(1).at(0).not_kept_at_import) << c.name;
    EXPECT_FALSE(without.by_message_id.at(1).at(0).retained_copy_unavailable) << c.name;
    EXPECT_EQ(without.not_kept_count, 0u) << c.name;
    EXPECT_EQ(without.retained_copy_unavailable_count, 0u) << c.name;
  }
}

// A link preview is listed only if its extracted text yields a link. The first record has two
// equal links and a namespace address that is filtered out. The second has no link and the third
// no text, so both vanish and message 4 gets no key in the map.
TEST_F(PrepareAttachments, LinkPreviewsNeedALinkAndCopyNothing) {
  auto with_links = record(1, 3);
  with_links.transfer_name = "x.pluginPayloadAttachment";
  with_links.extracted_text = "https://a.example https://a.example http://ns.adobe.com/xap/1.0/";
  with_links.resolved_disk_path = retained("payload", "bytes");
  auto without_links = record(2, 3);
  without_links.original_filename = "y.pluginPayloadAttachment";
  without_links.extracted_text = "just words";
  auto no_text = record(3, 4);
  no_text.original_filename = "z.pluginPayloadAttachment";

  // With media the first record does have a readable payload on disk, so the empty artifact list
  // shows that link previews are passed over, not that the file was lacking.
  for (const bool include_media : {true, false}) {
    const auto result = prepare({with_links, without_links, no_text}, include_media);
    ASSERT_EQ(result.by_message_id.size(), 1u);
    const auto& shown = result.by_message_id.at(3);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].is_link_preview);
    EXPECT_THAT(shown[0].link_urls, ElementsAre("https://a.example", "https://a.example"));
    EXPECT_FALSE(shown[0].copied_to_export);
    EXPECT_FALSE(shown[0].missing_from_backup);
    EXPECT_EQ(shown[0].relative_path, std::nullopt);
    EXPECT_EQ(result.copied_count + result.missing_count, 0u);
    EXPECT_THAT(result.media_artifacts, IsEmpty());
  }
}

// Ids 5 and 3 share message 2 and run downwards, so a sort by id would swap them. The first record
// has a real retained file, without which the check for an empty media folder would prove little.
TEST_F(PrepareAttachments, WithoutMediaNothingIsCopiedAndOrderIsKept) {
  auto first = record(5, 2);
  first.original_filename = "first.jpg";
  first.resolved_disk_path = retained("first.jpg", "1");
  auto second = record(3, 2);
  second.original_filename = "second.jpg";
  auto other = record(4, 1);
  other.original_filename = "other.jpg";
  const auto result = prepare({first, second, other}, false);
  EXPECT_EQ(result.copied_count, 0u);
  EXPECT_EQ(result.missing_count, 0u);
  EXPECT_THAT(result.media_artifacts, IsEmpty());
  EXPECT_TRUE(fs::is_empty(media_dir_));
  const auto& list = result.by_message_id.at(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].filename, "first.jpg");
  EXPECT_EQ(list[1].filename, "second.jpg");
  EXPECT_EQ(list[0].attachment, first);
  EXPECT_FALSE(list[0].missing_from_backup);
  EXPECT_EQ(list[0].relative_path, std::nullopt);
  EXPECT_EQ(result.by_message_id.at(1).at(0).filename, "other.jpg");
}

// A copy that cannot be written fails the export rather than passing for an unavailable retained
// copy: here a folder stands where the copy is to go.
TEST_F(PrepareAttachments, ACopyThatCannotBeWrittenFailsTheExport) {
  auto r = record(5, 1);
  r.original_filename = "photo.jpg";
  r.retention = store::AttachmentRetention::Kept;
  r.resolved_disk_path = retained("photo.jpg", "file");
  // This is the name the copy would take: id 5 padded to six digits and the file name. Writing a
  // file below it makes it a folder, and a plain file cannot take a folder's place.
  write_file(media_dir_ / "000005-photo.jpg" / "blocker", "");
  // Called directly, because prepare() would report the expected failure as a failure of the test.
  auto prepared = prepare_render_attachments(export_dir_, true, std::vector{r}, media_dir_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), "filesystem error: Is a directory");
  EXPECT_THAT(folder_entries(media_dir_), ElementsAre("000005-photo.jpg"));
}

// A full export folder fails the export in the disk's own words: the retained copy, which is fine,
// is not blamed, and no cut copy is left under any name.
TEST_F(PrepareAttachments, AFullDiskFailsTheExportInsteadOfBlamingTheRetainedCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  auto mounted = run_process({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", small.string()});
  if (!mounted || !mounted->succeeded()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // The destructor also runs when an ASSERT returns early, and before the fixture's dir_ is
  // destroyed, so the mount is gone by then. The object is made after the mount has succeeded, so
  // a skipped test unmounts nothing.
  struct Unmount {
    fs::path path;
    ~Unmount() { (void)run_process({"umount", path.string()}); }
  } unmount{small};

  auto r = record(1, 1);
  r.original_filename = "clip.mov";
  r.retention = store::AttachmentRetention::Kept;
  // 20 << 20 is 20,971,520 bytes against a file system of 8 MiB, so the copy runs out of space
  // partway. The retained file itself lies outside the small mount and is written in full.
  r.resolved_disk_path = retained("clip.mov", std::string(std::size_t{20} << 20, 'v'));
  const fs::path media = small / "export-1" / "media";
  auto prepared = prepare_render_attachments(small / "export-1", true, std::vector{r}, media);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), "filesystem error: No space left on device");
  EXPECT_THAT(folder_entries(media), IsEmpty());
}

}  // namespace
}  // namespace corvane::exports
