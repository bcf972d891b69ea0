// Reading small system files, those of /proc above all, with plain system calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The whole file, or its first `limit` bytes and a little more; nothing when it cannot be opened
// or a read fails. A file of /proc fails its read (ESRCH) when its process ends meanwhile: that
// is an answer here, not an exception (std::ifstream with istreambuf_iterator throws).
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t limit = std::numeric_limits<std::size_t>::max());

// Field `number` of a /proc/<pid>/stat line, numbered as in proc(5): 3 the state, 4 the parent,
// 5 the process group, 22 the start time in clock ticks after boot. The command name (field 2)
// may hold blanks and parentheses itself, so the fields are counted from its last ')'.
std::optional<std::string_view> proc_stat_field(std::string_view stat, int number);

// The /proc/<pid>/stat line of a process; nothing once it has gone.
std::optional<std::string> read_proc_stat(pid_t pid);

}  // namespace corvane
