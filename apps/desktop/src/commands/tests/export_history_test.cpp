/*
 * Lists and deletes past exports through the application's commands, against job rows and files
 * that the tests write straight into the library and the disk. The fixture first imports a small
 * backup, then add_job takes a row through the store's own status steps and puts matching files
 * beside it. The tests then compare what the commands answer with what is left on disk and in the
 * list. Deleting is checked most closely, since it removes a folder whose path comes from a stored
 * row.
 */
#include "commands_test_support.hpp"
#include "corvane/store/export_jobs.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

class ExportHistory : public CommandsTest {
 protected:
  void SetUp() override {
    // Ingesting creates the library that library() opens, and gives the import id that the job
    // rows refer to.
    import_id = value_of("ingest_backup_to_store", {{"backupPath", plain_backup("minimal").string()}})["importId"];
  }

  // Opens the existing library with the test key and hands the connection to the caller. It does
  // not create one, so SetUp must have imported a backup first.
  store::Connection library() {
    auto opened = store::open_existing_library_encrypted(app_data / "library.sqlite3", key());
    EXPECT_TRUE(opened && *opened);
    return std::move(**opened);
  }

  // A job as the export pipeline leaves it: its folder with a report, and for a ZIP export the
  // archive beside the folder.
  fs::path add_job(const std::string& id, std::int64_t created, std::string_view status, bool zip,
                   std::optional<std::string> folder_override = {}) {
    // The usual folder is named after the job id, which deletion insists on. The override lets a
    // test store a path that breaks this rule.
    const fs::path folder = folder_override ? fs::path(*folder_override) : workspace / id;
    write_file(folder / "report.json", "{}");
    auto connection = library();
    // Each job begins as queued and is moved on from there. With created = 100, a completed job is
    // started at 101 and finished at 102.
    EXPECT_TRUE(store::create_export_job(connection, {.id = id,
                                                      .import_id = import_id,
                                                      .status = "queued",
                                                      .format = "json",
                                                      .scope_json = R"({"chatId":1})",
                                                      .output_dir = folder.string(),
                                                      .created_at_ms = created})
                    .has_value());
    // A running job stops after this step; completed and failed ones pass through it on their way.
    if (status != "queued") {
      EXPECT_TRUE(store::mark_export_job_started(connection, id, created + 1).has_value());
    }
    std::vector<store::ExportArtifactInsert> artifacts{{"json_document", (folder / "report.json").string(), 2, {}}};
    // The archive lies beside the job's folder, not in it, so removing the folder leaves it alone.
    // It is stored second, yet the list names it as the primary artifact.
    if (zip) {
      write_file(workspace / (id + ".zip"), "PK");
      artifacts.push_back({"zip_package", (workspace / (id + ".zip")).string(), 2, {}});
    }
    EXPECT_TRUE(store::replace_export_artifacts(connection, id, artifacts).has_value());
    if (status == "completed") {
      EXPECT_TRUE(store::mark_export_job_completed(connection, id, created + 2, 361).has_value());
    }
    if (status == "failed") {
      EXPECT_TRUE(store::mark_export_job_failed(connection, id, created + 2, "boom").has_value());
    }
    return folder;
  }

  // Keeps the order of the command's answer, so tests can check the sorting as well as the
  // content.
  std::vector<std::string> listed_ids(Json args = Json::object()) {
    std::vector<std::string> ids;
    for (const Json& row : value_of("list_export_jobs", args)) ids.push_back(row["exportJobId"]);
    return ids;
  }

  std::string import_id;
  fs::path workspace = home / "Corvane Exports";
};

using ExportHistoryWithoutLibrary = CommandsTest;

TEST_F(ExportHistoryWithoutLibrary, ListsNothingAndDeletesNothing) {
  EXPECT_EQ(value_of("list_export_jobs"), Json::array());
  // Without a library, deleting answers null as it does for an unknown id, and neither command
  // creates the file.
  EXPECT_EQ(value_of("delete_export_job", {{"exportJobId", "export-1"}}), Json());
  EXPECT_FALSE(fs::exists(app_data / "library.sqlite3"));
}

