// What the PDF renderer works out without a browser: Base64, file URLs, the target list, the
// browser search, the print deadline and the footer.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/common/temp_dir.hpp"
#include "corvane/core/version.hpp"
#include "corvane/export_printing/base64.hpp"
#include "corvane/export_printing/browser_search.hpp"
#include "corvane/export_printing/devtools_client.hpp"
#include "corvane/export_printing/file_url.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::report;
using namespace std::chrono_literals;

// Each case goes through decode_base64 and must give exactly its bytes or be refused. Canonical
// means that the bits the padding leaves over are zero. "Zg==" carries 011001 100000: the first
// eight bits are 0x66, "f", and the last four are zero. In "Zh==" the second symbol is 100001, so
// a leftover bit is set and the text is refused, though the same byte could be read from it.
TEST(Base64, DecodesOnlyTheCanonicalPaddedForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nothing: refused
  };
  // The expected bytes are full strings with a length, so the single zero byte of "AA==" is
  // compared too; a plain literal would end before it.
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYmFy", std::string("foobar")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"AA==", std::string(1, '\0')},
      {"Zg", std::nullopt},        // padding left out
      {"Zg=", std::nullopt},       // length not a multiple of four
      {"Zh==", std::nullopt},      // unused bits set: not the canonical text for "f"
      {"Zm9=", std::nullopt},      // the same with one pad
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"Z===", std::nullopt},      // three pads
      {"====", std::nullopt},
      {"Zm9v\n", std::nullopt},  // white space
      {"Zm 9", std::nullopt},
      {"-_8=", std::nullopt},  // the URL alphabet
      {"Zm9v\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_base64(c.text);
    if (c.bytes) {
      // The message is built only when the assertion fails, so error() is not asked of a result
      // that holds bytes. ASSERT also leaves the test there, which keeps the dereference below
      // from reaching an empty result.
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
  // Offsets count from zero and the symbol is given as its byte value: the space is 32 and stands
  // third. The text has four characters, so it passes the length rule and fails on the symbol.
  EXPECT_EQ(decode_base64("Zm 9").error(), "invalid symbol 32 at offset 2");
  // The offset is that of the last symbol before the padding, here the "h".
  EXPECT_EQ(decode_base64("Zh==").error(), "invalid last symbol at offset 1: unused bits are not zero");
  EXPECT_EQ(decode_base64("Zg=").error(), "invalid length 3: not a multiple of 4");
}

TEST(FileUrl, EncodesEachSegmentAsChromiumReportsIt) {
  // The expected forms are what Chromium 156 lists in /json/list for a page opened by that URL.
  EXPECT_EQ(file_url_from_path("/tmp/export-1/_pdf-source.html"), "file:///tmp/export-1/_pdf-source.html");
  // A slash stays as the separator, while "#" and "?" are encoded because they would start a
  // fragment or a query. "%" becomes %25 so that a percent sign in a name is not read as an
  // escape. The accented letter is two bytes in UTF-8 and gives two escapes, %C3%A9.
  EXPECT_EQ(file_url_from_path("/tmp/a b \xc3\xa9'()!$&+,;=@:[]^|{}`~%/p#q?.html"),
            "file:///tmp/a%20b%20%C3%A9'()!$&+,;=@:%5B%5D%5E%7C%7B%7D%60~%25/p%23q%3F.html");
  // The encoding goes byte by byte: 0xff is not valid UTF-8, yet it must come out as %FF and not
  // be refused or replaced.
  EXPECT_EQ(file_url_from_path("/odd\xff\"<>\\name"), "file:///odd%FF%22%3C%3E%5Cname");
  // Only an absolute path has a file URL; the function does not complete a relative one from the
  // working folder.
  EXPECT_EQ(file_url_from_path("relative/page.html"), std::nullopt);
  EXPECT_EQ(file_url_from_path(""), std::nullopt);
}

// Members the parser does not need, such as title and attached, may be there or not. A missing or
// mistyped needed member refuses the whole list, even when another entry is good, so a caller does
// not work from a partial list.
TEST(DevToolsTargets, ReadsTheListOrRefusesItWhole) {
  auto targets = parse_devtools_targets(nlohmann::json::parse(R"({"targetInfos": [
    {"targetId": "A", "type": "page", "url": "file:///a.html", "title": "ignored", "attached": false},
    {"targetId": "B", "type": "browser_ui", "url": "chrome://x/"},
    {"targetId": "C", "type": "page", "url": "about:blank"}
  ]})"));
  ASSERT_TRUE(targets) << targets.error();
  // Stops the test here on a wrong count, since the lines below index the list.
  ASSERT_EQ(targets->size(), 3u);
  EXPECT_EQ((*targets)[0].id, "A");
  EXPECT_EQ((*targets)[0].url, "file:///a.html");
  EXPECT_EQ((*targets)[1].type, "browser_ui");
  EXPECT_EQ((*targets)[2].url, "about:blank");

  for (const char* unreadable : {
           R"([{"targetId": "A", "type": "page", "url": "u"}])",                 // not an object
           R"({"targets": []})",                                                 // no targetInfos
           R"({"targetInfos": {}})",                                             // not an array
           R"({"targetInfos": [{"type": "page", "url": "u"}]})",                 // no id
           R"({"targetInfos": [{"targetId": 7, "type": "page", "url": "u"}]})",  // id not a text
           R"({"targetInfos": [{"targetId": "A", "type": "page", "url": "u"}, {"targetId": "B", "type": "page"}]})",
           R"({"targetInfos": [3]})",
       }) {
    // Each text is valid JSON, so the refusal has to come from parse_devtools_targets and not from
    // the JSON parser.
    EXPECT_FALSE(parse_devtools_targets(nlohmann::json::parse(unreadable))) << unreadable;
  }
  // A list without targets is a valid answer, not an unreadable one.
  EXPECT_TRUE(parse_devtools_targets(nlohmann::json::parse(R"({"targetInfos": []})")));
}

