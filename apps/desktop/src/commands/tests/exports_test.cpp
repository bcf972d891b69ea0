/*
 * Drives the four export commands from request to result and checks what each leaves behind: the
 * answer, the log lines, the folders on disk, the job rows and the progress events. Most tests go
 * through a helper that empties the logs folder, calls one command and then gathers the export
 * logs, so a test sees only the lines of its own call. One fixture imports a backup first and
 * exports its busiest conversation; its base imports nothing, for the tests about a missing
 * library or broken preferences. Tests that must stop an export midway run it on its own thread
 * and block it inside the event callback of a fake application. There the order of signals
 * matters: the export must be released before its result is awaited.
 */
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "commands_test_support.hpp"
#include "corvane/export_printing/browser_search.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/store/write_turns.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

// Answers both an unknown conversation and an unknown import, so a caller cannot tell from the
// text which of the two was not found.
constexpr std::string_view kGone = "The selected import or conversation is no longer available for export.";
constexpr std::string_view kNoMessages = "No messages matched the selected conversation and date range.";
// The failure the fixture's own application gives when asked for a print window; `PrintingApp`
// below answers success instead.
constexpr std::string_view kNoWindowText =
    "Could not schedule the macOS print window: the application shows no windows";

// Used by the tests that expect the same answer from every format. Their loops still treat the PDF
// command apart where logs are compared, because it logs a request before checking it.
const std::vector<std::string> kCommands = {"start_html_export", "start_pdf_export", "start_json_export",
                                            "start_xlsx_export"};

// A request of the command's type with every required key, for `chat_id` of `import_id`.
Json base_request(std::string_view command, const std::string& import_id, std::int64_t chat_id) {
  // The keys shared by all four formats. The date bounds, `outputRoot` and `zipPassword` are left
  // out because a request is valid without them; tests add them when they matter.
  Json request = {{"importId", import_id}, {"chatId", chat_id},         {"ownerLabel", "Me"}, {"order", "oldestFirst"},
                  {"includeMedia", false}, {"createZipPackage", false}, {"timeZone", "UTC"},  {"appLanguage", "en"}};
  // `update` merges these keys into the shared ones, so the order of the blocks does not matter as
  // long as no two blocks set the same key for one command.
  if (command == "start_html_export" || command == "start_pdf_export") {
    request.update({{"inlineImages", false},
                    {"imageSize", "medium"},
                    {"showServiceType", false},
                    {"includeContactNames", false},
                    {"includeMessageIndexAppendix", false},
                    {"includeAttachmentAppendix", false}});
  }
  if (command == "start_html_export") request["includeTechnicalAppendix"] = false;
  if (command == "start_pdf_export") {
    request.update({{"includeHeaderSection", true},
                    {"includeStatisticsSection", true},
                    {"printerFriendly", true},
                    {"paperSize", "letter"},
                    {"transcriptStyle", "formal"}});
  }
  // The technical appendix is switched on here, which is why the expected start lines of these two
  // formats read `include_technical_appendix=true`.
  if (command == "start_json_export" || command == "start_xlsx_export") {
    request.update({{"includeTechnicalAppendix", true}, {"includeAttachmentAppendix", false}});
  }
  return request;
}

// An application whose print window opens at once, as the desktop's does once its page has loaded.
class PrintingApp : public app::testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  // Calls `answer` before it returns, on the caller's own thread, so code that waits for the
  // answer afterwards finds it already given.
  std::expected<void, std::string> open_print_window(app::PrintWindowRequest request,
                                                     app::PrintWindowAnswer answer) override {
    urls.push_back(request.url);
    answer({});
    return {};
  }
  // One entry for each window asked for, so that a test can check that exactly one was opened.
  std::vector<std::string> urls;
};

// Helpers shared by the tests with and without a library. This class imports nothing itself, so a
// test built directly on it has no library until it makes one.
class ExportsTest : public CommandsTest {
 protected:
  // What one export call left: its answer and the lines of the export logs (stamps removed).
  struct Outcome {
    CommandResult result;
    std::vector<std::string> log;
  };

  // Empties the logs folder first, so that lines from the fixture's import or from an earlier call
  // in the same test cannot appear in the outcome. The logs are read as soon as the call has
  // returned, so this suits only calls that have finished their logging by then.
  Outcome run(std::string_view command, const Json& request) {
    fs::remove_all(logs_dir);
    CommandResult result = call(command, {{"request", request}});
    return {std::move(result), export_log_lines()};
  }

  // The lines of every export-*.log, oldest file first.
  std::vector<std::string> export_log_lines() {
    std::vector<fs::path> files;
    std::error_code ignored;
    // With an error code in place of an exception, a logs folder that does not exist gives an
    // empty loop and so an empty list. That is how the tests can expect "nothing logged" after the
    // folder was removed.
    for (const auto& entry : fs::directory_iterator(logs_dir, ignored)) {
      if (entry.path().filename().string().starts_with("export-")) files.push_back(entry.path());
    }
    // A directory iterator promises no order, so the names are sorted. Text order equals age only
    // as long as the file names sort by time.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
      for (auto& line : unstamped_lines(file)) lines.push_back(std::move(line));
    }
    return lines;
  }

  // The lines the command wrote itself, without the pipeline's stage lines.
  static std::vector<std::string> own_lines(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log) {
      // A line such as "job=export-1 stage=..." is dropped, while "Starting JSON export for ..."
      // is kept. Order is preserved, so tests can address the remaining lines by index.
      if (!line.starts_with("job=")) out.push_back(line);
    }
    return out;
  }

  // Looks only directly below `root` and returns the names in no fixed order. A ZIP lies beside
  // its folder and shares its prefix, so an export with a ZIP gives two names. A missing root
  // gives an empty list.
  std::vector<std::string> export_folders(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root, ignored)) {
      if (entry.path().filename().string().starts_with("export-")) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::size_t job_count() {
    // Without a library file the count is zero by definition; the command is asked only when there
    // is a library to list from.
    if (!fs::exists(app_data / "library.sqlite3")) return 0;
    return value_of("list_export_jobs", {{"limit", 1000u}}).size();
  }

  // Counts since the application was created: `run` does not clear the events. A zero at the end
  // of a test therefore covers every call the test made.
  std::size_t progress_events() {
    return static_cast<std::size_t>(std::count_if(app.emitted.begin(), app.emitted.end(),
                                                  [](const auto& event) { return event.first == "export-progress"; }));
  }

  // Both paths are built from members of the base class, which are initialised before these.
  fs::path logs_dir = app_data / "logs";
  // Where exports land when neither the request nor the saved preferences name a folder.
  fs::path workspace = home / "Corvane Exports";
};

