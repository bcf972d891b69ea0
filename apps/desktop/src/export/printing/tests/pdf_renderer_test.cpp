// The PDF renderer against fake browsers: small scripts that behave like a Chromium-family browser
// on its DevTools pipe, well or badly (tests/fake_browser.py). Deadlines are short so that every
// case ends in seconds.
#include "corvane/export_printing/pdf_renderer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/export_printing/file_url.hpp"
#include "corvane/test_support/files.hpp"
#include "render_checks.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::test_support::read_file;
using corvane::test_support::write_file;
using namespace corvane::report;
using namespace corvane::report::testing;
using namespace std::chrono_literals;
using corvane::exports::ExportError;
using corvane::exports::ExportResult;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOldPdf = "an earlier report";

// A file that cannot be opened gives an empty list rather than an error, so callers assert a size
// before they index. A line that is not JSON makes json::parse throw, which fails the test.
std::vector<json> read_json_lines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// The one-second limits for a command and for printing appear word for word in expected error
// texts ("no answer within 1 second"), so changing them means changing those texts. The addition
// per MiB is zero to keep the print limit at exactly that second.
PdfRenderDeadlines short_deadlines() {
  PdfRenderDeadlines deadlines;
  deadlines.page_target = 3s;
  deadlines.list_request = 500ms;
  deadlines.poll_interval = 50ms;
  deadlines.own_page_grace = 300ms;
  deadlines.command = 1s;
  deadlines.print = 1s;
  deadlines.print_per_mib = 0s;
  return deadlines;
}

