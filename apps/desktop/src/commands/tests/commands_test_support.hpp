// What the command tests share: a private HOME and data folder, a dispatcher with the command
// bodies registered as the application registers them, a stand-in for the desktop's opener that
// records its arguments, and small file helpers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvane/commands/backup_probes.hpp"
#include "corvane/commands/body_diagnostics.hpp"
#include "corvane/commands/export_history.hpp"
#include "corvane/commands/exports.hpp"
#include "corvane/commands/imports.hpp"
#include "corvane/commands/ingest.hpp"
#include "corvane/commands/openers.hpp"
#include "corvane/commands/preferences.hpp"
#include "corvane/commands/review.hpp"
#include "corvane/commands/support_hooks.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/core/dispatcher.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/test_support/descriptors.hpp"
#include "corvane/test_support/fake_app.hpp"
#include "corvane/test_support/fixtures.hpp"
#include "corvane/test_support/scoped_env.hpp"

namespace corvane::commands::testing {

namespace fs = std::filesystem;
using app::CommandResult;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A line of a text log without its "[<ms>] " stamp.
inline std::string unstamped(std::string_view line) {
  const std::size_t end = line.find("] ");
  return std::string(end == std::string_view::npos ? line : line.substr(end + 2));
}

inline std::vector<std::string> unstamped_lines(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(path)) out.push_back(unstamped(line));
  return out;
}

// The bodies as the application registers them.
inline void register_commands(app::Dispatcher& dispatcher) {
  dispatcher.set_body("list_backup_probes", list_backup_probes_command);
  dispatcher.set_body("ingest_backup_to_store", ingest_backup_to_store_command);
  dispatcher.set_body("inspect_backup_message_bodies", inspect_backup_message_bodies_command);
  dispatcher.set_body("list_ready_imports", list_ready_imports_command);
  dispatcher.set_body("delete_indexed_import", delete_indexed_import_command);
  dispatcher.set_body("list_review_chats", list_review_chats_command);
  dispatcher.set_body("list_review_messages", list_review_messages_command);
  dispatcher.set_body("count_review_messages", count_review_messages_command);
  dispatcher.set_body("list_review_attachments", list_review_attachments_command);
  dispatcher.set_body("list_export_jobs", list_export_jobs_command);
  dispatcher.set_body("delete_export_job", delete_export_job_command);
  dispatcher.set_body("get_export_workspace_path", get_export_workspace_path_command);
  register_export_commands(dispatcher);
  dispatcher.set_record_reader(app::kAppPreferencesRow, read_app_preferences_record);
  dispatcher.set_body("get_app_preferences", get_app_preferences_command);
  dispatcher.set_body("save_app_preferences", save_app_preferences_command);
  dispatcher.set_body("record_support_event", record_support_event_command);
  dispatcher.set_body("append_frontend_debug_log", append_frontend_debug_log_command);
  dispatcher.set_body("create_support_bundle", create_support_bundle_command);
  dispatcher.set_body("open_attachment_path", open_attachment_path_command);
  dispatcher.set_body("reveal_attachment_path", reveal_attachment_path_command);
  dispatcher.set_body("open_external_url", open_external_url_command);
  dispatcher.set_body("open_full_disk_access_settings", open_full_disk_access_settings_command);
  dispatcher.set_body("open_export_workspace", open_export_workspace_command);
}

using test_support::ScopedEnv;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() { register_commands(dispatcher); }

  ~CommandsTest() override { join_tasks(); }

  // Runs a command through the dispatcher (long ones on a thread of their own) and waits for its
  // one answer.
  CommandResult call(std::string_view command, const Json& args = Json::object()) {
    std::optional<CommandResult> answer;
    std::mutex mutex;
    int answers = 0;
    EXPECT_TRUE(dispatcher.dispatch_invoke(command, args, [&](CommandResult result) {
      std::lock_guard lock(mutex);
      ++answers;
      answer = std::move(result);
    }));
    join_tasks();
    EXPECT_EQ(answers, 1) << command;
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // The value of a command that must succeed.
  Json value_of(std::string_view command, const Json& args = Json::object()) {
    CommandResult result = call(command, args);
    EXPECT_TRUE(result.has_value()) << command << ": " << result.error();
    return result.value_or(Json());
  }

  // The error text of a command that must fail.
  std::string error_of(std::string_view command, const Json& args = Json::object()) {
    CommandResult result = call(command, args);
    EXPECT_FALSE(result.has_value()) << command << " answered " << result->dump();
    return result.has_value() ? std::string() : result.error();
  }

  void join_tasks() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(tasks_mutex);
      running.swap(tasks);
    }
    for (auto& task : running) task.join();
  }

  // A generated fixture under the test's folder.
  fs::path fixture(const std::string& script, const std::string& name, const std::vector<std::string>& args = {}) {
    const fs::path out = dir.path() / "fixtures" / name;
    auto made = test_support::generate_fixture(script, out, args);
    EXPECT_TRUE(made.has_value()) << made.error();
    return out;
  }

  // The plain backup of make_ingest_fixtures.py (ios16, ios14, minimal, ...).
  fs::path plain_backup(const std::string& name) {
    return fixture("make_ingest_fixtures.py", "plain-" + name, {name}) / name / "backup";
  }

  std::string key() { return app::local_store_key_hex_in(app_data).value(); }

  TempDir dir = TempDir::create("commands-test-").value();
  fs::path home = dir.path() / "home";
  fs::path app_data = dir.path() / "data" / "com.corvane.desktop";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (dir.path() / "data").string()};
  app::testing::FakeApp app{app_data};
  std::mutex tasks_mutex;
  std::vector<std::thread> tasks;
  app::Dispatcher dispatcher{app, [this](std::function<void()> task) {
                               std::lock_guard lock(tasks_mutex);
                               tasks.emplace_back(std::move(task));
                             }};
};

// A stand-in for xdg-open first on PATH: it appends each argument on a line of its own to a file
// and exits with FAKE_OPENER_EXIT (0 when unset).
class FakeOpener {
 public:
  explicit FakeOpener(const fs::path& folder)
      : bin_(folder / "bin"),
        log_(folder / "opener.log"),
        path_env_("PATH", (folder / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
        log_env_("FAKE_OPENER_LOG", log_.string()) {
    // Asked to, it lists what it holds instead (test_support/descriptors.hpp).
    const std::string list_descriptors = std::string("[ -n \"$FAKE_OPENER_DESCRIPTORS\" ] && exec /bin/sh -c '") +
                                         test_support::kListDescriptorsScript + "' \"$FAKE_OPENER_DESCRIPTORS\"\n";
    write_file(bin_ / "xdg-open", "#!/bin/sh\n" + list_descriptors +
                                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_OPENER_LOG\"; done\n"
                                      "exit \"${FAKE_OPENER_EXIT:-0}\"\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }

  // Every argument the opener was given so far, in order.
  std::vector<std::string> arguments() const { return lines_of(log_); }

 private:
  fs::path bin_;
  fs::path log_;
  ScopedEnv path_env_;
  ScopedEnv log_env_;
};

}  // namespace corvane::commands::testing