TEST_F(ExportHistory, RowsNewestFirstWithAnOpenTargetThatExists) {
  const fs::path folder = add_job("export-100", 100, "completed", true);
  add_job("export-200", 200, "failed", false);
  Json rows = value_of("list_export_jobs");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exportJobId", "importId", "status", "format", "scopeJson", "outputDir",
                                            "createdAtMs", "startedAtMs", "finishedAtMs", "errorText", "messageCount",
                                            "artifactCount", "primaryArtifactPath", "openTargetPath",
                                            "importDeleted"}));
  // Created at 200 against 100, so the failed job comes first.
  EXPECT_EQ(rows[0]["exportJobId"], "export-200");
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["errorText"], "boom");
  EXPECT_EQ(rows[0]["messageCount"], nullptr);  // a failed export holds no messages
  EXPECT_EQ(rows[0]["openTargetPath"], (workspace / "export-200" / "report.json").string());

  const Json completed = rows[1];
  const std::string zip = (workspace / "export-100.zip").string();
  EXPECT_EQ(completed["scopeJson"], R"({"chatId":1})");
  EXPECT_EQ(completed["artifactCount"], 2);
  EXPECT_EQ(completed["startedAtMs"], 101);
  EXPECT_EQ(completed["finishedAtMs"], 102);
  EXPECT_EQ(completed["messageCount"], 361);  // the messages of the export, not of the conversation
  EXPECT_EQ(completed["primaryArtifactPath"], zip);
  EXPECT_EQ(completed["openTargetPath"], zip);
  // The open target falls back in steps as files vanish: first the archive, then the job's folder,
  // and null once that is gone too. The stored primary path is not enough, since the user may have
  // moved or removed the file.
  fs::remove(zip);
  EXPECT_EQ(value_of("list_export_jobs")[1]["openTargetPath"], folder.string());
  fs::remove_all(folder);
  EXPECT_EQ(value_of("list_export_jobs")[1]["openTargetPath"], nullptr);
}

TEST_F(ExportHistory, TwelveJobsByDefaultOfOneImportOrAll) {
  // Creates export-1001 to export-1013. The default of twelve, newest first, runs from 1013 down
  // to 1002 and leaves out 1001.
  for (int i = 1; i <= 13; ++i) add_job(fmt::format("export-{}", 1000 + i), 1000 + i, "completed", false);
  auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids.front(), "export-1013");
  EXPECT_EQ(ids.back(), "export-1002");
  EXPECT_EQ(listed_ids({{"limit", 3u}}).size(), 3u);
  // A limit above the default is honoured, so all thirteen are returned.
  EXPECT_EQ(listed_ids({{"importId", import_id}, {"limit", 50u}}).size(), 13u);
  EXPECT_EQ(listed_ids({{"importId", "import-other"}}).size(), 0u);
}

TEST_F(ExportHistory, DeletingAJobRemovesItsFolderAndItsRowButKeepsTheZipBesideIt) {
  const fs::path folder = add_job("export-300", 300, "completed", true);
  const fs::path neighbour = add_job("export-301", 301, "completed", true);
  EXPECT_EQ(value_of("delete_export_job", {{"exportJobId", "export-300"}}), Json());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read_file(workspace / "export-300.zip"), "PK");
  EXPECT_TRUE(fs::exists(neighbour));
  EXPECT_TRUE(fs::exists(workspace / "export-301.zip"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"export-301"});

  // Gone by hand already: the row still goes. An unknown id changes nothing.
  fs::remove_all(neighbour);
  fs::remove(workspace / "export-301.zip");
  // The unknown "extra" argument is ignored and does not make the command fail.
  EXPECT_EQ(value_of("delete_export_job", {{"exportJobId", "export-301"}, {"extra", 1}}), Json());
  EXPECT_EQ(value_of("delete_export_job", {{"exportJobId", "export-999"}}), Json());
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});
}

TEST_F(ExportHistory, OnlyAFinishedJobsOwnFolderIsEverDeleted) {
  // A folder whose name is not the job's: refused, and nothing is touched.
  const fs::path foreign = add_job("export-400", 400, "completed", true, (dir.path() / "Documents").string());
  EXPECT_EQ(error_of("delete_export_job", {{"exportJobId", "export-400"}}),
            "refusing to delete an unexpected export folder.");
  EXPECT_TRUE(fs::exists(foreign / "report.json"));
  EXPECT_TRUE(fs::exists(workspace / "export-400.zip"));

  // This path ends in ".." and leads back to the test's root folder, where the report is written.
  // It gets a different error from a mere wrong name, and the root must survive.
  add_job("export-401", 401, "completed", false, (dir.path() / "sub" / "..").string());
  EXPECT_EQ(error_of("delete_export_job", {{"exportJobId", "export-401"}}), "export output folder is unavailable.");
  EXPECT_TRUE(fs::exists(dir.path() / "report.json"));

  // A job still running (or about to) keeps its files and its row.
  for (const char* status : {"running", "queued"}) {
    // The first letter of the status picks the id: "running" gives export-500 and "queued" gives
    // export-501.
    const std::string id = std::string("export-") + (status[0] == 'r' ? "500" : "501");
    const fs::path running = add_job(id, status[0] == 'r' ? 500 : 501, status, false);
    EXPECT_EQ(error_of("delete_export_job", {{"exportJobId", id}}),
              "An export that is still running cannot be deleted.");
    EXPECT_TRUE(fs::exists(running / "report.json"));
  }
  // All four refused jobs, 400, 401, 500 and 501, still have their rows: a refusal must not drop
  // the row while the files stay.
  EXPECT_EQ(listed_ids().size(), 4u);
}

}  // namespace
}  // namespace corvane::commands
