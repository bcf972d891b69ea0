// The browser of a render holds its standard streams and the two ends of its DevTools pipe, and
// nothing else of ours: no socket a library left inheritable, whatever else is open meanwhile.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/common/temp_dir.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"
#include "corvane/test_support/descriptors.hpp"
#include "corvane/test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::report;
using corvane::test_support::descriptor_numbers;
using corvane::test_support::read_file;
using corvane::test_support::write_file;

TEST(BrowserDescriptors, TheBrowserHoldsOnlyItsStreamsAndItsPipe) {
  corvane::test_support::InheritableSockets sockets;
  ASSERT_TRUE(sockets.ready());
  auto dir = corvane::TempDir::create().value();
  const fs::path listing = dir / "descriptors";
  // A browser that lists what it holds and ends: the render then fails, which is not the point.
  const fs::path browser = dir / "browser";
  write_file(browser, std::string("#!/bin/sh\nexec /bin/sh -c '") + corvane::test_support::kListDescriptorsScript +
                          "' '" + listing.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  const fs::path page = dir / "page.html";
  write_file(page, "<!doctype html><title>t</title>");
  fs::create_directories(dir / "profiles");

  PdfRenderOptions options;
  BrowserSearchInputs search;
  search.override_path = browser.string();
  search.application_paths = {};
  options.browser_search = search;
  options.profile_parent = dir / "profiles";
  options.deadlines.page_target = std::chrono::seconds(30);
  EXPECT_FALSE(render_pdf_document(page, dir / "report.pdf", nullptr, options));
  EXPECT_EQ(descriptor_numbers(read_file(listing)), (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
