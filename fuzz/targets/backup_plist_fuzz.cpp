// Info.plist and Manifest.plist of a backup folder, read by discovery the way a scan meets them.
// The first byte says which of the two files carries the rest of the input (bit 0: Info.plist,
// bit 1: Manifest.plist; both when both bits are set); the folder holds a Manifest.db beside them.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/common/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::fuzz::Selected;

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CORVANE_FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    CORVANE_FUZZ_CHECK(wrote > 0);
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

void place(const fs::path& path, bool present, std::span<const std::uint8_t> bytes) {
  if (present) {
    write_file(path, bytes);
  } else {
    ::unlink(path.c_str());
  }
}

void check_text(const std::optional<std::string>& text) {
  if (text) CORVANE_FUZZ_CHECK(corvane::is_valid_utf8(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    fs::path made = corvane::fuzz::scratch_folder() / "backup";
    fs::create_directories(made);
    write_file(made / "Manifest.db", {});
    return made;
  }();
  const Selected input = corvane::fuzz::select_first_byte(data, size);
  place(folder / "Info.plist", (input.selector & 1) != 0, input.rest);
  place(folder / "Manifest.plist", (input.selector & 2) != 0, input.rest);

  auto candidate = corvane::backup_probe::build_candidate(folder);
  if (!candidate) {
    CORVANE_FUZZ_CHECK(candidate.error().kind == corvane::backup_probe::ProbeError::Kind::Plist);
    CORVANE_FUZZ_CHECK(corvane::is_valid_utf8(candidate.error().display()));
    return 0;
  }
  CORVANE_FUZZ_CHECK(candidate->has_value());
  const auto& found = **candidate;
  // An identifier given as "" is taken as it is; the folder name stands in only for a missing one.
  CORVANE_FUZZ_CHECK(corvane::is_valid_utf8(found.id));
  for (const auto* text : {&found.device_name, &found.serial_number, &found.device_guid, &found.imei, &found.imei_2,
                           &found.meid, &found.phone_number, &found.product_name, &found.product_type,
                           &found.ios_version}) {
    check_text(*text);
  }
  if (found.backup_created_at_ms) CORVANE_FUZZ_CHECK(*found.backup_created_at_ms >= 0);
  return 0;
}