// Exports over a real library: the ios16 backup imported, its busiest chat chosen.
class Exports : public ExportsTest {
 protected:
  // Runs before each test, so every test starts with its own import and with no export job yet.
  void SetUp() override {
    import_id = value_of("ingest_backup_to_store", {{"backupPath", plain_backup("ios16").string()}})["importId"];
    Json busiest;
    for (const Json& chat : value_of("list_review_chats", {{"importId", import_id}})) {
      // The null check takes the first conversation whatever its count; after that only a strictly
      // larger count replaces it, so the first of several equal ones wins. With no conversation at
      // all, reading the null `chatId` into an integer below would throw and fail the test here.
      if (busiest.is_null() || chat["messageCount"] > busiest["messageCount"]) busiest = chat;
    }
    chat_id = busiest["chatId"];
    message_count = busiest["messageCount"];
    // Serves the range tests as a bound that lies exactly on a message.
    first_message_ms = busiest["firstMessageAtMs"];
  }

  Json request(std::string_view command) { return base_request(command, import_id, chat_id); }

  // A folder on PATH without any browser, and no browser named by OSTREL_PDF_BROWSER.
  struct NoBrowser {
    // Closes both ways of finding a browser: the variable names a file that does not exist, and
    // `PATH` holds a single folder that is empty. The members hold the changed environment, so the
    // object must be built before the export starts and stay in scope until it has ended.
    explicit NoBrowser(const fs::path& folder)
        : override_env("OSTREL_PDF_BROWSER", (folder / "no-such-browser").string()),
          path_env("PATH", (folder / "empty-bin").string()) {
      fs::create_directories(folder / "empty-bin");
    }
    ScopedEnv override_env;
    ScopedEnv path_env;
  };

  std::string import_id;
  std::int64_t chat_id = 0;
  std::uint64_t message_count = 0;
  std::int64_t first_message_ms = 0;
};

TEST_F(Exports, AMalformedRequestIsRefusedBeforeAnythingHappens) {
  // Each case breaks a request in a different way: a missing key, an unknown word for a choice,
  // null for a string, a string in place of the whole request, and no request at all. The expected
  // texts name the command and, where one exists, the offending key or value.
  Json no_order = request("start_json_export");
  no_order.erase("order");
  Json bad_size = request("start_html_export");
  bad_size["imageSize"] = "huge";
  Json null_zone = request("start_pdf_export");
  null_zone["timeZone"] = nullptr;
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"start_json_export",
       {{"request", no_order}},
       "invalid args `request` for command `start_json_export`: missing field `order`"},
      {"start_html_export",
       {{"request", bad_size}},
       "invalid args `request` for command `start_html_export`: unknown variant `huge`, expected one of `small`, "
       "`medium`, `large`"},
      {"start_pdf_export",
       {{"request", null_zone}},
       "invalid args `request` for command `start_pdf_export`: invalid type: null, expected a string"},
      {"start_xlsx_export",
       {{"request", "x"}},
       "invalid args `request` for command `start_xlsx_export`: invalid type: string \"x\", expected struct "
       "StartXlsxExportRequest"},
      {"start_pdf_export", Json::object(),
       "invalid args `request` for command `start_pdf_export`: command start_pdf_export missing required key request"},
  };
  // The fixture's import has already run, so the folder is removed to make its absence below proof
  // that the refused calls logged nothing.
  fs::remove_all(logs_dir);
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command;
  EXPECT_FALSE(fs::exists(logs_dir));
  EXPECT_FALSE(fs::exists(workspace)) << "the workspace is resolved only for a request that reads";
  EXPECT_EQ(job_count(), 0u);
  EXPECT_EQ(progress_events(), 0u);
}

