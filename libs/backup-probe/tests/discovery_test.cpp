#include "corvane/backup_probe/discovery.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/common/text.hpp"
#include "probe_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::backup_probe::BackupCandidate;
using corvane::backup_probe::build_candidate;
using corvane::backup_probe::default_backup_roots;
using corvane::backup_probe::discover_backups_in;
using corvane::backup_probe::discover_backups_report;
using corvane::backup_probe::discover_backups_report_from_paths;
using corvane::backup_probe::DiscoveryReport;
using corvane::backup_probe::ProbeError;
using corvane::backup_probe::TakenPaths;

std::vector<std::string> ids_of(const std::vector<BackupCandidate>& candidates) {
  std::vector<std::string> ids;
  for (const auto& c : candidates) ids.push_back(c.id);
  return ids;
}

const BackupCandidate* find_id(const std::vector<BackupCandidate>& candidates, const std::string& id) {
  for (const auto& c : candidates)
    if (c.id == id) return &c;
  return nullptr;
}

// Sets or unsets HOME for one test and puts the old value back afterwards.
class HomeOverride {
 public:
  explicit HomeOverride(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Runs `probe` where file permissions apply. Root reads every folder, so as root the probe runs in
// a child that first drops to the unprivileged user 65534; otherwise it runs here. Answers the
// probe's text.
std::string run_with_permissions(const std::function<std::string()>& probe) {
  if (::geteuid() != 0) return probe();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = probe();
    const ssize_t written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return text;
}

// One line per candidate ("id" or "id: error text") and one per warning ("warning: text").
std::string describe(const corvane::backup_probe::ProbeResult<DiscoveryReport>& report) {
  if (!report) return "error: " + report.error().display();
  std::string text;
  for (const auto& c : report->candidates) {
    text += c.id;
    if (c.metadata_error) text += ": " + c.metadata_error->display();
    text += "\n";
  }
  for (const auto& w : report->warnings) text += "warning: " + w.text() + "\n";
  return text;
}

class Discovery : public probe_test::ScenarioTest {};

TEST_F(Discovery, FindsTheBackupsDirectlyBelowARootSortedById) {
  generate("discovery");
  auto report = discover_backups_report_from_paths({at("sorted")});
  ASSERT_TRUE(report) << report.error().display();
  // "nested" lies two levels down, "manifest-is-folder" has no regular Manifest.db, "plain-file"
  // and "dangling" are no folders; the hidden folder and the symlinked one count.
  EXPECT_EQ(ids_of(report->candidates), (std::vector<std::string>{"A", "a", "b", "hidden", "linked"}));
  EXPECT_TRUE(report->warnings.empty());

  const auto* linked = find_id(report->candidates, "linked");
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->path, at("sorted") / "linked") << "the link's path, not its target";
  EXPECT_EQ(linked->manifest_db_path, at("sorted") / "linked" / "Manifest.db");
  EXPECT_EQ(linked->info_plist_path, at("sorted") / "linked" / "Info.plist");
  EXPECT_EQ(linked->manifest_plist_path, at("sorted") / "linked" / "Manifest.plist");
}

TEST_F(Discovery, ARootThatIsABackupGivesOnlyItselfUnderThePathAsPassed) {
  generate("discovery");
  const fs::path root = at("self").string() + "/";  // exactly as passed, separator included
  auto report = discover_backups_report_from_paths({root});
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(ids_of(report->candidates), std::vector<std::string>{"self"}) << "its child backup is not examined";
  EXPECT_EQ(report->candidates[0].path.native(), root.native());

  auto in = discover_backups_in(root);
  ASSERT_TRUE(in);
  EXPECT_EQ(ids_of(*in), std::vector<std::string>{"self"});
}

TEST_F(Discovery, EachBackupCountsOnceAndEqualIdsKeepTheRootOrder) {
  generate("discovery");
  const fs::path sorted = at("sorted");
  auto twice = discover_backups_report_from_paths(
      {sorted, sorted.string() + "/", sorted.string() + "//", sorted / "." / "", at("self"), at("self")});
  ASSERT_TRUE(twice) << twice.error().display();
  EXPECT_EQ(ids_of(twice->candidates), (std::vector<std::string>{"A", "a", "b", "hidden", "linked", "self"}));

  for (const bool second_first : {false, true}) {
    std::vector<fs::path> roots{at("same-1"), at("same-2")};
    if (second_first) std::swap(roots[0], roots[1]);
    auto report = discover_backups_report_from_paths(roots);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->candidates.size(), 2u);
    EXPECT_EQ(report->candidates[0].device_name, second_first ? "second" : "first");
    EXPECT_EQ(report->candidates[1].device_name, second_first ? "first" : "second");
  }
}

