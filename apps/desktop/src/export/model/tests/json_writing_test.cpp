/*
 * Checks that JSON written call by call has the same bytes as nlohmann's two-space pretty form,
 * apart from escaped line separators, and that a file takes its final name only after a successful
 * commit. PrettyJsonWriter turns calls into text for a ByteSink, and JsonLineTerminatorEscaper can
 * sit between it and the real target to rewrite U+2028 and U+2029. JsonFileWriter offers such a
 * writer for a file and reports the outcome from commit(). Failures carry a kind, so the tests
 * check where a problem is detected as well as that it is.
 */
#include "corvane/export_model/json_writing.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/files.hpp"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::folder_entries;
using Json = nlohmann::ordered_json;

// What the tests compare against: nlohmann's own pretty form with invalid UTF-8 replaced.
std::string reference_dump(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

TEST(PrettyJson, MatchesNlohmannPrettyFormByteForByte) {
  // Empty containers stand at the root and nested, because they are written without inner line
  // breaks. The two large integers are the lowest signed and the highest unsigned 64-bit values,
  // so no single integer type holds both. U+2028 and U+2029 are left out, since pretty_json_text
  // escapes them and the reference does not.
  const std::vector<Json> documents = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json("top-level string"),
      Json(-42),
      Json::parse(R"({"a":{},"b":[],"c":[{}],"d":[[]],"e":{"f":{"g":[1,2,{"h":null}]}}})"),
      Json::parse(R"([true,false,null,0,-9223372036854775808,18446744073709551615,1.5,-0.25,1e300])"),
      Json{{"quote\"back\\slash/solidus", "tab\tnl\ncr\rff\fbs\b"},
           {"controls", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0')},
           {"unicode",
            "Zdj\xC4\x99"
            "cie \xF0\x9F\x98\x80 \xE2\x80\x8B"},
           {"", ""},
           {"nested", Json{{"list", Json::array({Json::object(), Json::array(), "x"})}}}},
  };
  for (const auto& document : documents) {
    EXPECT_EQ(pretty_json_text(document), reference_dump(document)) << reference_dump(document);
  }
}

// Implementations can differ in how many replacement characters a broken sequence yields and in
// whether the byte after it survives: in the third sample the x must still be written.
TEST(PrettyJson, InvalidUtf8IsReplacedExactlyAsNlohmannReplacesIt) {
  const std::vector<std::string> samples = {
      "a\xFF"
      "b",
      "\xE2\x82",
      "\xE2\x82x",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
      "\xE0\x80\x80",
      "\x80\x80",
      "ok\xC3",
      "\xC3\xA9\xC3",
  };
  for (const auto& sample : samples) {
    // The sample is used as key and as value, since both are strings that need the same treatment.
    const Json document{{sample, Json::array({sample})}};
    EXPECT_EQ(pretty_json_text(document), reference_dump(document));
  }
  // Random bytes, weighted towards the lead and continuation bytes where the rules differ.
  std::mt19937 random(20240314);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> any(0, 255);
  const unsigned char interesting[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2,
                                       0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
  std::uniform_int_distribution<std::size_t> which(0, sizeof(interesting) - 1);
  // The generator has a fixed seed, so a failing round can be repeated with the same standard
  // library. A length of zero is allowed and adds the empty string.
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      // About six draws in ten come from the table. The rest are spread over all byte values, so
      // quotes, control characters and plain ASCII also land next to broken sequences.
      bytes += static_cast<char>(pick(random) < 6 ? interesting[which(random)] : any(random));
    }
    const Json document = Json::array({bytes});
    // Stops at the first mismatch, as one failing round is enough to study and thousands would
    // bury it.
    ASSERT_EQ(pretty_json_text(document), reference_dump(document)) << "round " << round;
  }
}

TEST(PrettyJson, StreamedDocumentEqualsTheWholeDocument) {
  // The report writer streams its messages one by one; the result must be the same document.
  StringSink sink;
  PrettyJsonWriter json(sink);
  json.begin_object();
  json.int_member("schemaVersion", 1);
  json.key("messages");
  json.begin_array();
  Json expected_messages = Json::array();
  // The index varies the values: the second message has an empty text and only the third has
  // fromMe true.
  for (int i = 1; i <= 3; ++i) {
    json.begin_object();
    json.int_member("messageIndex", i);
    json.string_member("text", i == 2 ? "" : "hi");
    json.nullable_string_member("guid", std::nullopt);
    json.key("reactions");
    json.begin_array();
    json.end_array();
    json.bool_member("fromMe", i == 3);
    json.uint_member("big", 18446744073709551615ULL);
    json.end_object();
    // The pairs must stand in the order of the calls above, because ordered_json keeps insertion
    // order and the texts are compared byte for byte.
    expected_messages.push_back(Json{{"messageIndex", i},
                                     {"text", i == 2 ? "" : "hi"},
                                     {"guid", nullptr},
                                     {"reactions", Json::array()},
                                     {"fromMe", i == 3},
                                     {"big", 18446744073709551615ULL}});
  }
  json.end_array();
  json.key("metadata");
  // Inserts a ready-made tree below the root, so its lines must be indented for that depth and not
  // as a document of their own.
  json.json_value(Json{{"k", Json::array({1, "two", Json::object()})}});
  json.end_object();
  // Comparing text is pointless if the document is still open or its bytes were not all handed on,
  // so both checks end the test.
  ASSERT_TRUE(json.complete());
  ASSERT_TRUE(json.flush());
  // nlohmann reads a braced list of pairs that start with a string as an object; {1, "two", ...}
  // has no such pairs and becomes an array.
  const Json expected{
      {"schemaVersion", 1}, {"messages", expected_messages}, {"metadata", {{"k", {1, "two", Json::object()}}}}};
  EXPECT_EQ(sink.text, reference_dump(expected));
}