TEST_F(Exports, AFailedPreCheckLeavesNoFolderNoJobAndOnlyThePdfLogsIt) {
  // The changes are laid over each format's request. The two range cases also fix that the upper
  // bound is exclusive: with the first message at time T, `dateToUtcMs` = T does not match that
  // message, so the range from T to T is empty, and so is everything before T.
  const struct {
    const char* what;
    Json changes;
    std::string_view error;
  } situations[] = {
      {"deleted chat", {{"chatId", 987654321}}, kGone},
      {"unknown import", {{"importId", "import-unknown"}}, kGone},
      {"empty range", {{"dateFromUtcMs", first_message_ms}, {"dateToUtcMs", first_message_ms}}, kNoMessages},
      {"range before the first message", {{"dateToUtcMs", first_message_ms}}, kNoMessages},
  };
  for (const auto& situation : situations) {
    for (const std::string& command : kCommands) {
      Json r = request(command);
      // Replaces keys the request already has, such as `chatId`, and adds those it lacks, such as
      // the date bounds.
      r.update(situation.changes);
      Outcome outcome = run(command, r);
      ASSERT_FALSE(outcome.result.has_value()) << situation.what << " " << command;
      EXPECT_EQ(outcome.result.error(), situation.error) << situation.what << " " << command;
      // The PDF command notes the request before it looks for the conversation, so a failed check
      // leaves two lines, the receipt and the reason. The other formats write their first line
      // only after the check, and so leave none.
      if (command == "start_pdf_export") {
        EXPECT_EQ(outcome.log, (std::vector<std::string>{
                                   fmt::format("PDF export request received import_id={} chat_id={} output_root={}",
                                               r["importId"].get<std::string>(), r["chatId"].get<std::int64_t>(),
                                               workspace.string()),
                                   fmt::format("PDF export scope build failed: {}", situation.error)}))
            << situation.what;
      } else {
        EXPECT_EQ(outcome.log, std::vector<std::string>{}) << situation.what << " " << command;
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(workspace)) << "the export root exists from the pre-check on";
  // Checked once after all sixteen calls, so a folder left by any one of them would show here.
  EXPECT_EQ(export_folders(workspace), std::vector<std::string>{});
  EXPECT_EQ(job_count(), 0u);
  EXPECT_EQ(progress_events(), 0u);
}

TEST_F(Exports, PageTextInOurLinesCannotStartALineOfItsOwn) {
  Json r = request("start_pdf_export");
  // The line break is a real one, and what follows it is shaped like a stamped log line of its
  // own. In the log it must appear as the two characters backslash and n.
  r["importId"] = "gone\n[1700000000000] PDF export completed job_id=export-1";
  Outcome outcome = run("start_pdf_export", r);
  EXPECT_EQ(outcome.result.error(), kGone);
  // The receipt and the failure. Had the line break been written as it came, the reader would have
  // found three lines.
  ASSERT_EQ(outcome.log.size(), 2u);
  EXPECT_EQ(outcome.log[0],
            fmt::format("PDF export request received import_id=gone\\n[1700000000000] PDF export completed "
                        "job_id=export-1 chat_id={} output_root={}",
                        chat_id, workspace.string()));

  // The page's own debug lines about exports are escaped the same way.
  value_of("append_frontend_debug_log",
           {{"scope", "export"}, {"message", "PDF export failed: x\r\n[1700000000000] PDF export completed\u2028y"}});
  // Carriage return, line feed and the Unicode line separator U+2028 are each written out as a
  // visible escape, so the whole message remains one line.
  EXPECT_EQ(
      unstamped_lines(logs_dir / "frontend-debug.log"),
      std::vector<std::string>{"[export] PDF export failed: x\\r\\n[1700000000000] PDF export completed\\u2028y"});
}

TEST_F(Exports, JsonExportLogsItsStartAndSuccessAndAnswersTheSummary) {
  Outcome outcome = run("start_json_export", request("start_json_export"));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  const Json& summary = *outcome.result;
  // The expected list is not alphabetical, so this relies on the Json type keeping keys in the
  // order they were added. A missing, extra or moved key fails the comparison.
  std::vector<std::string> keys;
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"exportJobId", "format", "outputDir", "reportPath", "reportKind", "manifestPath",
                                      "zipPath", "zipPasswordProtected", "manualSaveRequired", "manualSaveInstructions",
                                      "zipSkippedReason", "messageCount", "attachmentCount", "copiedAttachmentCount",
                                      "missingAttachmentCount", "notKeptAttachmentCount",
                                      "retainedCopyUnavailableCount", "createdAtMs", "finishedAtMs"}));
  EXPECT_EQ(summary["format"], "json");
  EXPECT_EQ(summary["messageCount"], message_count);
  // The key is present with null rather than left out, and the matching log line ends in
  // "zip_path=" with nothing after it.
  EXPECT_EQ(summary["zipPath"], nullptr);
  const std::string job_id = summary["exportJobId"];
  EXPECT_EQ(summary["outputDir"], (workspace / job_id).string());
  EXPECT_TRUE(fs::is_regular_file(summary["reportPath"].get<std::string>()));

  // The job id and paths are taken from the answer, so this also proves that the log and the
  // answer name the same export.
  EXPECT_EQ(own_lines(outcome.log),
            (std::vector<std::string>{
                fmt::format("Starting JSON export for import_id={} chat_id={} include_media=false "
                            "include_technical_appendix=true include_attachment_appendix=false "
                            "create_zip_package=false zip_password_protected=false output_root={}",
                            import_id, chat_id, workspace.string()),
                fmt::format("JSON export completed job_id={} output_dir={} report_path={} zip_path=", job_id,
                            summary["outputDir"].get<std::string>(), summary["reportPath"].get<std::string>())}));
  // The pipeline's stage lines sit between the two, in the same file.
  ASSERT_GT(outcome.log.size(), 3u);
  // The first pipeline line comes directly after the start line, already carrying the job id that
  // the answer reports.
  EXPECT_TRUE(outcome.log[1].starts_with("job=" + job_id + " stage=")) << outcome.log[1];
  EXPECT_FALSE(outcome.log.front().starts_with("job="));

  // Progress reached the page through the application handle, ending with the completed stage.
  ASSERT_GT(progress_events(), 0u);
  // Searching from the back finds the last progress event even if other events were sent after it.
  // The assertion above guarantees a match; without one, the end iterator would be dereferenced.
  const Json& last = std::find_if(app.emitted.rbegin(), app.emitted.rend(), [](const auto& event) {
                       return event.first == "export-progress";
                     })->second;
  EXPECT_EQ(last["exportJobId"], job_id);
  EXPECT_EQ(last["stage"], "completed");

  Json jobs = value_of("list_export_jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["exportJobId"], job_id);
  EXPECT_EQ(jobs[0]["status"], "completed");
}

TEST_F(Exports, XlsxExportToAChosenFolderWithAPasswordNeverWritesThePassword) {
  const std::string password = "Zip-Secret-4711";
  const fs::path chosen = dir.path() / "chosen";
  Json r = request("start_xlsx_export");
  r["outputRoot"] = chosen.string() + "/";  // logged as received, trailing slash and all
  r["createZipPackage"] = true;
  r["zipPassword"] = password;
  Outcome outcome = run("start_xlsx_export", r);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  const Json& summary = *outcome.result;
  const std::string job_id = summary["exportJobId"];
  // An assertion rather than an expectation, because the path is read as a string further down and
  // null would throw there.
  ASSERT_TRUE(summary["zipPath"].is_string());
  EXPECT_EQ(summary["zipPasswordProtected"], true);
  std::vector<std::string> written = export_folders(chosen);
  // Directory order is not fixed, so the names are sorted; the folder's name is a prefix of the
  // ZIP's and therefore comes first.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{job_id, job_id + ".zip"}));
  EXPECT_TRUE(fs::is_directory(chosen / job_id));
  // A request with its own folder puts nothing in the default one.
  EXPECT_EQ(export_folders(workspace), std::vector<std::string>{});

  // The log tells only whether a password was given, as `zip_password_protected=true`, and repeats
  // the output root with its trailing slash.
  EXPECT_EQ(own_lines(outcome.log),
            (std::vector<std::string>{
                fmt::format("Starting XLSX export for import_id={} chat_id={} include_media=false "
                            "include_technical_appendix=true include_attachment_appendix=false "
                            "create_zip_package=true zip_password_protected=true output_root={}/",
                            import_id, chat_id, chosen.string()),
                fmt::format("XLSX export completed job_id={} output_dir={} report_path={} zip_path={}", job_id,
                            summary["outputDir"].get<std::string>(), summary["reportPath"].get<std::string>(),
                            summary["zipPath"].get<std::string>())}));

  // Neither the data folder (logs, support logs, library) nor the export itself holds the password.
  for (const fs::path& root : {app_data, chosen}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_file(entry.path()).find(password), std::string::npos) << entry.path();
    }
  }
}