// GoogleTest builds a new fixture for each TEST_F, so options, folders and process id start fresh
// in each case; only loops inside a case have to reset them.
class PdfRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrapper script runs this exact path, so this path is checked and not whichever python3
    // the search path finds. A skip here keeps the test body from running.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the fake browsers need /usr/bin/python3";
    auto made = corvane::TempDir::create();
    ASSERT_TRUE(made);
    dir_ = std::move(*made);
    // A folder name the page URL has to encode.
    logs_ = dir_ / "logs";
    profiles_ = dir_ / "profiles";
    browser_tmp_ = dir_ / "browser-tmp";
    fs::create_directories(browser_tmp_);
    // The space and the two UTF-8 bytes of the accented letter must be percent-encoded in a file
    // URL. The space also ends the escape \xa9; a hex digit directly after it would be read as
    // part of the escape.
    export_dir_ = dir_ / "export \xc3\xa9 1";
    fs::create_directories(export_dir_);
    fs::create_directories(logs_);
    source_ = export_dir_ / "_pdf-source.html";
    // The print callback case compares the moved page with this exact text, so the two have to
    // change together.
    write_file(source_, "<!doctype html><title>t</title><p>hello</p>");
    report_ = export_dir_ / "report.pdf";
    options_.deadlines = short_deadlines();
    options_.profile_parent = profiles_;
    // The process id stays -1 unless a browser was started, which lets a case prove that none was.
    // The lambda holds this fixture, and so does the one in any copy of the options.
    options_.on_browser_started = [this](int pid) { browser_pid_ = pid; };
  }

  // A browser script that runs the fake in `mode`.
  fs::path fake_browser(const std::string& mode) {
    // The mode is part of the file name, so one case can write several browsers into the same
    // folder without overwriting a script.
    const fs::path script = dir_ / ("browser-" + mode);
    // The browser search takes a path and no arguments, so mode and log folder are written into
    // the script, and "$@" passes the renderer's own arguments on unchanged. With exec the
    // interpreter replaces the shell and keeps its process id, so the id the renderer reports is
    // the fake's. TMPDIR points into the test's folder so that anything the browser leaves there
    // can be found.
    write_file(script, "#!/bin/sh\nTMPDIR='" + browser_tmp_.string() +
                           "' exec /usr/bin/python3 '" CORVANE_FAKE_BROWSER "' '" + mode + "' '" + logs_.string() +
                           "' \"$@\"\n");
    // A newly written file has no execute bit, and starting it would end in the launch failure
    // that a later case provokes on purpose.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The application paths are emptied so that the search has the script to pick and not a browser
  // installed on the test machine.
  void use_browser(const fs::path& browser) {
    BrowserSearchInputs search;
    search.override_path = browser.string();
    search.application_paths = {};
    options_.browser_search = search;
  }

  // With neither an override nor application paths the search comes back empty, which leads to the
  // print callback or, without one, to an error.
  void use_no_browser() {
    BrowserSearchInputs search;
    search.application_paths = {};
    options_.browser_search = search;
  }

  // The time covers the whole call, including the cleanup of the browser, and comes from the
  // steady clock so that a change of the system time cannot distort the limits. Only the last
  // render's time is kept. A null callback means there is no fallback for a missing browser.
  ExportResult<corvane::exports::GeneratedReportArtifact> render(const PdfPrintCallback* callback = nullptr) {
    const auto started = std::chrono::steady_clock::now();
    auto result = render_pdf_document(source_, report_, callback, options_);
    elapsed_ = std::chrono::steady_clock::now() - started;
    return result;
  }

  // Nothing of the browser is left: its profile folder, the folder it made in the temporary folder,
  // its process group, the child it left.
  void expect_nothing_left() {
    // These are EXPECT checks so that one leftover does not hide the others.
    EXPECT_TRUE(folder_is_empty(profiles_)) << "a profile folder is left";
    EXPECT_TRUE(folder_is_empty(browser_tmp_)) << "the browser's temporary folder is left";
    // The browser's process id serves as the id of its process group, so helpers it started count
    // too. Without a browser the value is -1, which names no group to look for.
    if (browser_pid_ > 0) {
      EXPECT_TRUE(group_is_gone(browser_pid_)) << "browser group " << browser_pid_;
    }
    // Only a mode that leaves a child behind writes this file, which holds the child's process id.
    // A file from an earlier run would name the wrong process, hence the clearing of the logs in
    // the loops.
    if (fs::exists(logs_ / "child")) {
      EXPECT_TRUE(process_is_gone(std::stoi(read_file(logs_ / "child")))) << "the browser's child is left";
    }
  }

  corvane::TempDir dir_;
  fs::path export_dir_;
  fs::path logs_;
  fs::path profiles_;
  fs::path browser_tmp_;
  fs::path source_;
  fs::path report_;
  PdfRenderOptions options_;
  // Set by the callback in options_ when a browser starts; -1 means none has.
  int browser_pid_ = -1;
  std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(PdfRender, PrintsToAStreamReadInPiecesAndLeavesNothingBehind) {
  // With an earlier report in place the test shows that it is replaced, not merely that a missing
  // file is created.
  write_file(report_, kOldPdf);
  use_browser(fake_browser("print"));
  auto artifact = render();
  ASSERT_TRUE(artifact) << artifact.error().display();
  EXPECT_EQ(artifact->path, report_);
  EXPECT_EQ(artifact->artifact_type, "pdf_document");
  EXPECT_EQ(artifact->report_kind, "pdf");
  EXPECT_FALSE(artifact->manual_save_required);
  EXPECT_EQ(artifact->manual_save_instructions, std::nullopt);
  EXPECT_EQ(read_file(report_), "%PDF-1.4\n% fake document from the test browser\n%%EOF\n");
  EXPECT_TRUE(fs::exists(source_)) << "the caller deletes the printable page";
  // The two entries are the printable page and the report; a temporary file would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(export_dir_), fs::directory_iterator()), 2)
      << "no temporary file is left beside the report";
  expect_nothing_left();

  // The browser's command line: the page by its file URL, a profile of its own, the protocol on
  // its pipe, no sandbox only as root.
  const auto page_url = file_url_from_path(fs::canonical(source_));
  // The expected URL starts from the canonical path because a temporary folder reached through a
  // symlink would otherwise give a different one.
  ASSERT_TRUE(page_url);
  const auto args = json::parse(read_file(logs_ / "args.json")).get<std::vector<std::string>>();
  std::vector<std::string> expected = {"--headless",
                                       "--disable-gpu",
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--disable-background-networking",
                                       "--disable-background-timer-throttling",
                                       "--disable-renderer-backgrounding",
                                       "--hide-scrollbars"};
  if (::geteuid() == 0) expected.push_back("--no-sandbox");
  expected.push_back("--remote-debugging-pipe");
  // The two extra arguments are the profile folder and the page. Run without root, that makes 9
  // fixed switches and 11 arguments; root adds --no-sandbox for 12.
  ASSERT_EQ(args.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + expected.size()), expected);
  // The folder name carries this process's id, and what follows the last dash is left open because
  // it differs from render to render.
  EXPECT_THAT(args[expected.size()], StartsWith("--user-data-dir=" + (profiles_ / "corvane-pdf-").string() +
                                                std::to_string(::getpid()) + "-"));
  EXPECT_EQ(args.back(), *page_url);

  // The browser is asked for its targets until it lists our page, which is attached to; the
  // page's commands then go to that session with ids from 1, each answered although events,
  // answers to other ids and answers of other sessions came first: the page readied and printed
  // to a stream, which is read and then closed.
  std::vector<json> browser_commands;
  std::vector<json> page_commands;
  // A command for the page carries a sessionId at its top level and one for the browser does not.
  // Each list has ids of its own, so they are split before the ids are checked.
  for (const json& command : read_json_lines(logs_ / "commands.jsonl")) {
    (command.contains("sessionId") ? page_commands : browser_commands).push_back(command);
  }
  // At least one listing and the attach. How many listings there are depends on how fast the page
  // appears, so no exact number can be expected.
  ASSERT_GE(browser_commands.size(), 2u);
  // The loop stops before the last command, which is the attach: with three commands, the first
  // two must be listings with ids 1 and 2.
  for (std::size_t i = 0; i + 1 < browser_commands.size(); ++i) {
    EXPECT_EQ(browser_commands[i]["method"], "Target.getTargets");
    EXPECT_EQ(browser_commands[i]["id"], i + 1);
  }
  EXPECT_EQ(browser_commands.back()["method"], "Target.attachToTarget");
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at their commas.
  EXPECT_EQ(browser_commands.back()["params"], (json{{"targetId", "OURS"}, {"flatten", true}}));
  // Seven holds for a page that is ready at the first try and a document that arrives in one read;
  // other modes give more commands.
  ASSERT_EQ(page_commands.size(), 7u);
  const char* methods[] = {"Inspector.enable", "Page.enable",     "Emulation.setEmulatedMedia", "Runtime.evaluate",
                           "Page.printToPDF",  "IO.read",         "IO.close"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(page_commands[i]["id"], i + 1);
    EXPECT_EQ(page_commands[i]["method"], methods[i]);
    EXPECT_EQ(page_commands[i]["sessionId"], "SESSION-OURS");
  }
  EXPECT_EQ(page_commands[1]["params"], json::object());
  EXPECT_EQ(page_commands[2]["params"], (json{{"media", "print"}}));
  // Without awaitPromise the browser would answer with the pending promise at once, and printing
  // could start before the fonts are loaded.
  EXPECT_EQ(page_commands[3]["params"]["awaitPromise"], true);
  EXPECT_EQ(page_commands[3]["params"]["returnByValue"], true);
  EXPECT_THAT(page_commands[3]["params"]["expression"].get<std::string>(), HasSubstr("document.fonts.ready"));
  // The empty header template is needed because displayHeaderFooter turns on header and footer
  // together, and the browser would otherwise print its default header. The protocol takes margins
  // in inches, and they are compared exactly, so even a change in rounding fails here.
  EXPECT_EQ(page_commands[4]["params"], (json{{"transferMode", "ReturnAsStream"},
                                              {"displayHeaderFooter", true},
                                              {"headerTemplate", "<div></div>"},
                                              {"footerTemplate", build_pdf_footer_template()},
                                              {"printBackground", true},
                                              {"preferCSSPageSize", true},
                                              {"marginTop", 0.2362204724409449},
                                              {"marginBottom", 0.35433070866141736},
                                              {"marginLeft", 0.2362204724409449},
                                              {"marginRight", 0.2362204724409449}}));
  // The handle comes from the answer to the print command; reading and closing must both use it,
  // since the browser keeps the stream until it is closed.
  EXPECT_EQ(page_commands[5]["params"], (json{{"handle", "STREAM-7"}, {"size", kPdfReadPiece}}));
  EXPECT_EQ(page_commands[6]["params"], (json{{"handle", "STREAM-7"}}));
}

