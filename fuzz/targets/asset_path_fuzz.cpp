// The asset route's handling of a request target and its Range header. The input is the encoded
// path, a line break, and the header. Every "@" in the path stands for the application-data folder
// of a small fixture: retained media and contact pictures beside the library, preferences and a
// log, with links below retained-media that lead out of it. Whatever is asked, only a regular file
// below one of the two served folders is ever answered, and a range always lies inside the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/shell/asset_route.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = corvane::shell;

void touch(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CORVANE_FUZZ_CHECK(fd >= 0);
  CORVANE_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

const fs::path& app_data() {
  static const fs::path folder = [] {
    const fs::path app = corvane::fuzz::scratch_folder() / "app";
    fs::create_directories(app / "retained-media" / "import-1");
    fs::create_directories(app / "contact-avatars");
    fs::create_directories(app / "logs");
    touch(app / "library.sqlite3", "library");
    touch(app / "ui-preferences.json", "{}");
    touch(app / "app-install.json", "{}");
    touch(app / "logs" / "import.log", "log");
    touch(app / "retained-media" / "import-1" / "photo.jpg", "jpeg bytes");
    touch(app / "contact-avatars" / "contact.png", "png");
    fs::create_symlink("../library.sqlite3", app / "retained-media" / "library.jpg");
    fs::create_symlink("..", app / "retained-media" / "up");
    fs::create_symlink("/etc/passwd", app / "contact-avatars" / "passwd.png");
    fs::create_symlink("import-1/photo.jpg", app / "retained-media" / "inside.jpg");
    ::mkfifo((app / "retained-media" / "fifo.mp4").c_str(), 0600);
    return fs::canonical(app);
  }();
  return folder;
}

bool strictly_below(const fs::path& inner, const fs::path& root) {
  auto [root_end, inner_at] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
  return root_end == root.end() && inner_at != inner.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& app = app_data();
  const std::string_view input = corvane::fuzz::as_text(std::span(data, size));
  const std::size_t line_break = input.find('\n');
  const std::string_view target = input.substr(0, line_break);
  const std::string_view range = line_break == std::string_view::npos ? std::string_view() : input.substr(line_break + 1);

  std::string encoded;
  for (const char c : target) {
    if (c == '@') {
      encoded += app.native();
    } else {
      encoded += c;
    }
  }
  auto resolved = shell::resolve_asset_path(encoded, app);
  if (resolved) {
    CORVANE_FUZZ_CHECK(strictly_below(*resolved, app / "retained-media") ||
                       strictly_below(*resolved, app / "contact-avatars"));
    CORVANE_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*resolved)));
    CORVANE_FUZZ_CHECK(*resolved == fs::canonical(*resolved));
  }

  const std::uint64_t file_size = target.size();
  const shell::RangeDecision decision = shell::decide_range(range, file_size);
  if (const auto* bytes = std::get_if<shell::ByteRange>(&decision)) {
    CORVANE_FUZZ_CHECK(bytes->first <= bytes->last && bytes->last < file_size);
  }
  return 0;
}
