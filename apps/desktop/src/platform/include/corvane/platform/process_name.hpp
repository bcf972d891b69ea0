#pragma once

#include <string_view>

namespace corvane::platform {

// Names the running process as the system's process lists show it (Linux keeps at most 15 bytes).
// Failures are ignored: the name is cosmetic.
void set_process_name(std::string_view name);

}  // namespace corvane::platform