// Gives each test a temporary folder of its own to lay out as a small file system, so the results
// do not depend on the browsers installed on the machine.
class BrowserSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = corvane::TempDir::create();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // folder.
    ASSERT_TRUE(made);
    dir_ = std::move(*made);
  }
  fs::path file(const fs::path& relative) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is closed at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }
  corvane::TempDir dir_;
};

// The inputs are changed step by step and each search builds on the state left by the step before,
// so the order of the blocks matters.
TEST_F(BrowserSearch, TriesTheOverrideTheApplicationsThenPathInOrder) {
  const fs::path chrome_app = file("Applications/Google Chrome");
  const fs::path edge_app = file("Applications/Microsoft Edge");
  const fs::path first_chromium = file("bin1/chromium");
  const fs::path second_chrome = file("bin2/google-chrome");
  const fs::path first_edge = file("bin1/msedge");
  const fs::path override_file = file("custom/browser");
  fs::create_directories(dir_ / "custom/folder");
  fs::create_symlink(first_chromium, dir_ / "link-to-chromium");

  BrowserSearchInputs inputs;
  // The first path is not created, so the search must pass over it and go on to Chrome.
  inputs.application_paths = {dir_ / "Applications/Chromium", chrome_app, edge_app};
  inputs.path_variable = (dir_ / "bin1").string() + ":" + (dir_ / "bin2").string();

  inputs.override_path = override_file.string();
  EXPECT_EQ(find_pdf_browser(inputs), override_file);
  inputs.override_path = (dir_ / "link-to-chromium").string();
  // The answer is the path of the link itself, not the file it leads to.
  EXPECT_EQ(find_pdf_browser(inputs), dir_ / "link-to-chromium") << "links are followed";
  // A missing file or a folder is passed over without a word.
  for (const fs::path& ignored : {dir_ / "custom/missing", dir_ / "custom/folder"}) {
    inputs.override_path = ignored.string();
    EXPECT_EQ(find_pdf_browser(inputs), chrome_app) << ignored;
  }
  inputs.override_path = std::string();
  EXPECT_EQ(find_pdf_browser(inputs), chrome_app) << "Chrome before Edge";

  // With no application left to find, the search falls through to PATH. bin1 holds chromium and
  // msedge, bin2 holds google-chrome: chromium wins although google-chrome is the earlier name,
  // because bin1 is the earlier folder.
  inputs.application_paths = {dir_ / "Applications/Chromium"};
  // Within one folder the names go in their order (google-chrome ... chromium ... msedge); the
  // folders go first.
  EXPECT_EQ(find_pdf_browser(inputs), first_chromium);
  inputs.path_variable = (dir_ / "bin2").string() + ":" + (dir_ / "bin1").string();
  EXPECT_EQ(find_pdf_browser(inputs), second_chrome);
  // With chromium gone, msedge is the only browser name left in bin1.
  fs::remove(first_chromium);
  inputs.path_variable = (dir_ / "bin1").string();
  EXPECT_EQ(find_pdf_browser(inputs), first_edge);

  inputs.path_variable.reset();
  EXPECT_EQ(find_pdf_browser(inputs), std::nullopt) << "without PATH only the application paths count";
}