// The writer enforces the grammar: in an object each value needs exactly one key before it, arrays
// take no keys, a close must fit the open container, and there is one root.
TEST(PrettyJson, CallsThatWouldBreakTheDocumentFailAndTheFirstFailureSticks) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*calls)(PrettyJsonWriter&);
  };
  const Case cases[] = {
      {"value without key",
       [](PrettyJsonWriter& j) {
         j.begin_object();
         j.int_value(1);
       }},
      {"key in array",
       [](PrettyJsonWriter& j) {
         j.begin_array();
         j.key("k");
       }},
      {"two keys",
       [](PrettyJsonWriter& j) {
         j.begin_object();
         j.key("a");
         j.key("b");
       }},
      {"wrong close",
       [](PrettyJsonWriter& j) {
         j.begin_object();
         j.end_array();
       }},
      {"close after key",
       [](PrettyJsonWriter& j) {
         j.begin_object();
         j.key("a");
         j.end_object();
       }},
      {"second root",
       [](PrettyJsonWriter& j) {
         j.null_value();
         j.null_value();
       }},
      {"close nothing", [](PrettyJsonWriter& j) { j.end_object(); }},
  };
  for (const auto& c : cases) {
    StringSink sink;
    PrettyJsonWriter json(sink);
    c.calls(json);
    // flush() succeeds even though the document is broken, so callers must ask ok() or complete()
    // about the document itself.
    ASSERT_TRUE(json.flush());
    ASSERT_FALSE(json.ok()) << c.name;
    EXPECT_EQ(json.error()->kind, ExportError::Kind::Serialization) << c.name;
    // Whatever was written before the failure may stay; the later calls must not add to it.
    const std::string text_after_failure = sink.text;
    json.string_value("ignored");
    json.end_object();
    ASSERT_TRUE(json.flush());
    EXPECT_EQ(sink.text, text_after_failure) << c.name;
    EXPECT_FALSE(json.complete()) << c.name;
  }
}

// Collects every write separately, to see what the escaper hands on.
struct RecordingSink final : ByteSink {
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    // Joins the writes into one string and reports success, so the results below do not depend on
    // how many writes the escaper makes.
    text.append(bytes);
    return {};
  }
  std::string text;
};

TEST(JsonLineTerminatorEscaper, EscapesSeparatorsWhereverTheWritesSplitThem) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA8", "\\u2028\\u2029\\u2028"},
      {"\xE2\x80\x94 dash", "\xE2\x80\x94 dash"},  // other E2 80 characters pass
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},            // the euro sign
      {"x\xE2", "x\xE2"},                          // a lone E2 at the very end stays
      {"x\xE2\x80", "x\xE2\x80"},                  // and so does E2 80
      {"\xE2\xE2\x80\xA8", "\xE2\\u2028"},
      {"\xE2\x80\xE2\x80\xA9", "\xE2\x80\\u2029"},
  };
  for (const auto& c : cases) {
    // Every way of cutting the input into two writes, and one byte per write.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      // Each cut needs a fresh escaper because held bytes are state. The first and last cuts also
      // cover an empty write.
      RecordingSink sink;
      JsonLineTerminatorEscaper escaper(sink);
      ASSERT_TRUE(escaper.write(std::string_view(c.in).substr(0, cut)));
      ASSERT_TRUE(escaper.write(std::string_view(c.in).substr(cut)));
      // Without this call an input ending in E2 or E2 80 would lose those bytes, as no further
      // write comes to release them.
      ASSERT_TRUE(escaper.finish());
      EXPECT_EQ(sink.text, c.out) << "cut at " << cut;
    }
    RecordingSink sink;
    JsonLineTerminatorEscaper escaper(sink);
    // The view points at the loop's own copy of the byte, which ends with the iteration, so held
    // bytes cannot be kept as views of earlier input.
    for (const char byte : c.in) ASSERT_TRUE(escaper.write(std::string_view(&byte, 1)));
    ASSERT_TRUE(escaper.finish());
    EXPECT_EQ(sink.text, c.out);
  }
}

TEST(JsonLineTerminatorEscaper, EscapedDocumentParsesToTheSameContent) {
  const Json document{{"text",
                       "line\xE2\x80\xA8para\xE2\x80\xA9"
                       "end"}};
  const std::string text = pretty_json_text(document);
  // The raw bytes must be gone and the escapes present, yet parsing must give back the original
  // characters; the first two checks alone would not notice other changes to the content.
  EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(text.find("line\\u2028para\\u2029end"), std::string::npos);
  EXPECT_EQ(Json::parse(text), document);
}

