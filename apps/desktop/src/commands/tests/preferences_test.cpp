#include "commands_test_support.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

class Preferences : public CommandsTest {
 protected:
  fs::path file = app_data / "ui-preferences.json";
};

TEST_F(Preferences, WithoutAFileTheDefaultsComeWithAnEmptyLanguageAndNothingIsWritten) {
  EXPECT_EQ(value_of("get_app_preferences").dump(),
            R"({"defaultExportFormat":"pdf","defaultExportImageSize":"medium","defaultExportIncludeMedia":true,)"
            R"("defaultExportTimeZone":"","defaultExportTimeZoneFollowsSystem":true,"appLanguage":"",)"
            R"("retainMediaOnImport":true,"exportOutputRoot":null,"customScanRoots":[]})");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Preferences, ReadingFillsDefaultsCleansValuesAndNeverRewrites) {
  const struct {
    const char* text;
    const char* key;
    Json expected;
  } cases[] = {
      {"{}", "appLanguage", "en"},
      {"{}", "defaultExportFormat", "pdf"},
      {R"({"appLanguage":"  de "})", "appLanguage", "de"},
      {R"({"appLanguage":"PL"})", "appLanguage", "en"},
      {R"({"defaultExportFormat":" html"})", "defaultExportFormat", "pdf"},
      {R"({"defaultExportImageSize":"Small"})", "defaultExportImageSize", "medium"},
      {R"({"exportOutputRoot":null})", "exportOutputRoot", nullptr},
      {R"({"exportOutputRoot":" \u3000 "})", "exportOutputRoot", nullptr},
      {R"({"somethingElse":[1,{"a":2}],"retainMediaOnImport":false})", "retainMediaOnImport", false},
      {"  {\"defaultExportTimeZone\":\" Europe/Warsaw \"}\n\t ", "defaultExportTimeZone", "Europe/Warsaw"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    Json answer = value_of("get_app_preferences");
    EXPECT_EQ(answer[c.key], c.expected) << c.text;
    EXPECT_EQ(read_file(file), c.text) << "a read leaves the file as it was";
  }
}

TEST_F(Preferences, AFileThatDoesNotDecodeIsRefusedWithItsPath) {
  const struct {
    const char* text;
    const char* cause;
  } cases[] = {
      {"", "parse error at line 1, column 1"},
      {R"({"appLanguage":"en"} x)", "parse error at line 1, column 22"},
      {R"({"appLanguage":"en","appLanguage":"de"})", "duplicate field `appLanguage`"},
      {R"({"defaultExportTimeZoneFollowsSystem":null})",
       "invalid type: null, expected a boolean at `defaultExportTimeZoneFollowsSystem`"},
      {R"({"defaultExportFormat":5})", "invalid type: integer `5`, expected a string at `defaultExportFormat`"},
      {R"({"customScanRoots":["/a",7]})", "invalid type: integer `7`, expected a string at `customScanRoots`"},
      {R"(["not","an","object"])", "invalid type: sequence, expected struct AppPreferencesRow"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    const std::string error = error_of("get_app_preferences");
    EXPECT_TRUE(error.starts_with("could not parse " + file.string() + ": " + c.cause)) << c.text << "\n" << error;
    // The export workspace depends on the file too.
    EXPECT_EQ(error_of("get_export_workspace_path"), error);
  }
  write_file(file, "{\"appLanguage\":\"\xff\"}");
  EXPECT_TRUE(error_of("get_app_preferences").starts_with("could not read " + file.string() + ": "));
}

TEST_F(Preferences, SavingCleansTheRecordAndWritesTheseExactBytes) {
  Json preferences = {
      {"defaultExportFormat", "XLSX"},
      {"defaultExportImageSize", "large"},
      {"defaultExportIncludeMedia", false},
      {"defaultExportTimeZone", " Europe/Paris "},
      {"appLanguage", "fr"},
      {"exportOutputRoot", "   "},
      {"customScanRoots",
       {"  /Volumes/Backup Disk ", "", "/VOLUMES/backup disk", "/Users/ÉVA/Backups", "/users/éva/backups", "/second"}},
      {"unknownKey", true}};
  Json answer = value_of("save_app_preferences", {{"preferences", preferences}});
  const std::string expected_file = R"({
  "defaultExportFormat": "pdf",
  "defaultExportImageSize": "large",
  "defaultExportIncludeMedia": false,
  "defaultExportTimeZone": "Europe/Paris",
  "defaultExportTimeZoneFollowsSystem": true,
  "appLanguage": "fr",
  "retainMediaOnImport": true,
  "exportOutputRoot": null,
  "customScanRoots": [
    "/Volumes/Backup Disk",
    "/Users/ÉVA/Backups",
    "/second"
  ]
})";
  EXPECT_EQ(read_file(file), expected_file);
  EXPECT_EQ(answer, Json::parse(expected_file));
  EXPECT_EQ(value_of("get_app_preferences"), answer);
  // Only the file itself is left: the temporary file it was written through is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(app_data)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::Contains("ui-preferences.json"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains(::testing::HasSubstr("tmp"))));

  Json empty_language = value_of("save_app_preferences", {{"preferences", {{"appLanguage", ""}}}});
  EXPECT_EQ(empty_language["appLanguage"], "");
  EXPECT_EQ(value_of("save_app_preferences", {{"preferences", {{"appLanguage", "it"}}}})["appLanguage"], "en");
  EXPECT_EQ(read_file(file).back(), '}');
}

