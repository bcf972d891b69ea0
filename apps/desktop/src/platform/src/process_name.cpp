/*
 * On Linux, gives the calling thread the name's first 15 bytes through prctl; elsewhere it does
 * nothing.
 */
#include "corvane/platform/process_name.hpp"

#include <string>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace corvane::platform {

void set_process_name(std::string_view name) {
#if defined(__linux__)
  std::string bounded(name.substr(0, 15));
  (void)prctl(PR_SET_NAME, bounded.c_str(), 0, 0, 0);
#else
  (void)name;
#endif
}

}  // namespace corvane::platform