class JsonFileWriterTest : public ::testing::Test {
 protected:
  // A folder for each test lets the listing be compared as a whole, without leftovers from other
  // tests.
  void SetUp() override { dir_ = TempDir::create().value(); }
  TempDir dir_;
};

TEST_F(JsonFileWriterTest, WritesTheDocumentWithOneLineFeedAndLeavesNoTemporary) {
  const fs::path path = dir_ / "report.json";
  // The stream is a temporary that closes at the end of this statement, so the old content is in
  // place before the new document replaces it.
  std::ofstream(path) << "old content";
  const Json document{{"title",
                       "a\xE2\x80\xA8"
                       "b"},
                      {"n", 1}};
  ASSERT_TRUE(write_json_file(path, document));
  // The final line feed belongs to the file form; pretty_json_text does not add one.
  EXPECT_EQ(read_file(path), "{\n  \"title\": \"a\\u2028b\",\n  \"n\": 1\n}\n");
  EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"report.json"});
}

TEST_F(JsonFileWriterTest, AnUnfinishedOrBrokenDocumentLeavesTheOldFileAndNoTemporary) {
  const fs::path path = dir_ / "manifest.json";
  std::ofstream(path) << "previous";
  {
    auto file = JsonFileWriter::create(path);
    ASSERT_TRUE(file);
    file->json().begin_object();
    file->json().int_member("a", 1);
    // The object is still open, so commit() refuses it although no single call was wrong.
    auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind, ExportError::Kind::Serialization);
  }
  {
    auto file = JsonFileWriter::create(path);
    ASSERT_TRUE(file);
    file->json().begin_array();
    // The array is open as well, but commit() returns this message: the first failure is the one
    // reported.
    file->json().fail(ExportError::serialization("the producer gave up"));
    auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().display(), "serialization error: the producer gave up");
  }
  {
    // Dropped without commit.
    auto file = JsonFileWriter::create(path);
    ASSERT_TRUE(file);
    // This document is complete, so only the missing commit() keeps it from replacing the old
    // file. The block ends the writer's life before the folder is checked.
    file->json().null_value();
  }
  EXPECT_EQ(read_file(path), "previous");
  EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"manifest.json"});
}

// The error already appears in create(), before any JSON is produced, with the system's own text
// for the missing path.
TEST_F(JsonFileWriterTest, AMissingFolderIsAFilesystemError) {
  auto file = JsonFileWriter::create(dir_ / "missing" / "report.json");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "filesystem error: No such file or directory");
}

TEST(JsonWriteFailures, AFullDiskWhileSerializingIsASerializationError) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  BufferedFileWriter file(fd);
  JsonLineTerminatorEscaper escaper(file);
  PrettyJsonWriter json(escaper);
  json.begin_array();
  // Writes to /dev/full fail with ENOSPC, but only once the buffer drains. Each string adds 34
  // bytes, so 2000 of them far exceed one buffer, and the loop stops as soon as the failure
  // reaches the writer.
  for (int i = 0; i < 2000 && json.ok(); ++i) json.string_value("more than one buffer of text");
  ::close(fd);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error()->display(), "serialization error: No space left on device");
}

// A file-size limit makes writes fail with EFBIG after a given number of bytes: while the buffer
// drains mid-document (serialization error), or only when the last bytes go out in commit()
// (filesystem error). Either way no file may be left. Runs in a child process because the limit
// is process-wide; the exit code names the first check that failed.
int write_with_file_size_limit(const fs::path& folder) {
  // By default this signal ends the process; ignored, it lets the write return EFBIG, which the
  // writer can report.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  struct Case {
    int strings;  // about 44 bytes each: 150 stay inside the 8 KiB buffer, 2000 do not
    ExportError::Kind kind;
  };
  // With 41 bytes a line, 150 strings make about 6 KB: more than the 4096-byte limit but less than
  // the buffer, so the failure waits for commit(). 2000 strings overflow the buffer while the
  // array is still being written.
  for (const Case c : {Case{150, ExportError::Kind::Filesystem}, Case{2000, ExportError::Kind::Serialization}}) {
    auto file = JsonFileWriter::create(folder / "report.json");
    if (!file) return 11;
    file->json().begin_array();
    for (int i = 0; i < c.strings; ++i) file->json().string_value("a string of about forty bytes......");
    file->json().end_array();
    auto committed = file->commit();
    if (committed || committed.error().kind != c.kind) return c.strings == 150 ? 12 : 13;
    // The writer is still alive here, so the failed commit() itself must have removed the
    // temporary. It also means the second case starts with an empty folder.
    if (!fs::is_empty(folder)) return 14;
  }
  return 0;
}

TEST_F(JsonFileWriterTest, WriteFailuresAreClassifiedAndLeaveNoFileBehind) {
  // Only the exit status comes back from the child, so a code such as 13 in the failure output
  // points to the check that returned it. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(std::exit(write_with_file_size_limit(dir_.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::exports
