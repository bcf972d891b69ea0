/*
 * Runs the ingest command from request to result and checks its answer, its progress events, its
 * log files and the imports it leaves in the library, then tests the two folder clean-up functions
 * directly. Most tests go through the fixture, where a call returns once the import has ended; the
 * concurrency test builds its own dispatcher with real threads and an app that pauses the first
 * import. INGEST_IN_PROGRESS is shared by all imports in the process, so it must be false again
 * after each one, failed or not, or the next would be refused.
 */
#include <condition_variable>
#include <regex>

#include "commands_test_support.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

class Ingest : public CommandsTest {
 protected:
  // For imports that must succeed; failures go through error_of instead. An entry in extra
  // replaces an equal key, so it could even override backupPath.
  Json import(const fs::path& backup, Json extra = Json::object()) {
    Json args = {{"backupPath", backup.string()}};
    args.update(extra);
    return value_of("ingest_backup_to_store", args);
  }

  // A directory is walked in no fixed order, so the sort is what lets tests take logs[0] as the
  // first import and back() as the latest. It compares text, which matches numeric order only
  // while the numbers have equally many digits. The whole name must match: "ingest-12.log" counts,
  // "ingest-12.log.1" does not. Before any log folder exists the list is empty.
  std::vector<fs::path> ingest_logs() {
    std::vector<fs::path> logs;
    if (!fs::exists(app_data / "logs")) return logs;
    for (const auto& entry : fs::directory_iterator(app_data / "logs")) {
      if (std::regex_match(entry.path().filename().string(), std::regex("ingest-[0-9]+\\.log"))) {
        logs.push_back(entry.path());
      }
    }
    std::sort(logs.begin(), logs.end());
    return logs;
  }

  // Every file under the data folder, as one text.
  std::string everything_written() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(app_data)) {
      if (entry.is_regular_file()) all += read_file(entry.path());
    }
    return all;
  }

  // Keeps the object's own order, so comparing the result checks the order of the keys as well as
  // their names.
  std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  }
};

TEST_F(Ingest, AnswersTheSummaryAndStreamsProgressInOrder) {
  const fs::path backup = plain_backup("ios16");
  Json summary = import(backup);

  EXPECT_EQ(keys_of(summary),
            (std::vector<std::string>{"importId", "libraryDbPath", "sourceSmsDbPath", "sourceSmsDbSizeBytes",
                                      "sourceSchemaVariant", "messageCount", "chatCount", "handleCount",
                                      "chatlessMessageCount", "importedAtMs"}));
  EXPECT_EQ(summary["chatlessMessageCount"], 1);  // the fixture's message in no chat
  EXPECT_EQ(summary["libraryDbPath"], (app_data / "library.sqlite3").string());
  EXPECT_EQ(summary["sourceSchemaVariant"], "ios_16_plus");
  EXPECT_EQ(summary["chatCount"], 4);

  // front() and back() below need at least one event, so the test stops here if there is none.
  ASSERT_FALSE(app.emitted.empty());
  double last = 0;
  for (const auto& [event, payload] : app.emitted) {
    EXPECT_EQ(event, "ingest-progress");
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"backupPath", "stage", "label", "progress", "detail"}));
    EXPECT_EQ(payload["backupPath"], backup.string());
    // Equal steps are allowed, falling ones are not: 0, 0.2, 0.2 would pass and 0.2, 0.1 would
    // fail.
    EXPECT_GE(payload["progress"].get<double>(), last) << payload.dump();
    last = payload["progress"].get<double>();
  }
  EXPECT_EQ(app.emitted.front().second["stage"], "starting");
  EXPECT_EQ(app.emitted.back().second["stage"], "finalizing");

  auto logs = ingest_logs();
  ASSERT_EQ(logs.size(), 1u);
  // The log must consist of exactly these two lines, so an extra line fails too. The message and
  // handle counts come from the summary, which ties the log to the answer, while the chat counts
  // are fixed by the fixture.
  EXPECT_EQ(unstamped_lines(logs[0]),
            (std::vector<std::string>{
                "Starting ingest for " + backup.string() +
                    " (retain_media=true, include_video_attachments=false, password_provided=false)",
                fmt::format("Ingest complete: import_id={} messages={} chats=4 handles={} chatless_messages=1",
                            summary["importId"].get<std::string>(), summary["messageCount"].get<std::uint64_t>(),
                            summary["handleCount"].get<std::uint64_t>())}));

  Json imports = value_of("list_ready_imports");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0]["importId"], summary["importId"]);
  EXPECT_EQ(imports[0]["messageCount"], summary["messageCount"]);
}