TEST_F(Discovery, RootsThatAreMissingOrNoFolderAreSkippedSilently) {
  generate("discovery");
  auto report = discover_backups_report_from_paths(
      {at("missing"), at("sorted") / "plain-file", at("sorted") / "dangling", at("same-1")});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(ids_of(report->candidates), std::vector<std::string>{"same"});
  EXPECT_TRUE(report->warnings.empty());
  auto none = discover_backups_in(at("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Discovery, TheDefaultRootComesFromHome) {
  generate("discovery");
  {
    HomeOverride home(std::nullopt);
    EXPECT_TRUE(default_backup_roots().empty());
    auto report = discover_backups_report();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->candidates.empty());
    EXPECT_TRUE(report->warnings.empty());
  }
  const fs::path backups = at("home") / "Library" / "Application Support" / "MobileSync" / "Backup";
  fs::create_directories(backups.parent_path());
  fs::rename(at("same-1"), backups);
  HomeOverride home(at("home").string());
  auto report = discover_backups_report();
  ASSERT_TRUE(report) << report.error().display();
#ifdef __APPLE__
  EXPECT_EQ(default_backup_roots(), std::vector<fs::path>{backups});
  EXPECT_EQ(ids_of(report->candidates), std::vector<std::string>{"same"});
#else
  // Apple's folder means nothing on other systems: it is neither offered nor scanned there.
  EXPECT_EQ(default_backup_roots(), std::vector<fs::path>{});
  EXPECT_EQ(ids_of(report->candidates), std::vector<std::string>{});
#endif
}

TEST_F(Discovery, ARefusedRootBecomesAWarningAndTheOthersAreStillFound) {
  generate("discovery");
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(at("sorted"), fs::perms::none);
  const fs::path denied = at("sorted");
  const std::string text = run_with_permissions([&] {
    std::string out = describe(discover_backups_report_from_paths({denied, at("same-1"), denied}));
    auto in = discover_backups_in(denied);
    out += in ? "in: " + std::to_string(in->size()) + "\n" : "in: " + in.error().display() + "\n";
    return out;
  });
  fs::permissions(at("sorted"), fs::perms::owner_all);
  const std::string warning = "warning: access was denied while scanning " + denied.string() + "\n";
  EXPECT_EQ(text, "same\n" + warning + warning + "in: 0\n");
}

TEST(DiscoveryTakenPaths, PathsAreComparedByTheirComponents) {
  struct Case {
    std::string first, second;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b", "/a//b", true},      {"/a/b", "/a/./b", true}, {"/a/b", "/a/b/", true},
      {"/a/b", "/a/b/.", true}, {"/a/b", "/a/../a/b", false}, {"/a/b", "a/b", false},   {"a", "./a", false},
      {"./a", ".//a/", true},   {"/a/b", "/a/B", false},
  };
  for (const auto& c : cases) {
    TakenPaths taken;
    EXPECT_TRUE(taken.insert(c.first));
    EXPECT_EQ(!taken.insert(c.second), c.same) << c.first << " vs " << c.second;
  }
}

class CandidateMetadata : public probe_test::ScenarioTest {
 protected:
  BackupCandidate candidate(const std::string& folder) {
    auto found = build_candidate(at("metadata") / folder);
    EXPECT_TRUE(found) << folder << ": " << found.error().display();
    EXPECT_TRUE(found && *found) << folder << " is a backup";
    return found && *found ? **found : BackupCandidate{};
  }
};

TEST_F(CandidateMetadata, EveryInfoPlistFieldIsReadFromXmlAndBinaryAlike) {
  generate("metadata");
  for (const std::string folder : {"full-xml", "full-binary"}) {
    SCOPED_TRACE(folder);
    const auto c = candidate(folder);
    EXPECT_EQ(c.id, folder);
    EXPECT_EQ(c.device_name, "Test iPhone");
    EXPECT_EQ(c.serial_number, "F2LXK0ABCDEF");
    EXPECT_EQ(c.device_guid, "6F0A3E2B9C1D4E5F8A7B6C5D4E3F2A1B");
    EXPECT_EQ(c.imei, "356938035643809");
    EXPECT_EQ(c.imei_2, "356938035643817");
    EXPECT_EQ(c.meid, "35693803564380");
    EXPECT_EQ(c.phone_number, "+1 (555) 010-0199");
    EXPECT_EQ(c.product_name, "iPhone 13");
    EXPECT_EQ(c.product_type, "iPhone14,5");
    EXPECT_EQ(c.ios_version, "17.4.1");
    EXPECT_EQ(c.backup_created_at_ms, 1710428966000);  // 2024-03-14T15:09:26Z
    EXPECT_EQ(c.is_encrypted, false);
    EXPECT_EQ(c.was_passcode_set, true);
  }
}

TEST_F(CandidateMetadata, FallbacksAndTypeRules) {
  generate("metadata");
  struct Case {
    std::string folder;
    std::string id;
    std::optional<std::string> device_name;
    std::optional<std::string> ios_version;
    std::optional<std::int64_t> created_at_ms;
    std::optional<bool> is_encrypted;
    std::optional<bool> was_passcode_set;
  };
  const std::int64_t default_date = 1710428966000;
  const std::int64_t new_year_2024 = 1704067200000;
  const Case cases[] = {
      {"target-id", "target-only", "Test iPhone", "17.4.1", default_date, false, true},
      {"integer-uid", "tid-fallback", "Test iPhone", "17.4.1", default_date, false, true},
      {"no-ids", "no-ids", "Test iPhone", "17.4.1", default_date, false, true},
      {"array-info", "array-info", std::nullopt, std::nullopt, default_date, true, true},
      {"display-name", "display-name", "Shown", "21A329", default_date, false, true},
      {"empty-name", "empty-name", "", "17.4.1", default_date, false, true},
      {"date-fallback", "date-fallback", "Test iPhone", "17.4.1", new_year_2024, false, true},
      {"date-string", "date-string", "Test iPhone", "17.4.1", new_year_2024, false, true},
      {"subsecond", "subsecond", "Test iPhone", "17.4.1", 1683356889250, false, true},
      {"int-flags", "int-flags", "Test iPhone", "17.4.1", default_date, std::nullopt, std::nullopt},
      {"no-manifest-plist", "no-manifest-plist", "Test iPhone", "17.4.1", default_date, std::nullopt, std::nullopt},
      {"no-plists", "no-plists", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto got = candidate(c.folder);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.device_name, c.device_name);
    EXPECT_EQ(got.ios_version, c.ios_version);
    EXPECT_EQ(got.backup_created_at_ms, c.created_at_ms);
    EXPECT_EQ(got.is_encrypted, c.is_encrypted);
    EXPECT_EQ(got.was_passcode_set, c.was_passcode_set);
    EXPECT_FALSE(got.metadata_error);
  }
  const auto bare = candidate("no-plists");
  EXPECT_FALSE(bare.info_plist_path);
  EXPECT_FALSE(bare.manifest_plist_path);
  EXPECT_FALSE(bare.serial_number);
  EXPECT_FALSE(bare.phone_number);
}

TEST_F(CandidateMetadata, AFolderWithoutManifestDbIsNoBackup) {
  generate("discovery");
  for (const auto& folder : {at("sorted"), at("sorted") / "manifest-is-folder", at("sorted") / "plain-file",
                             at("sorted") / "dangling", at("missing")}) {
    auto found = build_candidate(folder);
    ASSERT_TRUE(found) << folder;
    EXPECT_FALSE(*found) << folder;
  }
}

TEST(CandidateId, FallsBackToTheLastComponentOrTheWholePath) {
  auto dir = corvane::TempDir::create("probe-id-");
  ASSERT_TRUE(dir);
  const fs::path backup = dir->path() / "folder-\xff-name";
  fs::create_directories(backup);
  { std::ofstream(backup / "Manifest.db") << ""; }
  struct Case {
    fs::path path;
    std::string id;
  };
  const Case cases[] = {
      {backup, "folder-\xEF\xBF\xBD-name"},  // invalid bytes shown as U+FFFD
      {backup.string() + "/", "folder-\xEF\xBF\xBD-name"},
      {backup / "sub" / "..", corvane::display_path(backup / "sub" / "..")},
  };
  fs::create_directories(backup / "sub");
  for (const auto& c : cases) {
    auto found = build_candidate(c.path);
    ASSERT_TRUE(found && *found) << c.path;
    EXPECT_EQ((*found)->id, c.id);
  }
}

class BrokenFolders : public probe_test::ScenarioTest {};

TEST_F(BrokenFolders, AnUnreadablePropertyListIsReportedOnItsFolderAndTheRestIsFound) {
  generate("broken");
  auto report = discover_backups_report_from_paths({at("broken")});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(ids_of(report->candidates),
            (std::vector<std::string>{"empty-info", "garbage-info", "good", "tm", "truncated-info"}));
  for (const auto& c : report->candidates) {
    SCOPED_TRACE(c.id);
    if (c.id == "good") {
      EXPECT_FALSE(c.metadata_error);
      continue;
    }
    ASSERT_TRUE(c.metadata_error);
    EXPECT_EQ(c.metadata_error->kind, ProbeError::Kind::Plist);
    EXPECT_TRUE(c.metadata_error->display().starts_with("plist error: ")) << c.metadata_error->display();
  }
  // Info.plist was read before Manifest.plist failed: its fields stay, the flags stay absent.
  const auto* tm = find_id(report->candidates, "tm");
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->device_name, "Test iPhone");
  EXPECT_FALSE(tm->is_encrypted);

  // A root that is itself such a backup is listed the same way.
  auto root = discover_backups_report_from_paths({at("broken") / "truncated-info"});
  ASSERT_TRUE(root);
  ASSERT_EQ(root->candidates.size(), 1u);
  EXPECT_TRUE(root->candidates[0].metadata_error);
}

TEST_F(BrokenFolders, DescribingOneBrokenFolderIsAPlistError) {
  generate("broken");
  for (const std::string folder : {"truncated-info", "truncated-manifest", "garbage-info", "empty-info"}) {
    auto found = build_candidate(at("broken") / folder);
    ASSERT_FALSE(found) << folder;
    EXPECT_EQ(found.error().kind, ProbeError::Kind::Plist) << folder;
    EXPECT_TRUE(found.error().display().starts_with("plist error: ")) << found.error().display();
  }
}

TEST_F(BrokenFolders, AnInfoPlistThatMayNotBeReadIsReportedOnItsFolder) {
  generate("broken");
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(at("broken") / "good" / "Info.plist", fs::perms::none);
  const std::string text = run_with_permissions([&] {
    auto found = build_candidate(at("broken") / "good");
    return found ? std::string("no error") : found.error().display();
  });
  EXPECT_TRUE(text.starts_with("plist error: ")) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
}

}  // namespace