TEST_F(PdfRender, ADocumentOfManyPiecesArrivesWholeAndUnchanged) {
  // Larger than two pieces, in pieces of the size asked for and shorter ones, an empty one, one as
  // text, each answer split over several writes; the end comes as an empty piece.
  write_file(report_, kOldPdf);
  options_.deadlines.print = 60s;  // the whole document, decoded by a sanitized build
  use_browser(fake_browser("large"));
  auto artifact = render();
  ASSERT_TRUE(artifact) << artifact.error().display();
  const std::string printed = read_file(logs_ / "printed.pdf");
  // More than two full pieces means that at least three reads are needed, so joining the pieces is
  // really exercised.
  ASSERT_GT(printed.size(), 2 * kPdfReadPiece);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both documents, several megabytes of
  // them, on a mismatch.
  EXPECT_TRUE(read_file(report_) == printed) << "the report differs from the printed document";
  std::vector<std::string> methods;
  for (const auto& command : read_json_lines(logs_ / "commands.jsonl")) {
    if (!command.contains("sessionId")) continue;
    methods.push_back(command["method"]);
    if (command["method"] == "IO.read") {
      EXPECT_EQ(command["params"]["size"], kPdfReadPiece);
    }
  }
  ASSERT_GE(methods.size(), 7u);
  EXPECT_EQ(methods[4], "Page.printToPDF");
  // The six others are the five commands up to and including Page.printToPDF and the closing
  // IO.close. With 10 commands in the session, 4 must be reads.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "IO.read"), static_cast<std::ptrdiff_t>(methods.size()) - 6)
      << "every piece is read, then the stream closed";
  EXPECT_EQ(methods.back(), "IO.close");
  EXPECT_EQ(std::distance(fs::directory_iterator(export_dir_), fs::directory_iterator()), 2);
  expect_nothing_left();
}

