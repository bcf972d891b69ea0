#include "job_slot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "corvane/common/temp_dir.hpp"

namespace corvane::exports::detail {
namespace {

namespace fs = std::filesystem;

auto any_id_free() {
  return [](const std::string&) -> ExportResult<bool> { return true; };
}

TEST(JobSlot, TakenMillisecondsMoveToTheNextFreeOne) {
  auto dir = TempDir::create().value();
  const fs::path root = dir.path() / "new" / "root";  // missing parents are made

  auto first = claim_job_slot(root, 1000, any_id_free());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->job_id, "export-1000");
  EXPECT_EQ(first->started_at_ms, 1000);
  EXPECT_TRUE(fs::is_directory(root / "export-1000"));

  // The same millisecond again: its folder exists, so the next one is taken.
  auto second = claim_job_slot(root, 1000, any_id_free());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->job_id, "export-1001");

  // An id the library already knows is skipped although its folder is gone.
  const std::set<std::string> known = {"export-1002", "export-1003"};
  auto third = claim_job_slot(root, 1002, [&](const std::string& id) -> ExportResult<bool> {
    return !known.contains(id);
  });
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->job_id, "export-1004");
  EXPECT_FALSE(fs::exists(root / "export-1002"));
}

TEST(JobSlot, FailuresAreReported) {
  auto dir = TempDir::create().value();
  // The root is a file: nothing can be made under it.
  const fs::path file = dir.path() / "plain-file";
  { std::ofstream(file) << "x"; }
  auto blocked = claim_job_slot(file / "root", 5, any_id_free());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, ExportError::Kind::Filesystem);

  auto library_error = claim_job_slot(dir.path(), 5, [](const std::string&) -> ExportResult<bool> {
    return std::unexpected(ExportError::store(store::StoreError::filesystem("disk gone")));
  });
  ASSERT_FALSE(library_error.has_value());
  EXPECT_EQ(library_error.error().display(), "store error: filesystem error: disk gone");

  auto all_taken = claim_job_slot(dir.path(), 7, [](const std::string&) -> ExportResult<bool> { return false; }, 3);
  ASSERT_FALSE(all_taken.has_value());
  EXPECT_EQ(all_taken.error().kind, ExportError::Kind::Filesystem);
}

}  // namespace
}  // namespace corvane::exports::detail
