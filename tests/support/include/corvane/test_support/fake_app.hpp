// An AppHandle for tests: a fixed application-data folder and a record of what was asked of it.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/app_handle.hpp"

namespace corvane::app::testing {

// Answers each call from public fields that a test sets beforehand and logs events and window
// requests in lists that it reads afterwards. An empty path stands for a missing folder and
// becomes an error.
class FakeApp : public AppHandle {
 public:
  explicit FakeApp(std::filesystem::path app_data = {}) : app_data_(std::move(app_data)) {}

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (app_data_.empty()) return std::unexpected(std::string("no home folder"));
    return app_data_;
  }
  // Fails until a test assigns resources_, since the constructor fills only the data folder.
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    if (resources_.empty()) return std::unexpected(std::string("no resource folder"));
    return resources_;
  }
  bool emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted.emplace_back(std::string(event), payload);
    return true;
  }
  // The label is recorded even when has_window is false, so a test can see the failed attempt.
  bool show_and_focus_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    shown.emplace_back(label);
    return has_window;
  }
  void request_restart() override { ++restarts; }
  // Compares exact text without normalising: "/a/./b" does not match a listed "/a/b". With no
  // answers listed, every path is refused.
  bool chosen_in_save_dialog(std::string_view path) const override {
    for (const auto& chosen : save_dialog_answers) {
      if (chosen == path) return true;
    }
    return false;
  }

  std::filesystem::path app_data_;
  std::filesystem::path resources_;
  bool has_window = true;
  std::vector<std::pair<std::string, Json>> emitted;
  std::vector<std::string> shown;
  int restarts = 0;
  // Paths the save dialog is taken to have answered.
  std::vector<std::string> save_dialog_answers;

 private:
  // Guards appends to emitted and shown; direct reads of those lists bypass it, so join emitting
  // threads first.
  std::mutex mutex_;
};

}  // namespace corvane::app::testing
