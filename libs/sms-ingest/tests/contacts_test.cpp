// Contact names and pictures: lookup keys, names and their scores, picture formats, and whole
// imports of the media fixture's address book.
#include "corvane/sms_ingest/contacts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/sms_ingest/pipeline.hpp"
#include "corvane/store/library_file.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Cell;
using testing::Row;
using testing::rows;
using testing::scalar;

using Text = std::optional<std::string_view>;

// Blanks around the value, the ideographic space U+3000 included, are stripped and letters
// lowercased beyond ASCII, so É becomes é. Punctuation stays in the first key: "+1 (555) 010-0123"
// keeps its brackets there, and its eleven ASCII digits alone make the second key, 15550100123.
TEST(ContactKeys, TrimmedLowercaseValueThenItsDigitsFromSixOn) {
  struct Case {
    std::string_view value;
    std::vector<std::string> keys;
  };
  for (const auto& c : {
           Case{"+1 (555) 010-0123", {"+1 (555) 010-0123", "15550100123"}},
           Case{"  Alice@Example.COM\u3000", {"alice@example.com"}},
           Case{"\u00c9LODIE@example.fr", {"\u00e9lodie@example.fr"}},
           Case{"12345", {"12345"}},    // five digits give no second key
           Case{"555123", {"555123"}},  // equal to the first key
           Case{"tel:55-51-23", {"tel:55-51-23", "555123"}},
           Case{"\u0661\u0662\u0663\u0664\u0665\u0666 x",
                {"\u0661\u0662\u0663\u0664\u0665\u0666 x"}},  // not ASCII digits
           Case{" \t ", {}},
       }) {
    // Whole vectors are compared, so a changed order, an extra key or a repeated one fails as
    // well. Blank input must give no key at all, not one empty key, or every blank value would
    // match every other.
    EXPECT_EQ(contact_lookup_keys(c.value), c.keys) << c.value;
  }
}

// Each part is trimmed and blank parts are dropped before joining with one space, so the blank
// middle name leaves no double space in "Ann Lee". The organization counts only when no name part
// is left, and when that is blank too the result is nullopt, not an empty string.
TEST(ContactNames, JoinedNamesElseOrganizationAndTheirScores) {
  struct Case {
    Text first, middle, last, organization;
    std::optional<std::string> name;
  };
  for (const auto& c : {
           Case{" Ann ", "  ", "Lee", "Org", "Ann Lee"},
           Case{{}, "Middle", {}, {}, "Middle"},
           Case{{}, {}, {}, " \u00c9lodie Studio ", "\u00c9lodie Studio"},
           Case{" ", {}, {}, " ", std::nullopt},
           Case{{}, {}, {}, {}, std::nullopt},
       }) {
    EXPECT_EQ(build_contact_display_name(c.first, c.middle, c.last, c.organization), c.name);
  }
  // The seven characters of "Bob Two" plus 1000 for having more than one word give 1007. The
  // hyphenated name is one word, so it scores just its 17 characters, with the blanks around it
  // not counted. ContactLookup below relies on this gap between one word and two.
  EXPECT_EQ(contact_display_name_score("Bob Two"), 1007u);
  EXPECT_EQ(contact_display_name_score("  Bartholomew-Smith "), 17u);
  EXPECT_EQ(contact_display_name_score(""), 0u);
}

// Near misses stand beside the matches: two of the three JPEG bytes, GIF88a between the two valid
// GIF versions, and a RIFF container holding WAVE instead of WEBP. Each must give nullopt, so a
// shared prefix is not enough to name a format.
TEST(ContactPictures, FormatsAreSniffedFromTheFirstBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string_view> extension;
  };
  // Taking a string_view keeps zero bytes in the data. The RIFF cases pass the length 12 (4 for
  // the tag, 4 for the size, 4 for the type), since a plain literal would end at its first zero.
  // The "ftypheic" literal is split off because the f would otherwise be read as a further hex
  // digit of \x18.
  const auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  for (const auto& c : {
           Case{{0xFF, 0xD8, 0xFF}, "jpg"},
           Case{{0xFF, 0xD8}, std::nullopt},
           Case{{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "png"},
           Case{text("GIF87a"), "gif"},
           Case{text("GIF89a"), "gif"},
           Case{text("GIF88a"), std::nullopt},
           Case{text("BM"), "bmp"},
           Case{text("B"), std::nullopt},
           Case{{0x49, 0x49, 0x2A, 0x00}, "tiff"},
           Case{{0x4D, 0x4D, 0x00, 0x2A}, "tiff"},
           Case{text(std::string_view("RIFF\x10\0\0\0WEBP", 12)), "webp"},
           Case{text(std::string_view("RIFF\x10\0\0\0WAVE", 12)), std::nullopt},
           Case{text(std::string_view("\0\0\0\x18"
                                      "ftypheic",
                                      12)),
                std::nullopt},
           Case{{}, std::nullopt},
       }) {
    EXPECT_EQ(sniff_contact_image_extension(c.bytes), c.extension) << ::testing::PrintToString(c.bytes);
  }
}