TEST_F(PdfRender, EachWayABrowserFailsGivesItsTextInTimeAndLeavesNothingBehind) {
  struct Case {
    const char* mode;
    std::string text;  // the whole error text, or its start when it ends with "..."
    // Reading 8 MiB to find it too large takes a sanitized build on a loaded machine more than
    // the 1 s the other cases allow an answer.
    std::chrono::milliseconds command = 1s;
  };
  // The texts name the command that was being waited for, so they also show how far each mode got:
  // finding the page, attaching to it, readying it, or reading the printed stream.
  const Case cases[] = {
      {"exit", "PDF renderer exited before it exposed a debuggable page (exit status 1)."},
      {"silent", "PDF renderer did not expose a debuggable page in time."},
      {"two-pages", "PDF renderer did not expose a debuggable page in time."},
      {"hang", "Could not read the PDF renderer response for Inspector.enable: no answer within 1 second"},
      {"close", "PDF renderer closed the DevTools pipe while waiting for Inspector.enable."},
      {"bad-base64", "Could not decode the PDF renderer output: invalid symbol 61 at offset ..."},
      {"no-data", "PDF renderer returned an unexpected response without document data."},
      {"read-error", "PDF renderer command IO.read failed: Read failed"},
      {"read-hang", "Could not read the PDF renderer response for IO.read: no answer within 1 second"},
      {"oversized", "Could not read the PDF renderer response for IO.read: the answer is larger than 8 MiB", 6s},
      {"endless", "PDF renderer did not send the whole document within 1 second."},
      {"error-no-message", "PDF renderer command Page.enable failed: Unknown PDF renderer error"},
      {"error-message", "PDF renderer command Emulation.setEmulatedMedia failed: boom"},
      {"no-session", "PDF renderer target OURS did not expose a DevTools session."},
      {"bad-utf8", "PDF renderer returned invalid UTF-8 for Page.enable: invalid byte sequence at offset 21"},
      {"malformed", "PDF renderer returned malformed JSON for Page.enable: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The logs may hold the child's process id from the mode before, which the final check would
    // take for this one's. The temporary folder is emptied too, so that a leftover is blamed on
    // the mode that made it.
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    fs::remove_all(browser_tmp_);
    fs::create_directories(browser_tmp_);
    write_file(report_, kOldPdf);
    // Reset so that the check for a started browser below cannot pass on the previous mode's id.
    browser_pid_ = -1;
    options_.deadlines.command = c.command;
    use_browser(fake_browser(c.mode));
    auto result = render();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ExportError::Kind::Renderer);
    // The three dots are cut off and the rest is compared as a prefix, for texts whose ending
    // depends on details of the decoder or parser. "malformed" is thus checked up to and including
    // the colon and space after Page.enable.
    if (c.text.ends_with("...")) {
      EXPECT_THAT(result.error().display(), StartsWith(c.text.substr(0, c.text.size() - 3)));
    } else {
      EXPECT_EQ(result.error().display(), c.text);
    }
    // The longest deadline of a case is the 3 s page search; the slack covers slow machines, not
    // a browser that was waited for without end.
    EXPECT_LT(elapsed_, 10s);
    EXPECT_EQ(read_file(report_), kOldPdf) << "a failed render keeps the earlier report";
    EXPECT_EQ(std::distance(fs::directory_iterator(export_dir_), fs::directory_iterator()), 2)
        << "no part of the document is left beside the report";
    EXPECT_TRUE(fs::exists(source_));
    // Shows that the error came from a running browser and not from a failed launch.
    EXPECT_GT(browser_pid_, 0);
    expect_nothing_left();
  }
}