TEST_F(Exports, HtmlExportWithABlankPasswordIsNotProtected) {
  Json r = request("start_html_export");
  r["createZipPackage"] = true;
  // A space, a tab and the ideographic space U+3000. The string is not empty, yet it must count as
  // no password, and trimming only ASCII blanks would leave the last character over. The ZIP
  // itself is still made, just without protection.
  r["zipPassword"] = " \t\u3000";
  r["inlineImages"] = true;
  Outcome outcome = run("start_html_export", r);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  const Json& summary = *outcome.result;
  EXPECT_EQ(summary["format"], "html");
  EXPECT_EQ(summary["reportKind"], "html");
  EXPECT_EQ(summary["zipPasswordProtected"], false);
  EXPECT_TRUE(summary["zipPath"].is_string());
  EXPECT_TRUE(fs::is_regular_file(summary["reportPath"].get<std::string>()));
  // The HTML command has its own wording: its start line names no format options beyond inline
  // images, and its last line gives message and attachment counts where the others give the report
  // and ZIP paths.
  EXPECT_EQ(
      own_lines(outcome.log),
      (std::vector<std::string>{
          fmt::format("Starting HTML export for import_id={} chat_id={} include_media=false inline_images=true "
                      "create_zip_package=true zip_password_protected=false output_root={}",
                      import_id, chat_id, workspace.string()),
          fmt::format("Export complete: export_job_id={} output_dir={} messages={} attachments={}",
                      summary["exportJobId"].get<std::string>(), summary["outputDir"].get<std::string>(),
                      summary["messageCount"].get<std::uint64_t>(), summary["attachmentCount"].get<std::uint64_t>())}));
}

TEST_F(Exports, TwoExportsStartedTogetherGetTheirOwnJobsAndFolders) {
  // The callbacks may run on different task threads at the same time, so adding to the list is
  // guarded.
  std::mutex mutex;
  std::vector<CommandResult> answers;
  for (int i = 0; i < 2; ++i) {
    // The callback holds references to the local mutex and list, so every task must be joined
    // before either goes out of scope.
    EXPECT_TRUE(dispatcher.dispatch_invoke("start_json_export", {{"request", request("start_json_export")}},
                                           [&](CommandResult result) {
                                             std::lock_guard lock(mutex);
                                             answers.push_back(std::move(result));
                                           }));
  }
  // After this no callback can still be running, which is why the answers are read below without
  // the lock.
  join_tasks();
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].has_value()) << answers[0].error();
  ASSERT_TRUE(answers[1].has_value()) << answers[1].error();
  // Which export answers first is not fixed, so the two are compared with each other and not with
  // expected ids.
  EXPECT_NE((*answers[0])["exportJobId"], (*answers[1])["exportJobId"]);
  EXPECT_NE((*answers[0])["outputDir"], (*answers[1])["outputDir"]);
  // No ZIP was asked for, so two names mean two folders.
  EXPECT_EQ(export_folders(workspace).size(), 2u);
  Json jobs = value_of("list_export_jobs");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["status"], "completed");
  EXPECT_EQ(jobs[1]["status"], "completed");
}

TEST_F(Exports, APdfWithoutBrowserWhosePrintWindowFailsFailsWithItsText) {
  // Has to exist before the export starts, or a browser on the test machine could print the report
  // and the fallback would not be reached.
  NoBrowser no_browser(dir.path());
  Outcome outcome = run("start_pdf_export", request("start_pdf_export"));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error(), kNoWindowText);

  const std::vector<std::string> own = own_lines(outcome.log);
  // The receipt, the start, the switch to the fallback and the failure, in that order.
  ASSERT_EQ(own.size(), 4u);
  EXPECT_EQ(own[0], fmt::format("PDF export request received import_id={} chat_id={} output_root={}", import_id,
                                chat_id, workspace.string()));
  EXPECT_EQ(own[1], fmt::format("Starting PDF export for import_id={} chat_id={} include_media=false "
                                "inline_images=false printer_friendly=true paper_size=Letter create_zip_package=false "
                                "zip_password_protected=false output_root={}",
                                import_id, chat_id, workspace.string()));
  // A failed call answers with a text and no summary, so the job id is unknown here. Only the two
  // ends of the path are checked: the workspace with "/export-", and the printable page's file
  // name.
  EXPECT_TRUE(
      own[2].starts_with("Using macOS PDF fallback with printable_html_path=" + workspace.string() + "/export-"))
      << own[2];
  EXPECT_TRUE(own[2].ends_with("/report.print.html")) << own[2];
  EXPECT_EQ(own[3], fmt::format("PDF export failed: {}", kNoWindowText));

  // Unlike a failed pre-check, which leaves no job, a failure at this late point keeps its job
  // row, marked as failed and with the same text the caller got.
  Json jobs = value_of("list_export_jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"], "failed");
  EXPECT_EQ(jobs[0]["errorText"], kNoWindowText);
}

TEST_F(Exports, APdfWithoutBrowserIsSavedByHandOnceThePrintDialogOpens) {
  NoBrowser no_browser(dir.path());
  // A second application over the same data folder, so it works on the library the fixture has
  // filled. It needs its own dispatcher, since the fixture's is bound to the application whose
  // print window fails.
  PrintingApp printing(app_data);
  // Runs each task in place on the calling thread, so the answer has arrived when
  // `dispatch_invoke` returns and nothing needs joining.
  app::Dispatcher printing_dispatcher(printing, [](std::function<void()> task) { task(); });
  register_export_commands(printing_dispatcher);
  Json r = request("start_pdf_export");
  r["createZipPackage"] = true;
  // Done by hand here because `run` would send the command through the fixture's dispatcher.
  fs::remove_all(logs_dir);
  std::optional<CommandResult> answer;
  printing_dispatcher.dispatch_invoke("start_pdf_export", {{"request", r}},
                                      [&](CommandResult result) { answer = std::move(result); });
  // Two separate questions: this one asks whether the callback was called at all, the next whether
  // the export succeeded.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  const Json& summary = **answer;
  EXPECT_EQ(summary["manualSaveRequired"], true);
  EXPECT_EQ(summary["reportKind"], "html");
  // A ZIP was requested, but the export still succeeds without one, and the completion line below
  // ends in an empty `zip_path=`.
  EXPECT_EQ(summary["zipPath"], nullptr) << "no ZIP without a PDF";
  EXPECT_EQ(printing.urls.size(), 1u);

  const std::string report_path = summary["reportPath"];
  const std::vector<std::string> own = own_lines(export_log_lines());
  // One line more than when the window fails: the opened dialog is logged, and then completion
  // takes the place of the failure.
  ASSERT_EQ(own.size(), 5u);
  EXPECT_EQ(own[2], "Using macOS PDF fallback with printable_html_path=" + report_path);
  EXPECT_EQ(own[3], "macOS print dialog opened successfully");
  EXPECT_EQ(own[4], fmt::format("PDF export completed job_id={} output_dir={} report_path={} report_kind=html "
                                "manual_save_required=true zip_path=",
                                summary["exportJobId"].get<std::string>(), summary["outputDir"].get<std::string>(),
                                report_path));
}