// The winner is chosen separately for each key, so one card can lose a key it shares and still
// keep another that it alone holds. The order of the cards matters here, because ties are settled
// against whichever card holds the key at that moment.
TEST(ContactLookup, TheBetterNameWinsAndAPictureBreaksATie) {
  const auto image = [](const char* label) {
    // The first letter of the label becomes the fourth byte, which makes each picture's content
    // different while the start stays that of a JPEG.
    return std::make_shared<const ContactImage>(ContactImage{{0xFF, 0xD8, 0xFF, std::uint8_t(label[0])}, "jpg"});
  };
  // The map is keyed by contact id, so only Cy (4) and Eve (6) have a picture.
  const ContactImageMap images{{4, image("d")}, {6, image("f")}};
  auto lookup = build_contact_identity_lookup(
      {
          {1, "Bartholomew", {"+15550100001", "15550100001"}},
          {2, "Ann Lee", {"+1 555 010 0001", "15550100001"}},  // two words beat a longer word
          {3, "Bob", {"shared"}},
          {4, "Cy", {"shared"}},   // a shorter name loses, picture or not
          {5, "Dan", {"shared"}},  // equal score, no picture: the first stays
          {6, "Eve", {"shared"}},  // equal score with a picture against none: replaces
          {7, "Fay", {"shared"}},  // equal score, no picture against one: the held one stays
      },
      images);
  // Both cards carry these digits: "Ann Lee" scores 1007 against 11 for "Bartholomew" and takes
  // the key although her card comes second.
  EXPECT_EQ(lookup.at("15550100001").display_name, "Ann Lee");
  // Only the first card has this key, so losing the digits to Ann Lee does not remove Bartholomew
  // from it.
  EXPECT_EQ(lookup.at("+15550100001").display_name, "Bartholomew");
  // Bob takes the key with score 3, Cy has a picture but scores 2, Dan ties without a picture, Eve
  // ties with one and replaces Bob, and Fay ties without one and changes nothing.
  EXPECT_EQ(lookup.at("shared").display_name, "Eve");
  EXPECT_EQ(lookup.at("shared").avatar, images.at(6));
  EXPECT_EQ(find_contact_identity(lookup, "+1 (555) 010-0001")->display_name, "Ann Lee");  // via the digits
  // Keys match whole or not at all. These ten digits are the tail of 15550100001, yet a missing
  // country code is not made up for.
  EXPECT_FALSE(find_contact_identity(lookup, "5550100001").has_value());                   // other digits

  // A handle written the way the phone stores it finds a card written the way a person types it.
  auto typed = build_contact_identity_lookup({{9, "Zoe Quinn", contact_lookup_keys("+1 (555) 010-0123")}}, {});
  // The two written forms differ, as the card's first key has spaces and brackets, so the match
  // can only come through the shared digits 15550100123.
  EXPECT_EQ(find_contact_identity(typed, "+15550100123")->display_name, "Zoe Quinn");
  EXPECT_FALSE(find_contact_identity(typed, "5550100123").has_value());
}