TEST_F(PdfRender, ABrowserThatExitsIsNotWaitedForUntilTheDeadline) {
  // Raised from 3 s so that the 15 s bound below tells the two apart: waiting out the usual limit
  // would pass it unnoticed, waiting out 30 s cannot.
  options_.deadlines.page_target = 30s;
  use_browser(fake_browser("exit"));
  auto result = render();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "PDF renderer exited before it exposed a debuggable page (exit status 1).");
  EXPECT_LT(elapsed_, 15s);
  expect_nothing_left();
}

TEST_F(PdfRender, APageListedUnderAnotherUrlIsOpenedAgainRatherThanGuessed) {
  use_browser(fake_browser("other-url"));
  auto artifact = render();
  ASSERT_TRUE(artifact) << artifact.error().display();
  std::vector<json> browser_commands;
  std::vector<json> page_commands;
  for (const json& command : read_json_lines(logs_ / "commands.jsonl")) {
    (command.contains("sessionId") ? page_commands : browser_commands).push_back(command);
  }
  // At least one listing that did not show our page, then the three commands checked below:
  // create, list again, attach.
  ASSERT_GE(browser_commands.size(), 4u);
  // Counted from the end because the number of listings before it varies: with six commands this
  // is index 3.
  const json& created = browser_commands[browser_commands.size() - 3];
  EXPECT_EQ(created["method"], "Target.createTarget");
  EXPECT_EQ(created["params"]["url"], *file_url_from_path(fs::canonical(source_)));
  EXPECT_EQ(browser_commands[browser_commands.size() - 2]["method"], "Target.getTargets");
  EXPECT_EQ(browser_commands.back()["params"], (json{{"targetId", "CREATED"}, {"flatten", true}}));
  ASSERT_EQ(page_commands.size(), 7u);
  EXPECT_EQ(page_commands[0]["method"], "Inspector.enable");
  EXPECT_EQ(page_commands[0]["id"], 1) << "the page's session counts its own ids";
  EXPECT_EQ(page_commands[0]["sessionId"], "SESSION-CREATED");
  expect_nothing_left();
}

TEST_F(PdfRender, TheReadinessWaitRunsAgainUntilItRanInOurPage) {
  // The first run reports the blank document the tab started with, the second loses its context
  // when our page commits, the third runs in our page.
  use_browser(fake_browser("blank-first"));
  auto artifact = render();
  ASSERT_TRUE(artifact) << artifact.error().display();
  std::vector<std::string> methods;
  for (const auto& command : read_json_lines(logs_ / "commands.jsonl")) {
    if (command.contains("sessionId")) methods.push_back(command["method"]);
  }
  // The whole sequence is compared, so it also shows that only the evaluation is repeated;
  // enabling the page and setting the print medium are not sent again.
  EXPECT_EQ(methods, (std::vector<std::string>{"Inspector.enable", "Page.enable", "Emulation.setEmulatedMedia",
                                               "Runtime.evaluate",
                                               "Runtime.evaluate", "Runtime.evaluate", "Page.printToPDF", "IO.read",
                                               "IO.close"}));
  expect_nothing_left();
}

