/*
 * Runs the support commands through value_of and error_of, then reads back what they left on disk:
 * JSON lines under support-logs, plain lines in the frontend debug log, and the ZIP bundle. Events
 * land in events.jsonl or errors.jsonl depending on category and level, and debug lines also
 * arrive there as events. The log files grow with each accepted call, so the checks that a log
 * does not exist yet have to come before the first accepted call of their test.
 */
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "commands_test_support.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

class SupportHooks : public CommandsTest {
 protected:
  // Entries come back in file order, so an index stands for the order of the accepted calls. A
  // line that is not valid JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> entries(std::string_view log) {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_of(app_data / "support-logs" / log)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  fs::path debug_log = app_data / "logs" / "frontend-debug.log";
};

TEST_F(SupportHooks, EventsAreRecordedWithTrimmedNamesDefaultLevelAndData) {
  EXPECT_EQ(value_of("record_support_event", {{"category", "  "}, {"event", "x"}}), Json());
  EXPECT_EQ(value_of("record_support_event", {{"category", "app"}, {"event", " \t"}}), Json());
  // Input that is blank after trimming answers null just as a stored event does, so only the
  // absent file shows that nothing was recorded.
  EXPECT_FALSE(fs::exists(app_data / "support-logs" / "events.jsonl"));

  EXPECT_EQ(value_of("record_support_event", {{"category", " app "},
                                              {"event", " frontend.mounted "},
                                              {"data", {{"language", "de"}, {"timeZone", "Europe/Berlin"}}}}),
            Json());
  // Covers two normalisations at once: the level is matched without regard to case and stored as
  // "warn", and null data is stored as an empty object.
  value_of("record_support_event",
           {{"category", "app"}, {"event", "support_bundle.requested"}, {"level", "WaRnInG"}, {"data", nullptr}});
  value_of(
      "record_support_event",
      {{"category", "app"}, {"event", "support_bundle.ui_failed"}, {"level", "error"}, {"data", {{"error", "x"}}}});

  auto events = entries("events.jsonl");
  // Five calls were made and the two with blank names left no entry, which leaves three.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["category"], "app");
  EXPECT_EQ(events[0]["event"], "frontend.mounted");
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["data"], (nlohmann::json{{"language", "de"}, {"timeZone", "Europe/Berlin"}}));
  EXPECT_EQ(events[1]["level"], "warn");
  EXPECT_EQ(events[1]["data"], nlohmann::json::object());
  EXPECT_EQ(events[2]["level"], "error");
  // An error of another category is mirrored into the error log.
  auto errors = entries("errors.jsonl");
  // Of the levels info, warn and error, only the error entry is copied here.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["event"], "support_bundle.ui_failed");
  EXPECT_EQ(errors[0]["data"]["sourceCategory"], "app");
}

// The page's data is stored with the members of every object sorted by key, at every depth, in
// the entry and in the entry mirrored into the error log.
TEST_F(SupportHooks, EventDataIsStoredWithItsMembersSortedByKey) {
  // The members are deliberately out of order, also inside the array element. Json keeps insertion
  // order, so the sorting has to come from the command.
  const Json data = Json::parse(
      R"({"message":"boom","source":"app.js","line":3,"column":7,"stack":{"zeta":1,"alpha":[{"b":1,"a":2}]}})");
  value_of("record_support_event",
           {{"category", "error"}, {"event", "frontend.error"}, {"level", "error"}, {"data", data}});
  value_of("record_support_event",
           {{"category", "app"}, {"event", "support_bundle.ui_failed"}, {"level", "error"}, {"data", data}});

  // Sorting applies to object members only; an array keeps the order of its elements.
  const std::string sorted = R"({"column":7,"line":3,"message":"boom","source":"app.js","stack":{"alpha":[{"a":2,"b":1}],"zeta":1}})";
  // Read as raw text, because parsing into nlohmann::json would sort the keys itself and hide a
  // wrong order.
  const auto errors = lines_of(app_data / "support-logs" / "errors.jsonl");
  const auto events = lines_of(app_data / "support-logs" / "events.jsonl");
  // The event of category "error" goes to the error log alone, while the "app" event goes to both
  // files: two lines here, one there.
  ASSERT_EQ(errors.size(), 2u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("\"data\":" + sorted + ","));
  EXPECT_THAT(events[0], ::testing::HasSubstr("\"data\":" + sorted + ","));
  // The mirrored entry wraps the page's data in a second object next to sourceCategory, so the
  // original sits one level deeper than in errors[0].
  EXPECT_THAT(errors[1], ::testing::HasSubstr("\"data\":{\"data\":" + sorted + ",\"sourceCategory\":\"app\"}"));
}