// One card with a name of the wrong type fails the whole read, Ann's good card included, instead
// of being skipped. The same connection is then read again after the value is repaired, which
// shows that the number was the only obstacle.
TEST(AddressBook, ANameHeldAsANumberIsADatabaseError) {
  auto dir = testing::make_temp_dir();
  auto db = testing::make_database(dir / "book.db",
                                   // Untyped columns keep a number as a number.
                                   "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First, Last);"
                                   "CREATE TABLE ABMultiValue (recordId INTEGER, property INTEGER, value TEXT);"
                                   "INSERT INTO ABPerson VALUES (1, 'Ann', NULL), (2, 42, NULL);"
                                   "INSERT INTO ABMultiValue VALUES (1, 3, '+15550100001'), (2, 3, '+15550100002');");
  auto contacts = extract_legacy_address_book_contacts(db);
  ASSERT_FALSE(contacts.has_value());
  // Only the prefix is fixed, which leaves the rest of the message free to change.
  EXPECT_TRUE(contacts.error().display().starts_with("sqlite error: ")) << contacts.error().display();

  ASSERT_TRUE(db.exec("UPDATE ABPerson SET First = 'Two' WHERE ROWID = 2"));
  contacts = extract_legacy_address_book_contacts(db);  // recordId serves when record_id is missing
  ASSERT_TRUE(contacts.has_value()) << contacts.error().display();
  ASSERT_EQ(contacts->size(), 2u);
  EXPECT_EQ((*contacts)[1].display_name, "Two");
}

// A damaged card is read, not refused: bytes that are not UTF-8 become U+FFFD, and a blob where a
// name belongs is read as its bytes.
TEST(AddressBook, NamesThatAreNotUtf8AreMadeValid) {
  auto dir = testing::make_temp_dir();
  // X'416EFF' is "An" followed by a byte that is never valid in UTF-8, and the CAST stores it as
  // text without checking it. The second name has no CAST, so it stays a blob even in a TEXT
  // column, and its bytes spell Élodie. The address has the invalid byte C0 just before its @
  // sign.
  auto db = testing::make_database(dir / "book.db",
                                   "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT);"
                                   "CREATE TABLE ABMultiValue (record_id INTEGER, property INTEGER, value TEXT);"
                                   "INSERT INTO ABPerson VALUES (1, CAST(X'416EFF' AS TEXT), 'Lee'), "
                                   "(2, X'C3896C6F646965', NULL);"
                                   "INSERT INTO ABMultiValue VALUES (1, 3, '+15550100001'), "
                                   "(2, 4, CAST(X'656CC0406578616D706C652E6672' AS TEXT));");
  auto contacts = extract_legacy_address_book_contacts(db);
  ASSERT_TRUE(contacts.has_value()) << contacts.error().display();
  ASSERT_EQ(contacts->size(), 2u);
  EXPECT_EQ((*contacts)[0].display_name, "An\xEF\xBF\xBD Lee");
  EXPECT_EQ((*contacts)[1].display_name, "\xC3\x89lodie");
  // The key holds U+FFFD too, so lookup keys are valid UTF-8 like the names. The bytes around the
  // bad one survive, and having no digits the address gives a single key.
  EXPECT_EQ((*contacts)[1].lookup_keys, std::vector<std::string>{"el\xEF\xBF\xBD@example.fr"});
}

// Members are initialised in the order they are declared, and each path is built from the member
// above it, so this order must stay.
class ContactImport : public ::testing::Test {
 protected:
  corvane::TempDir dir_ = testing::make_temp_dir();
  fs::path data_ = dir_ / "data";
  fs::path library_path_ = data_ / "library.sqlite3";
};