// A renderer that crashes, a page the browser lets go and a browser that ends (a helper of it
// still holding its end of the pipe) are told within moments, not at the end of a print deadline.
TEST_F(PdfRender, ACrashWhilePrintingIsToldAtOnce) {
  struct Case {
    const char* mode;
    std::string text;
  };
  // The texts tell three endings apart: the page crashed, the page went away, the process ended.
  // Two modes lead to the same crash text.
  const Case cases[] = {
      {"crash", "The PDF renderer crashed while printing the report: its page crashed while waiting for "
                "Page.printToPDF."},
      {"crash-target", "The PDF renderer crashed while printing the report: its page crashed while waiting for "
                       "Page.printToPDF."},
      {"detach", "The PDF renderer crashed while printing the report: its page went away while waiting for "
                 "Page.printToPDF."},
      {"die", "The PDF renderer crashed while printing the report: its process ended while waiting for "
              "Page.printToPDF."},
  };
  // Far above the 60 s bound in the loop, so a render that only noticed the end through its
  // deadline would fail that check.
  options_.deadlines.print = 120s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    write_file(report_, kOldPdf);
    browser_pid_ = -1;
    use_browser(fake_browser(c.mode));
    auto result = render();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_LT(elapsed_, 60s) << "the print deadline was waited for";
    EXPECT_EQ(read_file(report_), kOldPdf);
    expect_nothing_left();
  }
}

// A browser whose temporary folder is full only says that reading its printed document failed;
// the error says why.
TEST_F(PdfRender, AFullTemporaryFolderIsNamedWhenTheDocumentCannotBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path small = dir_ / "small-tmp";
  fs::create_directories(small);
  auto mounted = corvane::run_process({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small.string()});
  // Even root may be refused a mount, for instance in a container, and that says nothing about the
  // renderer.
  if (!mounted || !mounted->succeeded()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // A destructor does the restoring because a failed ASSERT returns from the test early, and later
  // tests in this process would otherwise inherit the full folder as TMPDIR. The old value is held
  // as a string of its own, since setenv may invalidate the pointer that getenv returned.
  struct Restore {
    fs::path mount;
    std::optional<std::string> tmpdir;
    ~Restore() {
      if (tmpdir) {
        ::setenv("TMPDIR", tmpdir->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
      (void)corvane::run_process({"umount", mount.string()});
    }
  } restore{small, std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt};
  // Filled to the last byte, as a print's temporary file leaves it.
  {
    // The inner scope closes the file before the render starts.
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // The loop ends when a write fails. The mount holds 1 MiB, at most 256 blocks of 4096 bytes;
    // without the mount check above, this would fill the real disk.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  ::setenv("TMPDIR", small.c_str(), 1);
  // The wrapper gives the fake a TMPDIR of its own, so its read fails because of the mode and not
  // because of the full folder. The full folder only changes the text: the same mode ends at "Read
  // failed" in the table of failures above.
  use_browser(fake_browser("read-error"));
  auto result = render();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "PDF renderer command IO.read failed: Read failed (the temporary folder " +
                                          small.string() + " is full: No space left on device)");
}

TEST_F(PdfRender, ABrowserThatCannotRunIsALaunchFailure) {
  const fs::path not_runnable = dir_ / "not-runnable";
  // The content would be a valid script; only the execute bit is missing. Linux refuses to run a
  // file without any execute bit to root as well, so the case holds for any user.
  write_file(not_runnable, "#!/bin/sh\n");
  fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
  use_browser(not_runnable);
  auto result = render();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Failed to launch PDF renderer " + not_runnable.string() + ": Permission denied");
  EXPECT_TRUE(folder_is_empty(profiles_));
}

TEST_F(PdfRender, AMissingPageOrAnUnusableTargetFolderEndsBeforeAnyBrowserStarts) {
  use_browser(fake_browser("print"));
  const fs::path missing = export_dir_ / "missing.html";
  // Called directly because render() uses the fixture's own page and report paths.
  auto unresolved = render_pdf_document(missing, report_, nullptr, options_);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().display(),
            "Could not resolve PDF source HTML path " + missing.string() + ": No such file or directory");

  const fs::path blocked = export_dir_ / "a-file" / "report.pdf";
  // A plain file where the report's folder should be stops root too, which withdrawn write
  // permission would not.
  write_file(export_dir_ / "a-file", "");
  auto no_folder = render_pdf_document(source_, blocked, nullptr, options_);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, ExportError::Kind::Filesystem);
  // Both calls share options_ and nothing resets the id in between, so this one check covers them
  // both.
  EXPECT_EQ(browser_pid_, -1);
  EXPECT_TRUE(folder_is_empty(profiles_));
}

TEST_F(PdfRender, TwoRendersAtOnceEachUseTheirOwnBrowser) {
  use_browser(fake_browser("print"));
  const fs::path second_source = export_dir_ / "second.html";
  write_file(second_source, "<p>second</p>");
  PdfRenderOptions second_options = options_;
  // The copied callback would write this fixture's browser_pid_ from the other thread, a data
  // race, and could leave the id of the wrong browser.
  second_options.on_browser_started = {};
  // Starts as an error so that the check below cannot succeed unless the thread stored a result.
  ExportResult<corvane::exports::GeneratedReportArtifact> second = std::unexpected(ExportError::renderer("not run"));
  std::thread other(
      [&] { second = render_pdf_document(second_source, export_dir_ / "second.pdf", nullptr, second_options); });
  auto first = render();
  // Joined before the first ASSERT: an early return would destroy a thread that is still joinable,
  // which ends the program.
  other.join();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(fs::is_regular_file(export_dir_ / "second.pdf"));
  // Both renders share the profile and temporary folders, so leftovers of either are found there;
  // the process group is checked for the first one only.
  expect_nothing_left();
}

TEST_F(PdfRender, WithoutABrowserOrCallbackTheRenderFailsAndTouchesNothing) {
  use_no_browser();
  write_file(report_, kOldPdf);
  auto result = render();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "No supported PDF renderer was found. Install Google Chrome, Chromium, or Microsoft Edge.");
  EXPECT_TRUE(fs::exists(source_));
  EXPECT_EQ(read_file(report_), kOldPdf);
}