TEST_F(SupportHooks, DebugLinesCarryTheScopeAndCannotStartLinesOfTheirOwn) {
  value_of("append_frontend_debug_log", {{"scope", "export"}, {"message", "   "}});
  EXPECT_FALSE(fs::exists(debug_log));

  value_of("append_frontend_debug_log", {{"scope", "  export "}, {"message", " started "}});
  value_of("append_frontend_debug_log", {{"scope", ""}, {"message", "plain"}});
  // Line feed, carriage return, U+2028 and U+0085 can each end a line for some reader. Written
  // raw, the text after the first break would look like a stamped entry of its own.
  value_of("append_frontend_debug_log",
           {{"scope", "ui"}, {"message", "one\n[1700000000000] forged\r\nline\u2028sep\u0085nel"}});
  // The doubled backslashes expect the escapes as visible text, so one call yields one line. An
  // empty scope drops the brackets altogether.
  EXPECT_EQ(unstamped_lines(debug_log),
            (std::vector<std::string>{"[export] started", "plain",
                                      "[ui] one\\n[1700000000000] forged\\r\\nline\\u2028sep\\u0085nel"}));
  // Each line is mirrored into the support log as app / frontend.debug.
  auto events = entries("events.jsonl");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["event"], "frontend.debug");
  EXPECT_EQ(events[2]["data"]["message"], "[ui] one\\n[1700000000000] forged\\r\\nline\\u2028sep\\u0085nel");
}

TEST_F(SupportHooks, TheSupportBundleIsWrittenWhereTheUserChose) {
  EXPECT_EQ(error_of("create_support_bundle", {{"destinationPath", " \n "}}),
            "Choose where to save the support bundle.");
  value_of("record_support_event", {{"category", "app"}, {"event", "frontend.mounted"}});

  const fs::path destination = dir.path() / "out" / "support.zip";
  // The parent folder has to exist first; the command reports a missing folder instead of creating
  // it.
  fs::create_directories(destination.parent_path());
  Json bundle = value_of("create_support_bundle", {{"destinationPath", "  " + destination.string() + " "}});
  ASSERT_TRUE(fs::exists(destination));
  EXPECT_EQ(bundle["path"], destination.string());
  EXPECT_GT(bundle["fileCount"].get<std::uint64_t>(), 0u);
  // The total is the size of the finished archive, not the sum of the files packed into it.
  EXPECT_EQ(bundle["totalBytes"], fs::file_size(destination));
  std::vector<std::string> keys;
  // Iteration follows insertion order, so this pins the order in which the page receives the
  // members.
  for (auto it = bundle.begin(); it != bundle.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "fileCount", "totalBytes"}));
}

TEST_F(SupportHooks, TheBundleGoesOnlyToAZipFileOrWhereTheSaveDialogPointed) {
  value_of("record_support_event", {{"category", "app"}, {"event", "frontend.mounted"}});
  const fs::path folder = dir.path() / "chosen";
  fs::create_directories(folder);
  const fs::path notes = folder / "notes.txt";
  write_file(notes, "keep me");
  // The name ends in .zip, so the name rule alone would accept it and the file-type check has to
  // refuse it. Opening a FIFO for writing can block until a reader appears.
  const fs::path fifo = folder / "pipe.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_zip = "The support bundle is a ZIP archive: choose a file name ending in .zip.";

  struct Case {
    std::string destination;
    std::string error;  // empty: written
  };
  // Only the last extension counts, so bundle.zip.txt is refused, and its case does not matter, so
  // Bundle.ZIP is written. A relative name gets the same text as a blank one.
  const Case cases[] = {
      {folder.string(), fmt::format("The support bundle is saved as a file, but {} is a folder.", folder.string())},
      {folder.string() + "/", fmt::format("The support bundle is saved as a file, but {}/ is a folder.", folder.string())},
      {notes.string(), not_zip},
      {"support.zip", "Choose where to save the support bundle."},
      {(folder / "bundle.zip.txt").string(), not_zip},
      {(folder / "missing" / "b.zip").string(), fmt::format("The folder {} does not exist.", (folder / "missing").string())},
      {fifo.string(), fmt::format("The support bundle cannot replace {}: it is not a regular file.", fifo.string())},
      {(folder / "Bundle.ZIP").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    if (c.error.empty()) {
      EXPECT_EQ(value_of("create_support_bundle", {{"destinationPath", c.destination}})["path"], c.destination);
      EXPECT_TRUE(fs::is_regular_file(c.destination));
    } else {
      EXPECT_EQ(error_of("create_support_bundle", {{"destinationPath", c.destination}}), c.error);
    }
  }
  // A refusal must leave no trace: the existing file keeps its content and the missing folder is
  // not created.
  EXPECT_EQ(read_file(notes), "keep me");
  EXPECT_FALSE(fs::exists(folder / "missing"));

  // A file the user picked in the save dialog is written whatever its name; a folder never is.
  app.save_dialog_answers = {notes.string(), folder.string()};
  // The leading space is trimmed before the path is compared with the dialog's answers, which hold
  // it without the space.
  EXPECT_EQ(value_of("create_support_bundle", {{"destinationPath", " " + notes.string()}})["path"], notes.string());
  // ZIP archives begin with the letters PK, so the notes really were replaced by the bundle.
  EXPECT_EQ(read_file(notes).substr(0, 2), "PK");
  EXPECT_EQ(error_of("create_support_bundle", {{"destinationPath", folder.string()}}),
            fmt::format("The support bundle is saved as a file, but {} is a folder.", folder.string()));
}

TEST_F(SupportHooks, WithoutADataFolderTheHooksFailWithTheResolverText) {
  app.app_data_.clear();
  EXPECT_EQ(error_of("record_support_event", {{"category", "app"}, {"event", "x"}}), "no home folder");
  EXPECT_EQ(error_of("append_frontend_debug_log", {{"scope", ""}, {"message", "x"}}), "no home folder");
}

}  // namespace
}  // namespace corvane::commands
