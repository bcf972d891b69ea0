// Shared by the attachment, contact and diagnostics tests: the sample files of
// tests/fixtures/media_fixture.py, preview makers that the tests control, and a JPEG size reader.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane/sms_ingest/image_preview.hpp"
#include "corvane/test_support/fixtures.hpp"

namespace corvane::sms_ingest::testing {

// tests/fixtures/media_fixture.py OUT: each attachment file by its name, and samples.json.
struct MediaSamples {
  std::filesystem::path dir;
  nlohmann::json record;
  std::filesystem::path operator/(const std::string& name) const { return dir / name; }
};

inline MediaSamples generate_media_samples(const std::filesystem::path& out) {
  auto made = corvane::test_support::generate_fixture("media_fixture.py", out);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  std::ifstream in(out / "samples.json");
  return {out, nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false)};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Width and height from a JPEG's frame header, or nothing when the file is no JPEG.
inline std::optional<std::pair<int, int>> jpeg_size(const std::filesystem::path& path) {
  const std::string b = read_file(path);
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    if (at(i) != 0xFF) return std::nullopt;
    const unsigned char marker = at(i + 1);
    const std::size_t length = (at(i + 2) << 8) | at(i + 3);
    if (marker >= 0xC0 && marker <= 0xC3) return std::pair{(at(i + 7) << 8) | at(i + 8), (at(i + 5) << 8) | at(i + 6)};
    i += 2 + length;
  }
  return std::nullopt;
}

// A preview maker whose behaviour the test chooses; counts its calls.
class ScriptedPreviews final : public ImagePreviewMaker {
 public:
  using Script = std::function<std::expected<void, std::string>(const std::filesystem::path& image,
                                                                const std::filesystem::path& preview)>;
  explicit ScriptedPreviews(Script script) : script_(std::move(script)) {}

  std::expected<void, std::string> make_jpeg_preview(const std::filesystem::path& image,
                                                     const std::filesystem::path& preview, int) const override {
    calls_.fetch_add(1);
    return script_(image, preview);
  }
  int calls() const { return calls_.load(); }

 private:
  Script script_;
  mutable std::atomic<int> calls_{0};
};

// Writes a preview file, as a maker that worked would.
inline std::expected<void, std::string> writes_a_preview(const std::filesystem::path&,
                                                         const std::filesystem::path& preview) {
  std::ofstream(preview, std::ios::binary) << "\xFF\xD8\xFFpreview";
  return {};
}

// Starts writing the preview, then gives up: a partial file is left for the caller to remove.
inline std::expected<void, std::string> fails_half_way(const std::filesystem::path&,
                                                       const std::filesystem::path& preview) {
  std::ofstream(preview, std::ios::binary) << "\xFF\xD8";
  return std::unexpected("the image could not be decoded");
}

// A gate that one side opens and the other waits for (at most a few seconds, so a broken test
// fails instead of hanging).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace corvane::sms_ingest::testing
