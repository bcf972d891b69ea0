/*
 * Runs the start-up steps against a scratch folder tree and checks what is left on disk, in the
 * library and in the log. The fixture tests share one pattern: lay out folders and database rows
 * as an earlier process would have left them, call the step or the whole setup_application, then
 * compare file by file. TMPDIR points into the scratch tree during these tests, because start-up
 * deletes leftovers there. The tests at the end need no tree and cover menu events, the menu model
 * and two command bodies against a fake app.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/temp_dir.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/core/version.hpp"
#include "corvane/main/command_bodies.hpp"
#include "corvane/main/setup.hpp"
#include "corvane/platform/os_info.hpp"
#include "corvane/store/export_jobs.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/test_support/fake_app.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// Creates missing parent folders, so a test can name a deep path directly, and replaces a file
// that already exists.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives a test its own data folder, former data folder and temporary folder under one root. Only
// the temporary folder is created up front; the other two start absent, which the migration tests
// depend on.
class SetupTest : public ::testing::Test {
 protected:
  // Start-up clears leftovers in the temporary folder: the tests' own one, never the system's.
  void SetUp() override {
    fs::create_directories(tmp);
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv that follows.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // TMPDIR belongs to the whole process, so it is put back for the tests that run later in the
  // same program.
  void TearDown() override {
    if (old_tmpdir) {
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  TempDir temp = *TempDir::create("setup-test-");
  fs::path parent = temp.path() / "share";
  fs::path app_data = parent / "com.corvane.desktop";
  fs::path former = parent / "com.ostrel.desktop";
  fs::path tmp = temp.path() / "tmp";
  // Empty means TMPDIR was not set at all, in which case TearDown unsets it and does not leave an
  // empty value behind.
  std::optional<std::string> old_tmpdir;
};

// The hidden file stands for the smallest content that must block the move: an empty .keep is
// enough to leave both folders as they were.
TEST_F(SetupTest, FormerFolderMovesIntoPlaceOnlyWhenTheNewOneIsAbsentOrEmpty) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool moved;
  };
  const Case cases[] = {
      {"absent", [] {}, true},
      {"empty", [&] { fs::create_directories(app_data); }, true},
      {"one hidden file", [&] { write(app_data / ".keep", ""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's paths, so both folders are cleared before the next case builds
    // its own state.
    fs::remove_all(parent);
    write(former / "library.sqlite3", "old library");
    c.prepare();
    migrate_legacy_app_support_dir(app_data);
    if (c.moved) {
      EXPECT_FALSE(fs::exists(former));
      EXPECT_EQ(read(app_data / "library.sqlite3"), "old library");
    } else {
      // A refused move must be a complete one: the old library stays in the former folder and does
      // not show up beside .keep.
      EXPECT_TRUE(fs::exists(former / "library.sqlite3"));
      EXPECT_TRUE(fs::exists(app_data / ".keep"));
      EXPECT_FALSE(fs::exists(app_data / "library.sqlite3"));
    }
  }
}

// The parent is checked as well, which shows that the function returns before it creates folders
// when there is nothing to move.
TEST_F(SetupTest, NoFormerFolderMeansNothingHappens) {
  migrate_legacy_app_support_dir(app_data);
  EXPECT_FALSE(fs::exists(app_data));
  EXPECT_FALSE(fs::exists(parent));
}

// Covers nested folders, a link, the file mode and a missing source in one go.
TEST_F(SetupTest, CopySkipsLinksAndKeepsPermissions) {
  fs::path source = temp.path() / "notices";
  write(source / "LICENSE", "text");
  write(source / "nested" / "deeper" / "NOTICE", "nested");
  ::chmod((source / "LICENSE").c_str(), 0640);
  // The link points at a regular file that is itself copied, so its absence from the copy shows
  // that the entry is judged and not its target.
  fs::create_symlink(source / "LICENSE", source / "link");
  fs::path target = temp.path() / "copy";
  ASSERT_TRUE(copy_dir_recursive(source, target).has_value());
  EXPECT_EQ(read(target / "LICENSE"), "text");
  EXPECT_EQ(read(target / "nested" / "deeper" / "NOTICE"), "nested");
  // symlink_status would notice even a dangling link, which a plain exists would report as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link")));
  struct stat info {};
  ASSERT_EQ(::stat((target / "LICENSE").c_str(), &info), 0);
  // With the common umask of 022 a newly written file would get 0644, so 0640 shows that the mode
  // came from the source.
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // The destination is created before the source is opened, yet the error must name the source,
  // since that is the step that failed.
  auto missing = copy_dir_recursive(temp.path() / "nope", temp.path() / "copy2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("could not read " + (temp.path() / "nope").string() + ": "));
}

TEST_F(SetupTest, NoticesReplaceAStaleStagingFolderAndTheOldCopyWhole) {
  FakeApp app(app_data);
  app.resources_ = temp.path() / "resources";
  write(app.resources_ / "open-source" / "NOTICE", "fresh");
  // The function builds its staging name from the process id and runs in this process, so this is
  // the very folder it will want to use.
  write(app_data / fmt::format("open-source.staging-{}", ::getpid()) / "half", "stale");
  write(app_data / "open-source" / "OLD", "old");

  auto copied = ensure_open_source_materials_in_app_data(app);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(*copied, app_data / "open-source");
  EXPECT_EQ(read(app_data / "open-source" / "NOTICE"), "fresh");
  // The old folder is replaced and not merged into, so a notice dropped from the bundle disappears
  // here too.
  EXPECT_FALSE(fs::exists(app_data / "open-source" / "OLD"));
  // Had the stale staging folder not been cleared before the copy, the final rename would have
  // carried this file into place.
  EXPECT_FALSE(fs::exists(app_data / "open-source" / "half"));
  EXPECT_FALSE(fs::exists(app_data / fmt::format("open-source.staging-{}", ::getpid())));
}

// Checks the order through its results: keep.txt arriving in the new folder means that nothing had
// been written there before the move.
TEST_F(SetupTest, SetupMovesTheFormerFolderThenRecordsTheStartAndInstallsTheMenu) {
  write(former / "keep.txt", "from before");
  FakeApp app(app_data);
  std::vector<std::string> submenus;
  auto done = setup_application(app, [&](const shell::MenuBar& menu) -> std::expected<void, std::string> {
    for (const auto& submenu : menu.submenus) submenus.push_back(submenu.label);
    return {};
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(read(app_data / "keep.txt"), "from before");
  EXPECT_FALSE(fs::exists(former));
  EXPECT_EQ(submenus, (std::vector<std::string>{"Corvane", "File", "Edit", "View", "Window", "Help"}));
  EXPECT_TRUE(fs::is_directory(app_data / "open-source"));

  // The start-up entry, in the moved folder, with its data members in this order.
  std::string log = read(app_data / "support-logs" / "events.jsonl");
  // nlohmann::json sorts object keys by default, hence arch, os, version. The doubled braces are
  // fmt's escape for single ones in the expected text.
  const std::string data = fmt::format(R"("data":{{"arch":"{}","os":"{}","version":"{}"}})", platform::arch_name(),
                                       platform::os_name(), app::kVersion);
  EXPECT_NE(log.find(data), std::string::npos) << log;
  EXPECT_NE(log.find(R"("event":"app.started")"), std::string::npos) << log;
}

// One job is running and one completed; start-up may change only the first.
TEST_F(SetupTest, ExportsLeftRunningByAnEndedProcessAreFailed) {
  FakeApp app(app_data);
  // Fetched before start-up and used again afterwards, so the library written here is the one
  // start-up opens and the one checked at the end.
  const std::string key = local_store_key_hex(app).value();
  {
    // The inner scope closes this connection before start-up opens the same file.
    auto library = store::open_library_encrypted(app_data / kLibraryFileName, key).value();
    ASSERT_TRUE(library
                    .exec("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                          "imported_at_ms) "
                          "VALUES ('imp', '/b', '/b/sms.db', 'ios17', 'ready', 1);"
                          "INSERT INTO export_jobs (id, import_id, status, format, scope_json, output_dir, "
                          "created_at_ms) VALUES ('export-1', 'imp', 'running', 'pdf', '{}', '/o/export-1', 1), "
                          "('export-2', 'imp', 'completed', 'json', '{}', '/o/export-2', 2);")
                    .has_value());
  }
  ASSERT_TRUE(setup_application(app, {}).has_value());
  auto library = store::open_library_encrypted(app_data / kLibraryFileName, key).value();
  auto jobs = store::list_export_jobs(library, std::nullopt, -1).value();
  ASSERT_EQ(jobs.size(), 2u);
  // The list comes newest first: export-2 was created at 2 and export-1 at 1, so the interrupted
  // job is at index 1.
  EXPECT_EQ(jobs[1].id, "export-1");
  EXPECT_EQ(jobs[1].status, "failed");
  EXPECT_EQ(jobs[1].error_text, "The export was interrupted before it finished.");
  EXPECT_EQ(jobs[0].status, "completed");
}

// What a killed import leaves: folders of an import that never committed (named after an id the
// library does not hold) and, from a version that named its decrypted copies, plaintext databases
// in TMPDIR. Start-up removes exactly those.
TEST_F(SetupTest, LeftoversOfKilledImportsAreRemovedAtStart) {
  FakeApp app(app_data);
  const std::string key = local_store_key_hex(app).value();
  {
    // The library knows import-100 alone, which makes import-200, import-300 and import-500 below
    // names without an owner.
    auto library = store::open_library_encrypted(app_data / kLibraryFileName, key).value();
    ASSERT_TRUE(library
                    .exec("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                          "imported_at_ms) VALUES ('import-100', '/b', '/b/sms.db', 'ios17', 'ready', 100)")
                    .has_value());
  }
  const fs::path outside = temp.path() / "outside";
  write(outside / "keep.jpg", "not ours to remove");
  struct Entry {
    fs::path path;
    bool stays;
  };
  // The kept rows mark the edges of what counts as a leftover: "import-" lacks a number,
  // "import-12a" has a letter after the digits, "Import-200" differs in case, and "import-400" is
  // a file. In the temporary folder the -wal and -journal companions go along with the database,
  // while a .bak ending or a missing suffix stays.
  const Entry entries[] = {
      {app_data / "retained-media" / "import-100" / "a.jpg", true},  // the library's import
      {app_data / "contact-avatars" / "import-100" / "b.jpg", true},
      {app_data / "retained-media" / "import-200" / "c.jpg", false},  // killed while importing
      {app_data / "contact-avatars" / "import-200" / "d.jpg", false},
      {app_data / "managed-backups" / "import-200" / "Manifest.db", true},  // not a per-import media folder
      {app_data / "retained-media" / "import-" / "e.jpg", true},            // not an import's name
      {app_data / "retained-media" / "import-12a" / "f.jpg", true},
      {app_data / "retained-media" / "Import-200" / "g.jpg", true},
      {app_data / "retained-media" / "notes" / "h.txt", true},
      {app_data / "retained-media" / "import-400", true},  // a file, not a folder
      {tmp / "corvane-decrypted-Ab12Cd", false},
      {tmp / "corvane-decrypted-Ab12Cd-wal", false},
      {tmp / "corvane-decrypted-Ab12Cd-journal", false},
      {tmp / "corvane-decrypted-Ab12Cd.bak", true},
      {tmp / "corvane-decrypted-", true},
      {tmp / "someone-elses.db", true},
  };
  for (const Entry& e : entries) write(e.path, "SQLite format 3");
  // The table creates files, so a folder with nothing in it needs a line of its own.
  fs::create_directories(app_data / "contact-avatars" / "import-300");  // an empty leftover
  // A link named like an orphan: the link may not lead the removal into another folder.
  fs::create_directory_symlink(outside, app_data / "retained-media" / "import-500");

  ASSERT_TRUE(setup_application(app, {}).has_value());
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
  // The table looks at files; these checks make sure that the emptied folders are gone too.
  EXPECT_FALSE(fs::exists(app_data / "retained-media" / "import-200"));
  EXPECT_FALSE(fs::exists(app_data / "contact-avatars" / "import-200"));
  EXPECT_FALSE(fs::exists(app_data / "contact-avatars" / "import-300"));
  // The link itself must survive, and the file behind it as well.
  EXPECT_TRUE(fs::is_symlink(app_data / "retained-media" / "import-500"));
  EXPECT_EQ(read(outside / "keep.jpg"), "not ours to remove");
}

// What exports and PDF renders cut off by kills leave: temporaries of failed jobs in and beside
// their folders (a job still marked running is one of them), and a render's browser profile with
// the folder its browser made in TMPDIR. Start-up removes exactly those.
TEST_F(SetupTest, LeftoversOfKilledExportsAreRemovedAtStart) {
  FakeApp app(app_data);
  const std::string key = local_store_key_hex(app).value();
  // Exports live outside the data folder, so the sweep can find them just through the output_dir
  // stored with a job.
  const fs::path root = temp.path() / "exports";
  {
    auto library = store::open_library_encrypted(app_data / kLibraryFileName, key).value();
    // fmt turns '{{}}' into an empty JSON object and {0} into the exports folder. export-1 is
    // still "running", so its files go only if start-up marks it failed before it sweeps.
    ASSERT_TRUE(library
                    .exec(fmt::format(
                        "INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                        "imported_at_ms) VALUES ('imp', '/b', '/b/sms.db', 'ios17', 'ready', 1);"
                        "INSERT INTO export_jobs (id, import_id, status, format, scope_json, output_dir, "
                        "created_at_ms) VALUES ('export-1', 'imp', 'running', 'pdf', '{{}}', '{0}/export-1', 1), "
                        "('export-2', 'imp', 'failed', 'json', '{{}}', '{0}/export-2', 2), "
                        "('export-3', 'imp', 'completed', 'pdf', '{{}}', '{0}/export-3', 3);",
                        root.string()))
                    .has_value());
  }
  struct Entry {
    fs::path path;
    bool stays;
  };
  // The near misses show how exact the match is: "report.pdf.tmp-4242-0" goes, but
  // "notes.tmp-4242" lacks the second number and "tmp-a-1" has a letter where a number belongs.
  // After ".zip." six characters go (Ab3xZ9) and seven stay (Ab3xZ9x). The export-10 rows guard
  // against matching by prefix, since export-1 is a job and export-10 is not.
  const Entry entries[] = {
      {root / "export-1" / "_pdf-source.html", false},
      {root / "export-1" / "report.pdf.tmp-4242-0", false},
      {root / "export-1" / "manifest.json.tmp-4242-17", false},
      {root / "export-1.zip.Ab3xZ9", false},
      {root / "export-1.zip.tmp-4242-3", false},
      {root / "export-2" / "report.json.tmp-77-1", false},
      {root / "export-2.zip.q1w2e3", false},
      {root / "export-1" / "report.pdf", true},                  // a deliverable
      {root / "export-1" / "media" / "a.jpg.tmp-4242-5", false},  // a media copy cut short
      {root / "export-1" / "notes.tmp-4242", true},              // not one of our names
      {root / "export-1" / "report.json.tmp-a-1", true},
      {root / "export-1.zip", true},
      {root / "export-1.zip.Ab3xZ9x", true},
      {root / "export-3" / "_pdf-source.html", true},  // a completed job's files are not judged
      {root / "export-3.zip.Ab3xZ9", true},
      {root / "export-10.zip.Ab3xZ9", true},  // no such job
      {root / "export-10" / "_pdf-source.html", true},
      {tmp / "org.chromium.Chromium.Qq11Rr" / "SingletonSocket", true},  // not a profile's of ours
  };
  for (const Entry& e : entries) write(e.path, "x");
  // A link with a leftover's name may not lead the removal elsewhere.
  write(temp.path() / "outside.html", "not ours to remove");
  // Needs the loop above to have run, because that creates the export-2 folder and create_symlink
  // makes no parents.
  fs::create_symlink(temp.path() / "outside.html", root / "export-2" / "_pdf-source.html");

  // A render's profile whose process has ended, and the folder its killed browser left in TMPDIR.
  const pid_t ended = ::fork();
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // buffers a second time. The parent then reaps it, so the id belongs to a process that has
  // really ended and not to a zombie.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The process id is part of the name, and here it is that of the ended child.
  const fs::path profile = tmp / fmt::format("corvane-pdf-{}-{}", ended, 1700000000000);
  const fs::path browser_folder = tmp / "org.chromium.Chromium.Xy12Zw";
  write(profile / "Default" / "Preferences", "{}");
  write(browser_folder / "SingletonSocket", "");
  // This link is what sets the browser folder apart from org.chromium.Chromium.Qq11Rr in the
  // table, which no profile leads to and which must stay.
  fs::create_symlink(browser_folder / "SingletonSocket", profile / "SingletonSocket");

  // No thread is handed over, so the profile sweep has finished by the time the hook returns and
  // the checks can follow directly.
  ASSERT_TRUE(setup_application(app, {}).has_value());
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
  EXPECT_TRUE(fs::is_symlink(root / "export-2" / "_pdf-source.html"));
  EXPECT_EQ(read(temp.path() / "outside.html"), "not ours to remove");
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(fs::exists(browser_folder));
}

// The running program hands the hook a thread for the sweeps that may take seconds: the hook
// returns without waiting for them, and they are done once the thread is.
TEST_F(SetupTest, AbandonedRenderProfilesAreRemovedOnTheThreadGiven) {
  FakeApp app(app_data);
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const fs::path profile = tmp / fmt::format("corvane-pdf-{}-{}", ended, 1700000000000);
  write(profile / "Default" / "Preferences", "{}");

  // Starts without a thread, so the later joinable check proves that setup_application put one
  // there.
  std::jthread background;
  ASSERT_TRUE(setup_application(app, {}, &background).has_value());
  ASSERT_TRUE(background.joinable());
  // An explicit join lets the sweep run to its end; leaving it to the destructor would request a
  // stop first.
  background.join();
  EXPECT_FALSE(fs::exists(profile));
}

// The installer's own message must reach the caller unchanged, as start-up treats this failure as
// fatal.
TEST_F(SetupTest, MenuFailureFailsTheHook) {
  FakeApp app(app_data);
  auto done = setup_application(app, [](const shell::MenuBar&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no"));
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "no");
}

TEST(MenuEvents, HelpItemsShowTheWindowAndNameTheirSection) {
  struct Case {
    const char* id;
    const char* section;  // null: ignored
  };
  // "about" is a section and not an id, so it has to be ignored just like an unknown or empty id.
  const Case cases[] = {
      {"menu-open-help", "help"},   {"menu-open-privacy", "privacy"},
      {"menu-open-about", "about"}, {"menu-open-other", nullptr},
      {"about", nullptr},           {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new fake for each case keeps the recorded events and windows of one case out of the next.
    FakeApp app;
    app.has_window = false;  // the event goes out even without a window
    handle_menu_event(app, c.id);
    if (c.section == nullptr) {
      EXPECT_TRUE(app.emitted.empty());
      EXPECT_TRUE(app.shown.empty());
    } else {
      EXPECT_EQ(app.shown, std::vector<std::string>{"main"});
      ASSERT_EQ(app.emitted.size(), 1u);
      EXPECT_EQ(app.emitted[0].first, "app-menu-action");
      EXPECT_EQ(app.emitted[0].second, Json(c.section));
    }
  }
}

// Pins the ids and their order, which handle_menu_event and the rows of the help table depend on.
TEST(MenuModel, HelpMenuCarriesTheThreeIds) {
  shell::MenuBar menu = application_menu();
  ASSERT_EQ(menu.submenus.size(), 6u);
  const shell::Submenu& help = menu.submenus.back();
  EXPECT_EQ(help.role, shell::Submenu::Role::Help);
  std::vector<std::string> ids;
  for (const auto& item : help.items) {
    // Skips the separator that stands between the second and third entry.
    if (item.kind == shell::MenuItem::Kind::Custom) ids.push_back(item.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"menu-open-help", "menu-open-privacy", "menu-open-about"}));
  EXPECT_EQ(menu.about.comments,
            "Local desktop workspace for reviewing, searching, and exporting imported message backups.");
}

// Checks HOME both set and unset; a missing HOME must give an empty list and not an error.
TEST(CommandBodies, DefaultBackupRootsFollowHome) {
  FakeApp app;
  CommandArgs none;
  const char* saved = std::getenv("HOME");
  // Copied before HOME is changed, for the pointer from getenv may not outlive the setenv below.
  std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/tester", 1);
#ifdef __APPLE__
  EXPECT_EQ(*default_backup_roots_command(app, none),
            Json::array({"/home/tester/Library/Application Support/MobileSync/Backup"}));
#else
  EXPECT_EQ(*default_backup_roots_command(app, none), Json::array());
#endif
  ::unsetenv("HOME");
  EXPECT_EQ(*default_backup_roots_command(app, none), Json::array());
  // If HOME was not set to begin with, the unsetenv above has already restored that state.
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

// The fake counts the request instead of restarting, so the command can return and its null answer
// can be checked.
TEST(CommandBodies, RestartAnswersNullAfterAskingTheShell) {
  FakeApp app;
  CommandArgs none;
  EXPECT_EQ(*restart_application_command(app, none), Json());
  EXPECT_EQ(app.restarts, 1);
}

}  // namespace
}  // namespace corvane::app