// By the PATH convention an empty entry between colons means the working folder, as "." does. The
// search must not honour either, even with a matching file lying there.
TEST_F(BrowserSearch, NeverTakesABrowserFromTheWorkingFolder) {
  file("work/chromium");
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back at the end. The loop uses
  // EXPECT, not ASSERT, so that a failed case still reaches that line.
  fs::current_path(dir_ / "work");
  BrowserSearchInputs inputs;
  inputs.application_paths = {};
  for (const char* path : {"", ":", ".", "work", "::."}) {
    inputs.path_variable = path;
    EXPECT_EQ(find_pdf_browser(inputs), std::nullopt) << '"' << path << '"';
  }
  fs::current_path(before);
}

TEST_F(BrowserSearch, ReadsTheEnvironment) {
  const fs::path browser = file("env/browser");
  ::setenv("OSTREL_PDF_BROWSER", browser.c_str(), 1);
  // The variable is set only around this call, so that it does not leak into other tests.
  const auto inputs = BrowserSearchInputs::from_environment();
  ::unsetenv("OSTREL_PDF_BROWSER");
  EXPECT_EQ(inputs.override_path, browser.string());
  EXPECT_EQ(inputs.path_variable, std::string(std::getenv("PATH")));
  EXPECT_EQ(inputs.application_paths.front(), "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  // The variable is already unset here, so the search has to work from the inputs alone.
  EXPECT_EQ(find_pdf_browser(inputs), browser);
}

// The default deadline is 300 s plus 60 s per MiB, at most 7200 s. For 16 MiB that is 300 + 960 =
// 1260 s. 115 MiB reaches the limit exactly, 300 + 6900, and 116 MiB would be 7260 s and is cut.
// The case of 2^60 bytes checks that a huge size ends at the limit too: multiplied by 60000 ms it
// would no longer fit in 64 bits.
TEST(PrintDeadline, GrowsWithThePageFromItsFirstByteUpToALimit) {
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  const PdfRenderDeadlines defaults;
  const struct {
    std::uintmax_t page_bytes;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {0, 300s},
      {1, 300s},  // 60 s per MiB: 0.06 ms for one byte
      {kMiB / 2, 330s},
      {kMiB, 360s},
      {16 * kMiB, 1260s},
      {16 * kMiB + kMiB / 4, 1275s},
      {115 * kMiB, 7200s},
      {116 * kMiB, 7200s},  // the limit
      {std::uintmax_t{1} << 60, 7200s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_deadline_for(c.page_bytes, defaults), c.deadline) << c.page_bytes << " bytes";
  }
  // The limit never cuts below the time any page gets.
  PdfRenderDeadlines short_limit;
  // The limit is now below the 300 s base, and the base wins.
  short_limit.print_most = 10s;
  EXPECT_EQ(print_deadline_for(16 * kMiB, short_limit), 300s);
}

// Whole seconds are named as seconds, with the singular for one; 250 ms is not a whole second and
// stays in milliseconds.
TEST(DeadlineText, NamesSecondsOrMilliseconds) {
  EXPECT_EQ(describe_deadline(30s), "30 seconds");
  EXPECT_EQ(describe_deadline(1s), "1 second");
  EXPECT_EQ(describe_deadline(250ms), "250 ms");
}

// Compares the whole text, so a change to the style or the markup has to be made here as well.
// Chromium fills the elements of the classes pageNumber and totalPages when it prints.
TEST(PdfFooter, IsTheFixedTemplateWithTheVersion) {
  EXPECT_EQ(build_pdf_footer_template(),
            "<style>body{margin:0;font-family:-apple-system,BlinkMacSystemFont,'Segoe "
            "UI',sans-serif;color:#6b7280;font-size:8px;line-height:1;width:100%;}.footer{width:100%;padding:1.2mm "
            "14mm 0;display:flex;align-items:center;justify-content:space-between;box-sizing:border-box;border-top:1px "
            "solid #d1d5db;}.footer-right{white-space:nowrap;text-align:right;}</style><div "
            "class=\"footer\"><span>Generated by Corvane v" +
                std::string(corvane::app::kVersion) +
                "</span><span class=\"footer-right\">Page <span "
                "class=\"pageNumber\"></span> of <span class=\"totalPages\"></span></span></div>");
}

}  // namespace