TEST_F(Exports, APdfIsPrintedByTheBrowserWhenOneIsInstalled) {
  // Asks the same search the exports rely on, with the real environment, so a machine without a
  // browser skips the test instead of failing it.
  if (!report::find_pdf_browser(report::BrowserSearchInputs::from_environment())) {
    GTEST_SKIP() << "no Chromium-family browser installed";
  }
  Outcome outcome = run("start_pdf_export", request("start_pdf_export"));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  const Json& summary = *outcome.result;
  EXPECT_EQ(summary["reportKind"], "pdf");
  EXPECT_EQ(summary["manualSaveRequired"], false);
  const std::string report_path = summary["reportPath"];
  // Every PDF file begins with these characters, so an HTML report under a PDF name would be
  // caught.
  EXPECT_TRUE(read_file(report_path).starts_with("%PDF"));
  const std::vector<std::string> own = own_lines(outcome.log);
  // Receipt, start and completion; no fallback line may appear when a browser did the printing.
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[2], fmt::format("PDF export completed job_id={} output_dir={} report_path={} report_kind=pdf "
                                "manual_save_required=false zip_path=",
                                summary["exportJobId"].get<std::string>(), summary["outputDir"].get<std::string>(),
                                report_path));
}

TEST_F(Exports, PipelineFailuresAndThrowsAreLoggedInEachFormatsWords) {
  // The prefixes differ by format and are fixed word for word, down to the lower-case "export
  // thread join failed", which PDF and JSON share.
  const struct {
    std::string command;
    exports::ExportFormat format;
    std::string failure_prefix;
    std::string join_prefix;
  } formats[] = {
      {"start_html_export", exports::ExportFormat::Html, "Export failed: ", "Export task join failed: "},
      {"start_pdf_export", exports::ExportFormat::Pdf, "PDF export failed: ", "export thread join failed: "},
      {"start_json_export", exports::ExportFormat::Json, "JSON export failed: ", "export thread join failed: "},
      {"start_xlsx_export", exports::ExportFormat::Xlsx, "XLSX export failed: ", "XLSX export thread join failed: "},
  };
  const auto failing = [] {
    ExportPipelineEntries entries;
    // Takes any arguments, so one function fits all four entries although their parameters may
    // differ.
    const auto fail = [](auto&&...) -> exports::ExportResult<exports::ExportSummaryRow> {
      return std::unexpected(exports::ExportError::zip("disk full"));
    };
    entries.html = fail;
    entries.pdf = fail;
    entries.json = fail;
    entries.xlsx = fail;
    return entries;
  }();
  // The same replacement as above, except that it throws instead of returning an error, to follow
  // the other way a pipeline can end.
  const auto throwing = [] {
    ExportPipelineEntries entries;
    const auto thrower = [](auto&&...) -> exports::ExportResult<exports::ExportSummaryRow> {
      throw std::runtime_error("the pipeline broke");
    };
    entries.html = thrower;
    entries.pdf = thrower;
    entries.json = thrower;
    entries.xlsx = thrower;
    return entries;
  }();

  for (const auto& f : formats) {
    const auto with = [&](const ExportPipelineEntries& entries) {
      // Replaces the command's body on the fixture's dispatcher, where it stays after `with`
      // returns. It keeps only a reference to the entries, so they must live as long as the
      // dispatcher may call it; `failing` and `throwing` last to the end of the test. The format
      // is copied.
      dispatcher.set_body(f.command, [&entries, format = f.format](app::AppHandle& a, const app::CommandArgs& args) {
        return run_export_command(format, entries, a, args);
      });
      return run(f.command, request(f.command));
    };

    Outcome failed = with(failing);
    EXPECT_EQ(failed.result.error(), "zip packaging error: disk full") << f.command;
    ASSERT_FALSE(failed.log.empty());
    // The prefixes stack. For JSON the caller gets "zip packaging error: disk full" and the log
    // gets "JSON export failed: zip packaging error: disk full".
    EXPECT_EQ(failed.log.back(), f.failure_prefix + "zip packaging error: disk full");

    // An exception reaches the caller as an ordinary error too, with the command's name and the
    // exception's type put before its message. The log line adds the format's join prefix to that
    // whole text.
    Outcome thrown = with(throwing);
    const std::string text =
        fmt::format("Command {} failed unexpectedly: std::runtime_error: the pipeline broke", f.command);
    EXPECT_EQ(thrown.result.error(), text) << f.command;
    ASSERT_FALSE(thrown.log.empty());
    EXPECT_EQ(thrown.log.back(), f.join_prefix + text);
    // The replaced pipeline writes no stage lines, so the start line stands directly before the
    // failure.
    EXPECT_TRUE(thrown.log[thrown.log.size() - 2].starts_with("Starting ")) << "the start line comes first";
  }
}

TEST_F(Exports, ARealPipelineErrorIsLoggedAndAnswered) {
  Json r = request("start_json_export");
  // Passes the pre-check and is refused only later, after the start line has been logged.
  r["outputRoot"] = "relative/folder";
  Outcome outcome = run("start_json_export", r);
  const std::string text = "filesystem error: the export folder must be an absolute path: relative/folder";
  EXPECT_EQ(outcome.result.error(), text);
  EXPECT_EQ(own_lines(outcome.log).back(), "JSON export failed: " + text);
  // This refusal comes before the job row is made, unlike the failed print window, which leaves a
  // failed job in the list.
  EXPECT_EQ(job_count(), 0u);
}

