/*
 * Tests the hash-chained logs, from the exact text of one entry to the chain across appends,
 * threads, processes, lost state, cut lines and rotation. An entry's hash covers its text without
 * the entryHash member, and the next entry repeats that hash as previousHash. chain-state.json
 * keeps the head of each log, its latest number and hash, so an append draws on two files that can
 * disagree. Many tests therefore damage or replace one of them, append through record_event, and
 * let verify_chain report faults, numbers and foreign lines.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/support_logs/chain.hpp"
#include "corvane/support_logs/redaction.hpp"
#include "support_logs_test_support.hpp"

namespace corvane::support_logs {
namespace {

using testing::one_to;
using testing::read_bytes;
using testing::read_json_lines;
using testing::read_lines;
using testing::verify_chain;
using testing::write_bytes;

class SupportLogChain : public ::testing::Test {
 protected:
  TempDir dir = TempDir::create("support-logs-").value();
  // These are only names: record_event creates the folders, so a test that writes a file before
  // its first event must create logs itself.
  std::filesystem::path app = dir.path() / "app data";
  std::filesystem::path logs = app / "support-logs";
  std::filesystem::path events = logs / "events.jsonl";
  std::filesystem::path state = logs / "chain-state.json";

  // Results are not checked here; a lost append shows up in the numbers that verify_chain returns.
  void record(int count, std::string_view category = "app") {
    for (int i = 0; i < count; ++i) record_event(app, category, "test.event", "info", nlohmann::json{{"i", i}});
  }
};

// Data is written with the members of every object sorted by key, at every depth.
TEST(SupportLogEntryForm, GoldenLine) {
  const auto data = nlohmann::ordered_json::parse(
      R"({"zeta":"a/b","alpha":{"tab":"x\ty","ctl":"\u0001","ls":"p\u2028q"},"name":"é"})");
  const auto entry = build_entry(42, 1'700'000'000'050, "app", "WARNING", "ui.clicked", data,
                                 "6da0633528deaa0144e7b058315f0b753ec0b945163a72bf96a0d18180f9de0d");
  // The whole line is fixed byte for byte, because the hash depends on member order, escaping and
  // number format. A change in any of them gives the same event a different hash.
  EXPECT_EQ(entry_line(entry),
            "{\"entryNumber\":42,\"timestampMs\":1700000000050,\"timestamp\":\"2023-11-14T22:13:20.050+00:00\","
            "\"level\":\"warn\",\"category\":\"app\",\"event\":\"ui.clicked\","
            "\"data\":{\"alpha\":{\"ctl\":\"\\u0001\",\"ls\":\"p\\\\u2028q\",\"tab\":\"x\\ty\"},\"name\":\"\xC3\xA9\","
            "\"zeta\":\"a/b\"},"
            "\"previousHash\":\"6da0633528deaa0144e7b058315f0b753ec0b945163a72bf96a0d18180f9de0d\","
            "\"entryHash\":\"ae7cb90965c257e2c0d77f96e2a8e8b3e2b7c714f6c843f6a2ebc544ce6c0733\"}");
  // Read back, the entry holds the same data in the same order, so its text hashes the same.
  const auto read = read_entry(entry_line(entry));
  ASSERT_TRUE(read);
  // Dumps are compared rather than values, so the order of the members counts as well.
  EXPECT_EQ(read->data.dump(), entry.data.dump());
  EXPECT_EQ(sha256_bytes(hashed_text(*read)), entry.entry_hash);
}

TEST(SupportLogEntryForm, ObjectMembersAreSortedByKeyAtEveryDepth) {
  const std::string phone_hash = sha256_bytes("+1 555 0100");
  const struct {
    const char* why;
    std::string given;
    std::string written;
  } cases[] = {
      {"flat", R"({"b":1,"a":2,"c":3})", R"({"a":2,"b":1,"c":3})"},
      {"nested objects", R"({"z":{"y":{"x":1,"w":2},"v":3},"u":4})", R"({"u":4,"z":{"v":3,"y":{"w":2,"x":1}}})"},
      {"objects inside arrays, the arrays in their order",
       R"({"list":[{"b":1,"a":2},3,{"d":[{"f":1,"e":2}]}]})",
       R"({"list":[{"a":2,"b":1},3,{"d":[{"e":2,"f":1}]}]})"},
      {"byte order: capitals, then lower case, then other UTF-8",
       R"({"é":1,"b":2,"B":3,"_":4,"a1":5,"a":6})",
       R"({"B":3,"_":4,"a":6,"a1":5,"b":2,"é":1})"},
      {"the redaction marker, redacted before sha256",
       R"({"user":{"phone":"+1 555 0100","name":"Ann"}})",
       R"({"user":{"name":"Ann","phone":{"redacted":true,"sha256":")" + phone_hash + R"("}}})"},
      {"data that is no object", R"([{"b":1,"a":2}])", R"([{"a":2,"b":1}])"},
  };
  for (const auto& c : cases) {
    // ordered_json keeps the given order, so any sorting seen below is done by build_entry and not
    // by the parser.
    const auto entry = build_entry(1, 1000, "app", "info", "e", nlohmann::ordered_json::parse(c.given), std::nullopt);
    const std::string line = entry_line(entry);
    // The neighbouring members are part of the search, so c.written has to be the entire data
    // value and not just a piece of it.
    EXPECT_NE(line.find(",\"data\":" + c.written + ",\"previousHash\":"), std::string::npos) << c.why << ": " << line;
    EXPECT_EQ(entry.entry_hash, sha256_bytes(hashed_text(entry))) << c.why;
  }
}

TEST(SupportLogEntryForm, IsoTimes) {
  // Whole seconds get no fraction, others get three digits, so 50 ms gives ".050". The last two
  // rows are a leap day and the final millisecond of the year 9999.
  const struct {
    std::uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000'000, "2023-11-14T22:13:20+00:00"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123+00:00"},
      {1'700'000'000'050, "2023-11-14T22:13:20.050+00:00"},
      {951'782'400'000, "2000-02-29T00:00:00+00:00"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_from_ms(c.ms), c.text) << c.ms;
  // Beyond what the format may name, the present is written instead.
  EXPECT_EQ(iso_from_ms(185'480'451'504'000'000ULL).substr(0, 2), "20");
}

TEST(SupportLogEntryForm, CategoryChoosesFile) {
  // Categories are compared exactly: a capital, a space or a plural "s" sends the event to
  // events.jsonl.
  const struct {
    const char* category;
    const char* file;
  } cases[] = {
      {"error", "errors.jsonl"},   {"crash", "errors.jsonl"},  {"import", "imports.jsonl"}, {"backup", "imports.jsonl"},
      {"export", "exports.jsonl"}, {"app", "events.jsonl"},    {"", "events.jsonl"},        {"Error", "events.jsonl"},
      {"CRASH", "events.jsonl"},   {" crash", "events.jsonl"}, {"export ", "events.jsonl"}, {"imports", "events.jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_for_category(c.category), c.file) << '"' << c.category << '"';
}

TEST(SupportLogEntryForm, LevelNormalisation) {
  // Unlike categories, levels ignore case, but spaces are not trimmed, and a name that is not
  // known becomes info.
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {
      {"info", "info"},   {"warn", "warn"},   {"WARNING", "warn"}, {"Warn", "warn"},  {"error", "error"},
      {"Error", "error"}, {" error", "info"}, {"error ", "info"},  {"fatal", "info"}, {"", "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_level(c.given), c.stored) << '"' << c.given << '"';
}

TEST(SupportLogEntryForm, ForeignLines) {
  const std::string good = entry_line(build_entry(3, 1000, "app", "info", "e", nlohmann::json::object(), std::nullopt));
  ASSERT_TRUE(read_entry(good));
  // The handwritten lines follow the accepted line further down and spoil one thing each, so a
  // rejection points to that one thing.
  const struct {
    const char* why;
    std::string line;
  } foreign[] = {
      {"blank", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"not an object", "[1,2]"},
      {"no timestampMs", R"({"timestamp":"t","level":"info","category":"a","event":"e","data":1,"entryHash":"h"})"},
      {"negative timestampMs",
       R"({"timestampMs":-1,"timestamp":"t","level":"info","category":"a","event":"e","data":1,"entryHash":"h"})"},
      {"fractional timestampMs",
       R"({"timestampMs":1.5,"timestamp":"t","level":"info","category":"a","event":"e","data":1,"entryHash":"h"})"},
      {"no data", R"({"timestampMs":1,"timestamp":"t","level":"info","category":"a","event":"e","entryHash":"h"})"},
      {"level not text",
       R"({"timestampMs":1,"timestamp":"t","level":2,"category":"a","event":"e","data":1,"entryHash":"h"})"},
      {"key twice",
       R"({"timestampMs":1,"timestamp":"t","level":"info","category":"a","event":"e","data":1,"entryHash":"h","level":"error"})"},
  };
  for (const auto& c : foreign) EXPECT_FALSE(read_entry(c.line)) << c.why;

  // entryNumber and previousHash may be missing; other members are ignored, also repeated.
  const auto minimal = read_entry(
      R"({"timestampMs":7,"timestamp":"t","level":"info","category":"a","event":"e","data":null,"entryHash":"h","x":1,"x":2})");
  ASSERT_TRUE(minimal);
  // Numbering starts at 1, so 0 is free to stand for a missing number.
  EXPECT_EQ(minimal->entry_number, 0u);
  EXPECT_EQ(minimal->timestamp_ms, 7u);
  EXPECT_FALSE(minimal->previous_hash);
}

TEST_F(SupportLogChain, FirstAndSecondEvent) {
  record_event(app, "app", "app.started", "info", nlohmann::json{{"version", "1.0"}, {"arch", "x"}});
  ASSERT_TRUE(std::filesystem::is_directory(logs));
  auto lines = read_json_lines(events);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["entryNumber"], 1);
  EXPECT_TRUE(lines[0]["previousHash"].is_null());
  EXPECT_EQ(lines[0]["data"].dump(), R"({"arch":"x","version":"1.0"})");

  record_event(app, "app", "app.second", "info", nlohmann::json::object());
  lines = read_json_lines(events);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["entryNumber"], 2);
  // This is the link that forms the chain: each entry names the hash of the one before it, and the
  // first has null.
  EXPECT_EQ(lines[1]["previousHash"], lines[0]["entryHash"]);
  EXPECT_TRUE(verify_chain(events).faults.empty());

  // The state takes its time from the entry just written, so both files must show the same
  // millisecond.
  const std::uint64_t at = lines[1]["timestampMs"];
  EXPECT_EQ(read_bytes(state),
            "{\n"
            "  \"events.jsonl\": {\n"
            "    \"file\": \"events.jsonl\",\n"
            "    \"latestEntryNumber\": 2,\n"
            "    \"latestHash\": \"" +
                lines[1]["entryHash"].get<std::string>() +
                "\",\n"
                "    \"updatedAt\": \"" +
                iso_from_ms(at) +
                "\",\n"
                "    \"updatedAtMs\": " +
                std::to_string(at) +
                "\n"
                "  }\n"
                "}\n");
}

TEST_F(SupportLogChain, ErrorLevelIsMirroredIntoErrorsLog) {
  record_event(app, "import", "import.failed", "ERROR", nlohmann::json{{"password", "x"}});
  const auto imports = read_json_lines(logs / "imports.jsonl");
  const auto errors = read_json_lines(logs / "errors.jsonl");
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_EQ(errors.size(), 1u);
  // The mirrored copy changes category to error, keeps the original one as sourceCategory and
  // nests the original data one level deeper.
  EXPECT_EQ(errors[0]["category"], "error");
  EXPECT_EQ(errors[0]["event"], "import.failed");
  EXPECT_EQ(errors[0]["level"], "error");
  EXPECT_EQ(errors[0]["data"]["sourceCategory"], "import");
  EXPECT_EQ(errors[0]["data"]["data"]["password"], imports[0]["data"]["password"]);  // redacted in both
  EXPECT_EQ(imports[0]["data"]["password"]["redacted"], true);

  // An event already in the error category is not mirrored again, and a warning is not mirrored at
  // all. That gives 1 + 1 lines in errors.jsonl and 1 + 1 in imports.jsonl.
  record_event(app, "error", "frontend.error", "error", nlohmann::json::object());
  record_event(app, "import", "import.progress", "warning", nlohmann::json::object());
  EXPECT_EQ(read_lines(logs / "errors.jsonl").size(), 2u);
  EXPECT_EQ(read_lines(logs / "imports.jsonl").size(), 2u);
}

// An entry an earlier version wrote with its data in the order it was given keeps verifying: its
// hash covers its bytes as written, which reading it back keeps. New entries link to it and are
// written sorted.
TEST_F(SupportLogChain, EntriesWrittenInTheGivenOrderStillVerifyAndNewOnesLinkToThem) {
  // The entry must be recent, because the next append rotates the file and would drop one older
  // than thirty days.
  const std::uint64_t at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()) - 1000;
  // This is the entry up to, but not including, its entryHash. Closed with "}" it is the text that
  // gets hashed; continued with the hash it is the stored line.
  const std::string head = "{\"entryNumber\":1,\"timestampMs\":" + std::to_string(at) + ",\"timestamp\":\"" +
                           iso_from_ms(at) +
                           "\",\"level\":\"info\",\"category\":\"app\",\"event\":\"old.order\","
                           "\"data\":{\"zeta\":1,\"alpha\":{\"y\":2,\"x\":3}},\"previousHash\":null";
  const std::string old_hash = sha256_bytes(head + "}");
  const std::string old_line = head + ",\"entryHash\":\"" + old_hash + "\"}";
  std::filesystem::create_directories(logs);
  // No state file is written, so the new entry can find the hash to link to only in this line.
  write_bytes(events, old_line + "\n");

  const auto read = read_entry(old_line);
  ASSERT_TRUE(read);
  EXPECT_EQ(sha256_bytes(hashed_text(*read)), old_hash);

  record_event(app, "app", "new.order", "info", nlohmann::ordered_json::parse(R"({"zeta":1,"alpha":{"y":2,"x":3}})"));
  const auto lines = read_lines(events);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], old_line) << "the old entry is kept as written";
  EXPECT_NE(lines[1].find(R"("data":{"alpha":{"x":3,"y":2},"zeta":1})"), std::string::npos) << lines[1];
  const auto report = verify_chain(events);
  EXPECT_TRUE(report.faults.empty()) << ::testing::PrintToString(report.faults);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["previousHash"], old_hash);
}

TEST_F(SupportLogChain, LostHeadRestartsNumberingButKeepsTheLinks) {
  record(5);
  const auto before = verify_chain(events);
  ASSERT_EQ(before.numbers, one_to(5));
  std::filesystem::remove(state);

  // The number comes from the state and restarts at 1, but the hash is taken from the last entry
  // in the file, so the link holds.
  record(1);
  const auto after = verify_chain(events);
  EXPECT_TRUE(after.faults.empty());
  EXPECT_EQ(after.numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 1}));

  // A state file that is not an object counts as lost too; the next write makes it whole again.
  write_bytes(state, "[]");
  record(1);
  // The damaged state gave no number either, so this entry is a third number 1.
  EXPECT_EQ(verify_chain(events).numbers.back(), 1u);
  EXPECT_TRUE(verify_chain(events).faults.empty());
  EXPECT_EQ(nlohmann::json::parse(read_bytes(state))["events.jsonl"]["latestEntryNumber"], 1);
}

// Appends whose head cannot be recorded (a full disk; here chain-state.json is a mount point, which
// no rename may replace) say so, and the appends after them link to the file's last entry rather
// than to the head the state still names: the chain never forks.
TEST_F(SupportLogChain, AppendsWhoseHeadCannotBeRecordedSaySoAndTheChainStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a file over itself needs root";
  record(3);
  const std::string pinned = state.string();
  // Binding the file over itself leaves it readable, but makes a rename onto it fail as busy.
  auto bound = run_process({"mount", "--bind", pinned, pinned});
  if (!bound || !bound->succeeded()) GTEST_SKIP() << "bind mounts are not available here";
  for (int i = 0; i < 4; ++i) {
    auto recorded = record_event(app, "app", "test.event", "info", nlohmann::json{{"i", i}});
    // The error concerns the head only: the entry itself is already in the log, as the count at
    // the end shows.
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(),
              "the head of events.jsonl could not be recorded in chain-state.json: Device or resource busy");
  }
  ASSERT_TRUE(run_process({"umount", pinned}).has_value());
  // The state is now four entries behind the file, which is what the next append has to cope with.
  EXPECT_EQ(nlohmann::json::parse(read_bytes(state))["events.jsonl"]["latestEntryNumber"], 3);

  EXPECT_TRUE(record_event(app, "app", "test.event", "info", nlohmann::json::object()));
  record(1);
  const auto chain = verify_chain(events);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(chain.faults.empty()) << chain.faults.front();
  // 3 entries before, 4 with the head unrecorded and 2 after make 9, with no number used twice.
  EXPECT_EQ(chain.numbers, one_to(9));
  EXPECT_EQ(nlohmann::json::parse(read_bytes(state))["events.jsonl"]["latestEntryNumber"], 9);
}

TEST_F(SupportLogChain, CutShortLastLineStaysForeign) {
  record(3);
  const auto full = read_lines(events);
  // A crash part-way through a write: the file ends inside a line, without a line feed.
  {
    // The inner block closes the stream, so the cut text is on disk before the next append.
    std::ofstream out(events, std::ios::binary | std::ios::app);
    out << full[2].substr(0, 40);
  }
  // The first round continues from the kept head with number 4; the second has no state and
  // restarts at 1.
  for (bool state_lost : {false, true}) {
    SCOPED_TRACE(state_lost ? "head lost" : "head kept");
    if (state_lost) std::filesystem::remove(state);
    record(1);
    const auto report = verify_chain(events);
    EXPECT_TRUE(report.faults.empty());
    // The foreign line is exactly the 40 characters written, so the append began a new line
    // instead of running on from the cut text.
    EXPECT_EQ(report.foreign_lines, std::vector<std::string>{full[2].substr(0, 40)});
  }
  EXPECT_EQ(verify_chain(events).numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 1}));
}

TEST_F(SupportLogChain, EightThreadsMakeOneChain) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) record_event(app, "app", "load", "info", nlohmann::json{{"t", t}, {"i", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  const auto report = verify_chain(events);
  EXPECT_TRUE(report.faults.empty());
  EXPECT_TRUE(report.foreign_lines.empty());
  // 8 threads with 500 events each make 4000. The numbers are compared in file order, so an entry
  // that is lost, repeated or out of turn fails.
  EXPECT_EQ(report.numbers, one_to(4000));
}

TEST_F(SupportLogChain, TwoProcessesMakeOneChain) {
  // Creates the folder, the log and the state before the fork, so all the processes start from the
  // same head.
  record(1);
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 150; ++i) record_event(app, "app", "child", "info", nlohmann::json{{"c", c}});
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The parent appends while the children do, so three processes compete for the same file.
  record(150);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed would otherwise show only as missing entries.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto report = verify_chain(events);
  EXPECT_TRUE(report.faults.empty());
  // 1 entry before the fork, 2 times 150 from the children and 150 from the parent make 451.
  EXPECT_EQ(report.numbers, one_to(451));
}

TEST_F(SupportLogChain, HeadNumberSaturates) {
  std::filesystem::create_directories(logs);
  // The number is the largest that 64 bits can hold; one more would wrap round to 0, so the next
  // entry repeats it.
  write_bytes(state, R"({"events.jsonl":{"file":"events.jsonl","latestEntryNumber":18446744073709551615,)"
                     R"("latestHash":"abc","updatedAtMs":1,"updatedAt":"x"}})");
  record(1);
  const auto lines = read_json_lines(events);
  EXPECT_EQ(lines[0]["entryNumber"].get<std::uint64_t>(), 18446744073709551615ULL);
  // There is no log file yet, so the link comes from the state alone.
  EXPECT_EQ(lines[0]["previousHash"], "abc");
}

TEST_F(SupportLogChain, StateKeepsMembersItDidNotWrite) {
  std::filesystem::create_directories(logs);
  // Members are given out of order on purpose: the state is written sorted, and the foreign member
  // has to survive with its values intact.
  write_bytes(state, R"({"zz-notes":{"b":[1,2],"a":"kept"},"events.jsonl":{"file":"events.jsonl"}})");
  record(1);  // the events head is unreadable (members missing): numbering starts at 1
  const auto written = nlohmann::json::parse(read_bytes(state));
  EXPECT_EQ(written["zz-notes"], nlohmann::json::parse(R"({"a":"kept","b":[1,2]})"));
  EXPECT_EQ(written["events.jsonl"]["latestEntryNumber"], 1);
  EXPECT_LT(read_bytes(state).find("\"events.jsonl\""), read_bytes(state).find("\"zz-notes\""));
}

TEST_F(SupportLogChain, FilesAreReplacedWholeNotRewrittenInPlace) {
  record(2);
  const std::string old_state = read_bytes(state);
  // A reader that has the old state file open keeps seeing all of it: the new one is renamed into
  // place, so a crash while writing it can never leave a half-written state.
  std::ifstream held(state, std::ios::binary);
  record(1);
  // The stream is read only after the append; a state rewritten in place would show the new text
  // here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), old_state);
  EXPECT_NE(read_bytes(state), old_state);
  // Temporary names must not remain once the new state has been moved into place.
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// --- Rotation

std::string line_at(std::uint64_t timestamp_ms, const nlohmann::json& data = nlohmann::json::object()) {
  // Every line has number 1 and no link, which is enough here because rotation goes by time and
  // does not check the chain.
  return entry_line(build_entry(1, timestamp_ms, "app", "info", "e", data, std::nullopt));
}

TEST_F(SupportLogChain, RotationDropsOnlyEntriesOlderThanThirtyDays) {
  std::filesystem::create_directories(logs);
  // Thirty days are 2'592'000'000 ms, so the cutoff is 5000: the entry at 4999 goes and the one at
  // 5000 stays.
  const std::uint64_t now = 2'592'005'000;
  const std::string invalid_utf8 = "\xFF\xFE not text";
  // Only the entry's own time counts. The timestampMs of 1 inside its data must not get it
  // dropped.
  const std::string fresh_with_old_inner = line_at(6000, nlohmann::json{{"timestampMs", 1}});
  const std::string old_with_escapes = line_at(10, nlohmann::json{{"ctl", "\x01"}});
  // With a key given twice the line is no valid entry, and lines that cannot be read as entries
  // are kept whatever time they seem to name.
  const std::string repeated_key =
      R"({"timestampMs":1,"timestamp":"t","level":"info","category":"a","event":"e","data":1,"entryHash":"h","timestampMs":2})";
  write_bytes(events, line_at(4999) + "\r\n" + line_at(5000) + "\r\n" + "not json\n" + invalid_utf8 + "\n" +
                          line_at(1) + "\n" + fresh_with_old_inner + "\n" + old_with_escapes + "\n" + repeated_key +
                          "\n" + line_at(7000));

  rotate_jsonl(events, now);
  // Once something is dropped the file is written anew: "\r\n" becomes "\n" and the last line
  // gains a line feed. Foreign lines, also those that are not UTF-8, keep their bytes.
  EXPECT_EQ(read_bytes(events), line_at(5000) + "\n" + "not json\n" + invalid_utf8 + "\n" + fresh_with_old_inner +
                                    "\n" + repeated_key + "\n" + line_at(7000) + "\n");
}

TEST_F(SupportLogChain, RotationThatDropsNothingLeavesTheBytes) {
  std::filesystem::create_directories(logs);
  const std::string content = line_at(1) + "\r\n" + "foreign\r\n" + line_at(4999);
  write_bytes(events, content);
  // The first two times are less than thirty days after 0, where an unsigned subtraction would
  // wrap round and make everything look old. The third gives a cutoff of 1, and the entry at 1 is
  // not older than that.
  for (std::uint64_t now : {std::uint64_t{0}, std::uint64_t{2'591'999'999}, std::uint64_t{2'592'000'001}}) {
    rotate_jsonl(events, now);
    EXPECT_EQ(read_bytes(events), content) << now;
  }
  // Rotating a file that does not exist must not create it.
  rotate_jsonl(logs / "absent.jsonl", 9'000'000'000);
  EXPECT_FALSE(std::filesystem::exists(logs / "absent.jsonl"));
}

TEST_F(SupportLogChain, AppendRotatesItsFile) {
  std::filesystem::create_directories(logs);
  write_bytes(events, line_at(1) + "\n");  // 1 January 1970: long past
  record(1);
  const auto lines = read_json_lines(events);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "test.event");
  EXPECT_TRUE(lines[0]["previousHash"].is_null());  // rotated before the head was looked for
}

}  // namespace
}  // namespace corvane::support_logs