// Holds the first import at its first progress report until the test lets it go on.
class HeldApp : public app::testing::FakeApp {
 public:
  using FakeApp::FakeApp;
  // Only the first call waits. It sets reached_ and sleeps until release(), and since reached_
  // stays true, later calls pass straight through, from whichever thread. Waiting gives up gate_,
  // so the test can take it meanwhile, and the lock is dropped before the base class runs so that
  // no emit holds it longer than needed.
  bool emit(std::string_view event, const Json& payload) override {
    std::unique_lock lock(gate_);
    if (!reached_) {
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    lock.unlock();
    return FakeApp::emit(event, payload);
  }
  // The flag is tested under the lock, so this also returns at once when the import got there
  // first.
  void wait_until_held() {
    std::unique_lock lock(gate_);
    changed_.wait(lock, [this] { return reached_; });
  }
  // Must come before the held import's thread is joined, or that join would never return.
  void release() {
    std::lock_guard lock(gate_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Guards both flags. One condition variable serves both waits, each of which checks its own flag
  // after waking.
  std::mutex gate_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

TEST_F(Ingest, OneImportAtATime) {
  const fs::path backup = plain_backup("ios16");
  const fs::path other = plain_backup("minimal");
  HeldApp held(app_data);
  std::vector<std::thread> threads;
  // Every task gets its own thread. Run on the test's thread, the first import would block in
  // emit() and nobody could release it.
  app::Dispatcher gated(held, [&threads](std::function<void()> task) { threads.emplace_back(std::move(task)); });
  register_commands(gated);

  std::optional<app::CommandResult> first;
  gated.dispatch_invoke("ingest_backup_to_store", {{"backupPath", backup.string()}},
                        [&first](app::CommandResult result) { first = std::move(result); });
  // The second request may only be sent once the first is known to be running; otherwise either of
  // them could win the flag.
  held.wait_until_held();
  EXPECT_TRUE(INGEST_IN_PROGRESS.load());

  // The second request is refused at once, logs nothing, and leaves the flag to the first.
  std::optional<app::CommandResult> second;
  gated.dispatch_invoke("ingest_backup_to_store", {{"backupPath", other.string()}},
                        [&second](app::CommandResult result) { second = std::move(result); });
  // Joins the second request's thread while the first import is still held, which shows that the
  // refusal does not wait for it.
  threads.back().join();
  // A thread can be joined only once, so it has to leave the list before the loop below joins the
  // rest.
  threads.pop_back();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::unexpected(std::string(kIngestBusyText)));
  EXPECT_EQ(ingest_logs().size(), 1u);
  EXPECT_TRUE(INGEST_IN_PROGRESS.load());

  held.release();
  for (auto& thread : threads) thread.join();
  // Read only after the join, which guarantees that the callback's write on the other thread is
  // finished and visible.
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value()) << first->error();
  EXPECT_FALSE(INGEST_IN_PROGRESS.load());
  // Goes through the fixture's own dispatcher, so the freed flag counts for the whole process and
  // not just for the gated one.
  EXPECT_TRUE(import(other).is_object());
}

TEST_F(Ingest, PasswordsAreTrimmedRequiredForEncryptedBackupsAndNeverLogged) {
  const fs::path twin = fixture("encrypted_backup.py", "encrypted", {"twin", "--password", "Geheim 7", "--only-sms"});
  const fs::path backup = twin / "encrypted";
  const std::string required = "backup password is required to unlock " + backup.string();

  EXPECT_EQ(error_of("ingest_backup_to_store", {{"backupPath", backup.string()}}), required);
  EXPECT_FALSE(INGEST_IN_PROGRESS.load()) << "a failed import frees the flag";
  // A password of nothing but whitespace is trimmed away and gets the same error as none at all,
  // unlike a wrong one, which has its own message.
  EXPECT_EQ(error_of("ingest_backup_to_store", {{"backupPath", backup.string()}, {"password", " \t "}}), required);
  EXPECT_EQ(error_of("ingest_backup_to_store", {{"backupPath", backup.string()}, {"password", "Wrong 7"}}),
            "encrypted backup could not be unlocked: incorrect backup password");
  Json summary = import(backup, {{"password", "  Geheim 7\n"}, {"retainMedia", false}});
  EXPECT_EQ(summary["messageCount"], 31);

  auto logs = ingest_logs();
  // Each attempt leaves its own log, also when it fails: no password, blank, wrong, then right, at
  // indexes 0 to 3.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(unstamped_lines(logs[0]),
            (std::vector<std::string>{"Starting ingest for " + backup.string() +
                                          " (retain_media=true, include_video_attachments=false, "
                                          "password_provided=false)",
                                      "Ingest failed: " + required}));
  // The blank password still logs true: the line says whether the argument was sent, not whether
  // it could be used.
  EXPECT_THAT(unstamped_lines(logs[1]).front(), ::testing::EndsWith("password_provided=true)"));
  EXPECT_THAT(unstamped_lines(logs[3]).front(), ::testing::HasSubstr("retain_media=false"));
  // Collected after all four attempts, so it covers what the failed ones wrote as well as the
  // successful one. Searching for "Geheim" alone also finds the password if only part of it was
  // written.
  const std::string written = everything_written();
  EXPECT_EQ(written.find("Geheim"), std::string::npos);
  EXPECT_EQ(written.find("Wrong 7"), std::string::npos);
}

TEST_F(Ingest, AFolderThatIsNoBackupFailsAndTheNextImportRuns) {
  const fs::path nowhere = dir.path() / "no-backup";
  EXPECT_EQ(error_of("ingest_backup_to_store", {{"backupPath", nowhere.string()}}),
            "backup directory is not usable: " + nowhere.string());
  EXPECT_FALSE(INGEST_IN_PROGRESS.load());
  EXPECT_TRUE(import(plain_backup("minimal")).is_object());
}

TEST_F(Ingest, ReplacementRemovesOlderImportsOfTheSameBackupWithTheirFolders) {
  const fs::path backup = plain_backup("ios16");
  const std::string backup_id = "00008110-IOS16";
  Json first = import(backup);
  Json second = import(backup);
  Json other = import(plain_backup("minimal"));
  // Importing the same backup twice without asking for replacement keeps both imports, each under
  // its own id, so all three have folders to lose.
  for (const Json* older : {&first, &second, &other}) {
    for (const char* folder : {"retained-media", "contact-avatars", "managed-backups"}) {
      write_file(app_data / folder / (*older)["importId"].get<std::string>() / "kept.bin", "x");
    }
  }

  // Without a usable backup id nothing is replaced.
  import(backup, {{"replaceExistingImports", true}, { "backupId", "   " }});
  // Three earlier imports plus this one: the blank id trims to nothing, so the replace flag alone
  // removes none.
  EXPECT_EQ(value_of("list_ready_imports").size(), 4u);

  // The padded id is trimmed before it is matched. It hits first, second and the import made just
  // above with the blank id, which is why the log says 3; the new import itself and the one from
  // the other backup stay.
  Json replacing = import(backup, {{"replaceExistingImports", true}, {"backupId", " " + backup_id + " "}});
  Json imports = value_of("list_ready_imports");
  std::vector<std::string> ids;
  for (const Json& row : imports) ids.push_back(row["importId"]);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(replacing["importId"], other["importId"]));
  for (const char* folder : {"retained-media", "contact-avatars", "managed-backups"}) {
    EXPECT_FALSE(fs::exists(app_data / folder / first["importId"].get<std::string>())) << folder;
    EXPECT_FALSE(fs::exists(app_data / folder / second["importId"].get<std::string>())) << folder;
    EXPECT_TRUE(fs::exists(app_data / folder / other["importId"].get<std::string>())) << folder;
  }
  EXPECT_EQ(unstamped_lines(ingest_logs().back()).back(),
            "Removed 3 older import snapshot(s) for backup_id=" + backup_id);