// The saved export folder is only the default: a request that names its own folder never touches
// it, so a saved folder that cannot be reached (a removed disk) does not stop that export.
TEST_F(Exports, ARequestWithItsOwnFolderNeverResolvesTheSavedOne) {
  // No folder can be created below a regular file, so the saved folder is unreachable without any
  // change of permissions.
  const fs::path blocker = dir.path() / "not-a-folder";
  write_file(blocker, "a file where the saved folder's parent should be");
  write_file(app_data / "ui-preferences.json",
             Json{{"exportOutputRoot", (blocker / "Exports").string()}}.dump());
  const fs::path chosen = dir.path() / "chosen";
  Json r = request("start_json_export");
  r["outputRoot"] = chosen.string();
  Outcome outcome = run("start_json_export", r);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  // The export's folder lies directly inside the root it was given, so its parent must be the
  // chosen folder.
  EXPECT_EQ(fs::path((*outcome.result)["outputDir"].get<std::string>()).parent_path(), chosen);

  // Without a folder of its own, the export goes to the saved one, and says why it cannot.
  Outcome defaulted = run("start_json_export", request("start_json_export"));
  // Also the proof for the first half of the test: the saved folder really was unusable while the
  // first export succeeded.
  ASSERT_FALSE(defaulted.result.has_value());
  // Only the beginning is compared, as the reason after the colon is not fixed by this test.
  EXPECT_TRUE(defaulted.result.error().starts_with("could not create " + (blocker / "Exports").string() + ": "))
      << defaulted.result.error();
}

// A folder typed for one export from the home folder ("~/...") is written out in full, as the
// saved default's is, and the export lands there rather than in a folder named "~".
TEST_F(Exports, ARequestFolderFromTheHomeFolderIsWrittenOutInFull) {
  // This local hides the fixture's member of the same name. `workspace` was worked out when the
  // fixture was built, so it still points to the earlier place and can show below that nothing
  // landed there.
  ScopedEnv home("HOME", dir.path().string());
  Json r = request("start_json_export");
  r["outputRoot"] = "~/Court copies";
  Outcome outcome = run("start_json_export", r);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  // With HOME set to /t, "~/Court copies" has to become "/t/Court copies", with the export's
  // folder directly inside it.
  EXPECT_EQ(fs::path((*outcome.result)["outputDir"].get<std::string>()).parent_path(), dir.path() / "Court copies");
  EXPECT_EQ(export_folders(workspace), std::vector<std::string>{});
}

// An application whose events a test can watch as they are sent, on the sending thread.
class WatchedApp : public app::testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  // The hook runs before the event is recorded. As it runs on the sending thread, a hook that
  // blocks holds the export at exactly that event.
  bool emit(std::string_view event, const Json& payload) override {
    if (on_emit) on_emit(event, payload);
    return FakeApp::emit(event, payload);
  }
  // Read without a lock, so it has to be set before the export's thread starts. Left empty, events
  // are simply recorded.
  std::function<void(std::string_view event, const Json& payload)> on_emit;
};

// Something that happens once, on one thread, and that another waits for.
class Signal {
 public:
  // The flag stays set, so it makes no difference whether the other thread starts waiting before
  // or after this call.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // False when it was not raised within a minute (no loaded machine is that slow).
  bool wait() {
    std::unique_lock lock(mutex_);
    // The condition covers both a wake-up without cause and a signal raised before the wait began;
    // in the latter case this returns at once.
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return raised_; });
  }
  // Lets an event hook act on the first matching event only, since a stage may be reported many
  // times.
  bool raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Compared with the `detail` of progress events; it is how the tests recognise that an export is
// waiting and not working.
constexpr std::string_view kWaitingDetail = "Waiting for the import to finish…";

// The export runs on a thread of its own, its events seen by `watched`.
std::future<CommandResult> start_export(WatchedApp& watched, exports::ExportFormat format, const Json& request) {
  // Format and request are copied into the thread, while `watched` is held by reference and must
  // outlive it. The future of `std::async` waits for its thread when destroyed, so after a failed
  // assertion the test still ends only once the export has. Anything the event hook uses must
  // therefore be declared before the future, so that it is destroyed after it.
  return std::async(std::launch::async, [&watched, format, request] {
    app::CommandArgs args;
    args.set("request", request);
    return run_export_command(format, ExportPipelineEntries{}, watched, args);
  });
}

// Every file below the export's folder, and its ZIP, against the artifact rows of its job.
void expect_every_file_listed(const fs::path& library, const std::string& key, const Json& summary) {
  auto opened = store::open_existing_library_encrypted(library, key);
  // Two layers are checked: whether the open succeeded, and whether it gave a library.
  ASSERT_TRUE(opened && *opened);
  auto statement = (*opened)->prepare("SELECT file_path FROM export_artifacts WHERE export_job_id = ?1");
  ASSERT_TRUE(statement.has_value());
  statement->bind(1, summary["exportJobId"].get<std::string>());
  // The loop below ends at the last row and equally on a failed step; a list cut short by a
  // failure would then not match the files on disk.
  std::vector<std::string> listed;
  while (statement->step().value_or(false)) listed.push_back(statement->column_text(0));
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(summary["outputDir"].get<std::string>())) {
    if (entry.is_regular_file()) on_disk.push_back(entry.path().string());
  }
  // The ZIP lies beside the export's folder, so the walk above does not meet it.
  if (summary["zipPath"].is_string()) on_disk.push_back(summary["zipPath"]);
  // Neither the query nor the directory walk has a fixed order. Once sorted, the comparison works
  // both ways: a file without a row fails, and so does a row without a file.
  std::sort(listed.begin(), listed.end());
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(listed, on_disk);
}