TEST_F(PdfRender, WithoutABrowserThePageIsHandedToThePrintCallback) {
  use_no_browser();
  write_file(report_, kOldPdf);
  const fs::path printable = export_dir_ / "report.print.html";
  // An older printable page is in the way, so the move has to replace it; its content is compared
  // below.
  write_file(printable, "an older printable page");
  std::vector<fs::path> shown;
  const PdfPrintCallback callback = [&](const fs::path& page) -> ExportResult<void> {
    shown.push_back(page);
    return {};
  };
  auto artifact = render(&callback);
  ASSERT_TRUE(artifact) << artifact.error().display();
  // Shown once, and under the new name: the page has left _pdf-source.html for a name built from
  // the report's, report.pdf becoming report.print.html.
  EXPECT_EQ(shown, std::vector<fs::path>{printable});
  EXPECT_EQ(artifact->path, printable);
  EXPECT_EQ(artifact->artifact_type, "html_document");
  EXPECT_EQ(artifact->report_kind, "html");
  EXPECT_TRUE(artifact->manual_save_required);
  EXPECT_EQ(artifact->manual_save_instructions,
            "Automatic PDF rendering was unavailable on this Mac. A printable HTML file was opened in the macOS print "
            "dialog. Use PDF > Save as PDF to create the final PDF.");
  EXPECT_FALSE(fs::exists(source_));
  EXPECT_EQ(read_file(printable), "<!doctype html><title>t</title><p>hello</p>");
  EXPECT_FALSE(fs::exists(report_)) << "an older PDF would pass for this export's document";
}

TEST_F(PdfRender, AFailingPrintCallbackIsTheRendersErrorAndThePageStaysMoved) {
  use_no_browser();
  write_file(report_, kOldPdf);
  const PdfPrintCallback callback = [](const fs::path&) -> ExportResult<void> {
    return std::unexpected(ExportError::renderer("Timed out while opening the macOS print dialog."));
  };
  auto result = render(&callback);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Timed out while opening the macOS print dialog.");
  EXPECT_TRUE(fs::exists(export_dir_ / "report.print.html"));
  EXPECT_FALSE(fs::exists(source_));
  // Unlike after a successful hand-over, which removes the older PDF, a failed one keeps it.
  EXPECT_EQ(read_file(report_), kOldPdf);
}

}  // namespace