  // Replacing when there is nothing older of that id logs no removal.
  import(backup, {{"replaceExistingImports", true}, { "backupId", "00008110-NO-OTHER" }});
  // The removal line is written after the completion line, so a log that ends with the completion
  // line had no removal.
  EXPECT_THAT(unstamped_lines(ingest_logs().back()).back(), ::testing::StartsWith("Ingest complete:"));
}

TEST(RemoveImportArtifacts, SkipsMissingFoldersAndRemovesTheRest) {
  TempDir dir = TempDir::create("artifacts-").value();
  write_file(dir.path() / "retained-media" / "a" / "x", "x");
  write_file(dir.path() / "managed-backups" / "a" / "Manifest.db", "x");
  write_file(dir.path() / "retained-media" / "b" / "x", "x");
  // "a" has no contact-avatars folder and "never-made" has none at all, yet the call succeeds. "b"
  // is not in the list, so its folder must survive.
  const std::vector<std::string> ids{"a", "never-made"};
  EXPECT_TRUE(remove_import_artifacts(dir.path(), ids).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "retained-media" / "a"));
  EXPECT_FALSE(fs::exists(dir.path() / "managed-backups" / "a"));
  EXPECT_TRUE(fs::exists(dir.path() / "retained-media" / "b"));
}

// An import still being written by another process has no visible row yet, but holds the
// library's write lock from before it makes its folders until it ends: nothing is removed without
// that lock. Once the writer is gone without committing (killed), its folder is a leftover.
TEST(RemoveUnownedImportFolders, NothingGoesWhileAnotherConnectionWrites) {
  TempDir dir = TempDir::create("unowned-").value();
  const std::string key(64, 'a');
  const fs::path library_path = dir.path() / "library.sqlite3";
  auto library = store::open_library_encrypted(library_path, key).value();
  // Makes a locked library answer at once instead of waiting for the writer, which in this test
  // would not finish in the meantime.
  ASSERT_TRUE(library.exec("PRAGMA busy_timeout = 0").has_value());
  write_file(dir.path() / "retained-media" / "import-5" / "photo.jpg", "x");
  auto writer = store::open_existing_library_encrypted(library_path, key).value().value();
  // BEGIN IMMEDIATE takes the write lock right away, and the uncommitted row cannot be seen from
  // the other connection. Going by visible rows alone, import-5 would look like a leftover.
  ASSERT_TRUE(writer
                  .exec("BEGIN IMMEDIATE; INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, "
                        "ingest_status, imported_at_ms) VALUES ('import-5', '/b', '/b/sms.db', 'x', 'ingesting', 5)")
                  .has_value());

  auto refused = remove_unowned_import_folders(dir.path(), library);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "sqlite error: database is locked");
  EXPECT_TRUE(fs::exists(dir.path() / "retained-media" / "import-5" / "photo.jpg"));

  // Has the same effect as a killed writer: the row is gone and the lock is free, while the folder
  // stays behind.
  ASSERT_TRUE(writer.exec("ROLLBACK").has_value());
  auto removed = remove_unowned_import_folders(dir.path(), library);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // The result is the number of folders removed, here just import-5.
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "retained-media" / "import-5"));
  // The clean-up has to end the transaction it took the lock with, or this connection would go on
  // blocking other writers.
  EXPECT_FALSE(library.in_transaction());
}

}  // namespace
}  // namespace corvane::commands