// Deleting the import while one of its exports runs would pull away the rows and files the export
// is still reading: refused, as a running export's own deletion is. Once it has finished, the
// import goes and the export stays in the history.
TEST_F(Exports, AnImportIsNotDeletedWhileOneOfItsExportsRuns) {
  WatchedApp watched(app_data);
  // Declared before the future, because the export's thread uses both signals until it ends.
  Signal copying;
  Signal go_on;
  watched.on_emit = [&](std::string_view event, const Json& payload) {
    // The event name is tested first, since only progress events are expected to carry a stage.
    // The last condition limits the pause to the first such event; later ones pass through.
    if (event == "export-progress" && payload["stage"] == "copying_media" && !copying.raised()) {
      copying.raise();
      // Blocks the export's thread inside its own event. The wait gives up after a minute, so a
      // test that fails before raising the signal does not hang for good.
      go_on.wait();
    }
  };
  Json r = request("start_html_export");
  r["includeMedia"] = true;
  r["createZipPackage"] = true;
  auto exported = start_export(watched, exports::ExportFormat::Html, r);
  // From here until `go_on` is raised the export stands still, so the refusal and the "running"
  // status below do not depend on timing.
  ASSERT_TRUE(copying.wait());

  EXPECT_EQ(error_of("delete_indexed_import", {{"importId", import_id}}), kImportExportingText);
  EXPECT_EQ(value_of("list_export_jobs")[0]["status"], "running");
  go_on.raise();
  // Waits for the thread to end; only then are the final status and the artifact rows settled.
  const CommandResult summary = exported.get();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(value_of("list_export_jobs")[0]["status"], "completed");
  expect_every_file_listed(app_data / "library.sqlite3", key(), *summary);

  // Once it has finished, the import goes; the export stays in the history with its files.
  EXPECT_EQ(value_of("list_ready_imports")[0]["exportCount"], 1);
  // Taken before the deletion, to be compared with the history afterwards.
  const Json before = value_of("list_export_jobs");
  EXPECT_EQ(before[0]["importDeleted"], false);
  EXPECT_EQ(value_of("delete_indexed_import", {{"importId", import_id}}), true);
  EXPECT_EQ(value_of("list_ready_imports"), Json::array());
  const Json history = value_of("list_export_jobs");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["importDeleted"], true);
  // Puts the mark back on a copy; equality with the earlier row then shows that the deletion
  // changed nothing else in it.
  Json without_mark = history[0];
  without_mark["importDeleted"] = false;
  EXPECT_EQ(without_mark, before[0]);
}