TEST_F(ContactImport, HandlesAndOwnerGetNamesAndPicturesFromTheBackupsAddressBook) {
  const testing::IngestFixture f = testing::generate_ingest_fixture(dir_ / "fixtures", "media");
  const json& contacts = f.expected["media"]["contacts"];
  auto summary = ingest_backup_with_password_and_progress_cancellable(
      IngestRequest{f.backup.string(), library_path_, data_ / "retained-media", std::nullopt, false, false},
      std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  auto db = corvane::sqlite::Connection::open_read_write(library_path_);
  ASSERT_TRUE(db.has_value());
  const fs::path avatars = data_ / "contact-avatars" / summary->import_id;

  // A null avatar in the expected record stands for SQL NULL in the column. Otherwise the path is
  // built from hash and extension alone, so handles that share a picture must point to the same
  // file.
  const auto avatar_path = [&](const json& avatar) -> Cell {
    if (avatar.is_null()) return std::nullopt;
    return (avatars / (avatar["sha256"].get<std::string>() + "." + avatar["extension"].get<std::string>())).string();
  };
  // The JSON object yields its keys in string order, where "10" comes before "2". The query's
  // ORDER BY has to give the same order, since the two lists are compared position by position.
  std::vector<Row> expected;
  for (const auto& [rowid, handle] : contacts["handles"].items()) {
    expected.push_back({rowid, testing::cell(handle["display_name"]), avatar_path(handle["avatar"])});
  }
  EXPECT_EQ(rows(*db, "SELECT source_handle_id, display_name, avatar_disk_path FROM handles ORDER BY 1"), expected);
  EXPECT_EQ(
      rows(*db, "SELECT owner_display_name, owner_avatar_disk_path FROM imports"),
      (std::vector<Row>{{contacts["owner_display_name"].get<std::string>(), avatar_path(contacts["owner_avatar"])}}));

  // One file per distinct picture, named by its SHA-256, holding exactly those bytes.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(avatars)) {
    const std::string name = entry.path().filename().string();
    files.push_back(name);
    // A file that cannot be hashed gives an empty string here, which shows up as a mismatch with
    // its name and lets the loop go on.
    EXPECT_EQ(corvane::sha256_file_hex(entry.path()).value_or(""), name.substr(0, name.find('.')));
  }
  // A directory is listed in no particular order, so the names are sorted before they are compared
  // with the fixture's list.
  std::ranges::sort(files);
  EXPECT_EQ(files, contacts["avatar_files"].get<std::vector<std::string>>());
}

TEST_F(ContactImport, TheOwnersNameMayComeFromTheAppleIdButTheirPictureOnlyFromThePhone) {
  const testing::IngestFixture f = testing::generate_ingest_fixture(dir_ / "fixtures", "media");
  auto candidate = backup_probe::build_candidate(f.backup);
  // The result is an optional inside an expected, so both layers are checked before the double
  // dereference below.
  ASSERT_TRUE(candidate.has_value() && candidate->has_value());
  auto source = open_plain_source(**candidate);
  ASSERT_TRUE(source.has_value()) << source.error().display();

  // With the phone number matching nobody, the name found below can only have come from the Apple
  // ID.
  const std::optional<std::string> phone = "+1 555 999 9999";  // on no card
  const std::optional<std::string> apple_id = "Owner.Person@Example.com";
  auto enrichment = extract_contact_enrichment(*source, f.backup, phone, apple_id);
  ASSERT_TRUE(enrichment.has_value()) << enrichment.error().display();
  EXPECT_EQ(enrichment->owner_display_name, "Owner Person");

  auto library = store::open_library(library_path_);
  ASSERT_TRUE(library.has_value());
  // Both rows start with a non-null picture path, so that a path cleared by the call can be told
  // from one it never touched.
  ASSERT_TRUE(
      library->exec("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                    "imported_at_ms, owner_avatar_disk_path) VALUES ('import-1', 'b', 's', 'v', 'ready', 1, "
                    "'was set');"
                    "INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                    "imported_at_ms, owner_avatar_disk_path) VALUES ('import-2', 'b', 's', 'v', 'ready', 1, "
                    "'was set');"));
  IngestRequest request;
  request.library_db_path = library_path_;
  request.retained_media_root = data_ / "retained-media";
  ImportFolders folders = ImportFolders::for_import(request, "import-1");
  ASSERT_TRUE(apply_contact_enrichment_to_handles(*library, "import-1", *enrichment, folders, phone, apple_id));
  // The enrichment holds contacts but no picture for the owner's phone, so the old path is
  // overwritten with NULL and not left in place.
  EXPECT_EQ(scalar(*library, "SELECT owner_avatar_disk_path FROM imports WHERE id = 'import-1'"), std::nullopt);

  // With nothing to look up, nothing is touched and no folder is made.
  ImportFolders others = ImportFolders::for_import(request, "import-2");
  ASSERT_TRUE(apply_contact_enrichment_to_handles(*library, "import-2", ContactEnrichment{}, others, phone, apple_id));
  EXPECT_EQ(scalar(*library, "SELECT owner_avatar_disk_path FROM imports WHERE id = 'import-2'"), "was set");
  EXPECT_FALSE(fs::exists(others.contact_avatars_dir()));
}

}  // namespace
}  // namespace corvane::sms_ingest