// The page saves its defaults when it could not read the file; the user's scan locations and
// output folder in that file must not be lost, so the file is kept beside the new one.
TEST_F(Preferences, SavingOverAFileThatCannotBeReadKeepsThatFileBesideIt) {
  const auto kept_files = [&] {
    std::vector<fs::path> out;
    if (!fs::is_directory(app_data)) return out;
    for (const auto& entry : fs::directory_iterator(app_data)) {
      if (entry.path().filename().string().starts_with("ui-preferences.json.unreadable-")) out.push_back(entry.path());
    }
    return out;
  };
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"cut short", R"({"customScanRoots":["/Volumes/Backups"],"exportOutputRoot":"/Volumes/Exp)"},
      {"not UTF-8", "{\"exportOutputRoot\":\"/Volumes/Exports \xff\"}"},
      {"a key twice", R"({"customScanRoots":["/a"],"customScanRoots":["/b"]})"},
      {"a value of the wrong type", R"({"customScanRoots":"/Volumes/Backups"})"},
  };
  for (const auto& c : cases) {
    for (const auto& old : kept_files()) fs::remove(old);
    write_file(file, c.bytes);
    ASSERT_FALSE(error_of("get_app_preferences").empty()) << c.why;

    Json answer = value_of("save_app_preferences", {{"preferences", {{"appLanguage", "de"}}}});
    EXPECT_EQ(answer["appLanguage"], "de") << c.why;
    EXPECT_EQ(value_of("get_app_preferences"), answer) << c.why;
    const auto kept = kept_files();
    ASSERT_EQ(kept.size(), 1u) << c.why;
    EXPECT_THAT(kept[0].filename().string(), ::testing::MatchesRegex("ui-preferences\\.json\\.unreadable-[0-9]+"));
    EXPECT_EQ(read_file(kept[0]), c.bytes) << c.why;
  }

  // A file that reads is simply replaced; nothing more is kept.
  for (const auto& old : kept_files()) fs::remove(old);
  value_of("save_app_preferences", {{"preferences", {{"appLanguage", "nl"}}}});
  EXPECT_EQ(value_of("get_app_preferences")["appLanguage"], "nl");
  EXPECT_TRUE(kept_files().empty());
}

TEST_F(Preferences, ARecordOfTheWrongShapeIsRefusedBeforeTheFileIsTouched) {
  write_file(file, "{}");
  EXPECT_EQ(error_of("save_app_preferences", {{"preferences", {{"retainMediaOnImport", "yes"}}}}),
            "invalid args `preferences` for command `save_app_preferences`: invalid type: string \"yes\", expected a "
            "boolean at `retainMediaOnImport`");
  EXPECT_EQ(error_of("save_app_preferences"),
            "invalid args `preferences` for command `save_app_preferences`: command save_app_preferences missing "
            "required key preferences");
  EXPECT_EQ(read_file(file), "{}");
}

TEST_F(Preferences, TheWorkspaceFollowsTheOutputRootPreference) {
  EXPECT_EQ(value_of("get_export_workspace_path"), (home / "Corvane Exports").string());
  EXPECT_TRUE(fs::is_directory(home / "Corvane Exports"));

  const fs::path chosen = dir.path() / "Archive" / "Exports";
  write_file(file, R"({"exportOutputRoot":"  )" + chosen.string() + R"(  "})");
  EXPECT_EQ(value_of("get_export_workspace_path"), chosen.string());
  EXPECT_TRUE(fs::is_directory(chosen));
}

TEST_F(Preferences, AnOutputRootTypedFromTheHomeFolderIsExpandedAndARelativeOneRefused) {
  const struct {
    const char* typed;
    std::optional<fs::path> saved;  // nothing: refused
  } cases[] = {
      {"~/Exports", home / "Exports"},
      {"  ~/Court files/2024 ", home / "Court files" / "2024"},
      {"~", home},
      {"/srv/exports", fs::path("/srv/exports")},
      {"relative/x", std::nullopt},
      {"~other/x", std::nullopt},
      {"./x", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(file, "{}");
    auto answer = call("save_app_preferences", {{"preferences", {{"exportOutputRoot", c.typed}}}});
    if (c.saved) {
      ASSERT_TRUE(answer.has_value()) << c.typed << ": " << answer.error();
      EXPECT_EQ((*answer)["exportOutputRoot"], c.saved->string()) << c.typed;
      EXPECT_EQ(value_of("get_app_preferences")["exportOutputRoot"], c.saved->string()) << c.typed;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.typed;
      EXPECT_EQ(answer.error(), kRelativeExportFolderText);
      EXPECT_EQ(read_file(file), "{}") << "a refused save writes nothing";
    }
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "~other"));
}

TEST_F(Preferences, AStoredRelativeOutputRootIsNeverCreated) {
  write_file(file, R"({"exportOutputRoot":"~/From an older version"})");
  EXPECT_EQ(value_of("get_export_workspace_path"), (home / "From an older version").string());
  EXPECT_TRUE(fs::is_directory(home / "From an older version"));

  write_file(file, R"({"exportOutputRoot":"h33-relative-export-folder"})");
  EXPECT_EQ(error_of("get_export_workspace_path"), kRelativeExportFolderText);
  EXPECT_FALSE(fs::exists(fs::current_path() / "h33-relative-export-folder"));
}

}  // namespace
}  // namespace corvane::commands