// An import holds the library's write lock from its first row to its commit, for minutes on a
// large backup. An export that meets it waits for it, saying so, at its start (having written
// nothing yet) and at its end (its files written, its job row still to complete), and never fails
// on the lock. The import is played by the hold an import takes and a transaction that keeps the
// write lock, as the import's does.
TEST_F(Exports, AnExportWaitsForAnImportThatHoldsTheLibraryAtItsStartAndAtItsEnd) {
  const fs::path library = app_data / "library.sqlite3";
  struct Import {
    // The hold is taken first, then the library is opened, and `BEGIN IMMEDIATE` takes SQLite's
    // write lock at once instead of at the first write. So when the constructor returns, the lock
    // is really held.
    explicit Import(const fs::path& library, const std::string& key)
        : connection(store::open_existing_library_encrypted(library, key).value().value()) {
      EXPECT_TRUE(connection.exec("BEGIN IMMEDIATE").has_value());
    }
    // The commit runs before any member is destroyed, so the order at the end is commit, close the
    // connection, release the hold.
    ~Import() { EXPECT_TRUE(connection.exec("COMMIT").has_value()); }
    // Declared before the connection on purpose: members are built in this order and destroyed in
    // the reverse one.
    store::ImportWriteHold hold;
    store::Connection connection;
  };
  // What one export shows: its waits for the import, and (when asked) a pause while it copies media.
  struct Watch {
    // Each export gets its own `Watch`, so the waits of the first cannot be counted for the
    // second.
    bool pause_while_copying = false;
    std::mutex mutex;
    std::vector<Json> waits;
    Signal waiting;
    Signal copying;
    Signal go_on;
  };
  WatchedApp watched(app_data);
  // The hook reads this pointer on the export's thread and follows it without a null check, so it
  // must be set before an export starts and changed only while none is running.
  std::atomic<Watch*> watch{nullptr};
  watched.on_emit = [&](std::string_view event, const Json& payload) {
    Watch& w = *watch.load();
    if (event != "export-progress") return;
    if (payload["detail"] == kWaitingDetail) {
      {
        // The lock ends with this block, before the signal is raised; a test woken by the signal
        // finds the event in the list and can take the lock.
        std::lock_guard lock(w.mutex);
        w.waits.push_back(payload);
      }
      w.waiting.raise();
    }
    if (w.pause_while_copying && payload["stage"] == "copying_media" && !w.copying.raised()) {
      w.copying.raise();
      w.go_on.wait();
    }
  };

  // At its start: nothing is written while it waits.
  Watch at_start;
  watch = &at_start;
  auto import = std::make_unique<Import>(library, key());
  auto first = start_export(watched, exports::ExportFormat::Json, request("start_json_export"));
  ASSERT_TRUE(at_start.waiting.wait()) << "the export did not wait for the import";
  // A wait of zero only asks for the state: `timeout` means that the export is still running and
  // has not failed on the lock.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(export_folders(workspace), std::vector<std::string>{});
  // Reading the library works while the import holds the write lock, so the job list can be asked
  // in the middle of the wait.
  EXPECT_EQ(job_count(), 0u);
  import.reset();
  // Releasing the import is all the export needed; it goes on by itself and succeeds.
  const CommandResult started_during = first.get();
  ASSERT_TRUE(started_during.has_value()) << started_during.error();
  ASSERT_EQ(at_start.waits.size(), 1u);
  EXPECT_EQ(at_start.waits[0]["exportJobId"], "");
  // The wait is reported under the first stage, before the export has a folder or a job row.
  EXPECT_EQ(at_start.waits[0]["stage"], "planning");

  // At its end: the import begins while the export copies its media; the export writes its files,
  // then waits to record them.
  Watch at_end;
  // Stops the export when it is past its start but not yet at its end. Without the pause it could
  // finish before the import takes the lock, and the second wait would never happen.
  at_end.pause_while_copying = true;
  // Safe to change here, because the first export's result has been collected and its thread sends
  // no more events.
  watch = &at_end;
  Json r = request("start_json_export");
  r["createZipPackage"] = true;
  auto second = start_export(watched, exports::ExportFormat::Json, r);
  ASSERT_TRUE(at_end.copying.wait());
  import = std::make_unique<Import>(library, key());
  // Raised only after the import holds the lock, so the export is certain to meet it when it comes
  // to record its files.
  at_end.go_on.raise();
  ASSERT_TRUE(at_end.waiting.wait()) << "the export did not wait for the import";
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Json waited;
  {
    // The export's thread is still alive and could add another event, so the first one is copied
    // under the lock.
    std::lock_guard lock(at_end.mutex);
    waited = at_end.waits.at(0);
  }
  const std::string job_id = waited["exportJobId"];
  // The ZIP is the last thing written, so the wait is reported under that stage, this time with
  // the id of a job that exists.
  EXPECT_EQ(waited["stage"], "packaging_zip");
  // The manifest and the ZIP are already in place while the job still waits to be recorded as
  // complete.
  EXPECT_TRUE(fs::is_regular_file(workspace / job_id / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(workspace / (job_id + ".zip")));
  import.reset();
  const CommandResult ended_during = second.get();
  ASSERT_TRUE(ended_during.has_value()) << ended_during.error();
  EXPECT_EQ((*ended_during)["exportJobId"], job_id);
  // Read without the lock, as the export's thread has ended by now.
  EXPECT_EQ(at_end.waits.size(), 1u);
  EXPECT_EQ(value_of("list_export_jobs")[0]["status"], "completed");
  expect_every_file_listed(library, key(), *ended_during);
}

// What an import and an export leave is the user's alone, whatever the process's file-creation mask:
// the retained attachments and the reports are plaintext. Every folder below the data folder and
// the export workspace is 0700, every file 0600.
TEST_F(ExportsTest, ImportsAndExportsLeaveFoldersAndFilesOnlyTheirUserCanRead) {
  // The mask is set to a common value so that the defaults would be too open: files asked for as
  // 0666 would become 0644 and folders asked for as 0777 would become 0755. The exact modes
  // expected below can then come only from the code that creates them. The mask belongs to the
  // whole process, hence the old value is kept.
  const mode_t old_mask = ::umask(022);
  // Makes sure a preferences file exists to be looked at below; the null folder leaves the default
  // workspace in use, which is the one walked.
  value_of("save_app_preferences", {{"preferences", Json{{"exportOutputRoot", nullptr}}}});
  const std::string import_id =
      value_of("ingest_backup_to_store", {{"backupPath", plain_backup("media").string()}})["importId"];
  // A conversation with attachments, so that media are copied.
  Json with_media;
  for (const Json& chat : value_of("list_review_chats", {{"importId", import_id}})) {
    for (const Json& message :
         value_of("list_review_messages", {{"importId", import_id}, {"chatId", chat["chatId"]}})) {
      // Keeps the first conversation that has an attachment; the loops run on, but later matches
      // are ignored.
      if (message["hasAttachments"] == true && with_media.is_null()) with_media = chat["chatId"];
    }
  }
  ASSERT_FALSE(with_media.is_null());
  Json r = base_request("start_html_export", import_id, with_media);
  r["includeMedia"] = true;
  r["createZipPackage"] = true;
  Outcome outcome = run("start_html_export", r);
  // The workbook is written by its own library.
  Outcome workbook = run("start_xlsx_export", base_request("start_xlsx_export", import_id, with_media));
  ::umask(old_mask);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  ASSERT_TRUE(workbook.result.has_value()) << workbook.result.error();
  // Guards against a test that passes without looking at any copied media.
  ASSERT_GT((*outcome.result)["copiedAttachmentCount"].get<std::uint64_t>(), 0u);

  // Counted so that a walk over nearly empty folders cannot pass as success.
  std::size_t folders = 0;
  std::size_t files = 0;
  for (const fs::path& root : {app_data, workspace}) {
    // The recursive walk yields only what lies below the root, so the root's own mode is checked
    // separately.
    EXPECT_EQ(fs::status(root).permissions(), fs::perms(0700)) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // Takes the mode of the entry itself, without following a symbolic link to its target.
      const fs::perms mode = entry.symlink_status().permissions();
      if (entry.is_directory()) {
        ++folders;
        EXPECT_EQ(mode, fs::perms(0700)) << entry.path();
      } else {
        ++files;
        EXPECT_EQ(mode, fs::perms(0600)) << entry.path();
      }
    }
  }
  // What was looked at: the library, its install identifier, the preferences, the logs, the
  // retained attachments and the export with its media and ZIP.
  for (const fs::path& made : {app_data / "library.sqlite3", app_data / "app-install.json",
                               app_data / "ui-preferences.json", app_data / "retained-media" / import_id,
                               fs::path((*outcome.result)["outputDir"].get<std::string>()) / "media",
                               fs::path((*outcome.result)["zipPath"].get<std::string>()),
                               fs::path((*workbook.result)["reportPath"].get<std::string>())}) {
    EXPECT_TRUE(fs::exists(made)) << made;
  }
  // Lower bounds only, so further files or folders do not break the test.
  EXPECT_GT(folders, 5u);
  EXPECT_GT(files, 10u);
}

using ExportsWithoutLibrary = ExportsTest;

TEST_F(ExportsWithoutLibrary, EveryFormatAnswersThatThereIsNoLibrary) {
  const std::string text =
      fmt::format("The local library is not available at {}.", (app_data / "library.sqlite3").string());
  for (const std::string& command : kCommands) {
    // The import and conversation are made up; without a library there is nothing to look them up
    // in, so the missing library is what gets reported.
    Outcome outcome = run(command, base_request(command, "import-1", 1));
    EXPECT_EQ(outcome.result.error(), text) << command;
    // The PDF command again logs the receipt and the failure, the other formats nothing.
    EXPECT_EQ(outcome.log.size(), command == "start_pdf_export" ? 2u : 0u) << command;
  }
  EXPECT_TRUE(fs::is_directory(workspace));
  // A failed export must not create an empty library as a side effect, even though the workspace
  // folder is created.
  EXPECT_FALSE(fs::exists(app_data / "library.sqlite3"));
}

TEST_F(ExportsWithoutLibrary, AnUnreadablePreferencesFileStopsEveryExportSilently) {
  // The requests name no folder of their own, so the default has to be read from this file. That
  // happens before the PDF receipt is logged, since that line already contains the output root;
  // hence even the PDF command leaves no line here.
  write_file(app_data / "ui-preferences.json", "{not json");
  for (const std::string& command : kCommands) {
    Outcome outcome = run(command, base_request(command, "import-1", 1));
    EXPECT_TRUE(outcome.result.error().starts_with(
        fmt::format("could not parse {}: ", (app_data / "ui-preferences.json").string())))
        << outcome.result.error();
    EXPECT_EQ(outcome.log, std::vector<std::string>{}) << command;
  }
}

}  // namespace
}  // namespace corvane::commands
