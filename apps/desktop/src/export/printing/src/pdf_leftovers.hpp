// What a render's browser leaves outside its profile folder (pdf_leftovers.cpp).
#pragma once

#include <filesystem>
#include <optional>

namespace corvane::report::detail {

// Chromium keeps its single-instance socket in a folder of its own in the temporary folder
// (org.chromium.Chromium.XXXXXX; Google Chrome and Microsoft Edge name theirs after themselves)
// and links the socket from the profile as SingletonSocket. A browser that quits removes the
// folder; one that is killed, as every render's browser is at its end, leaves it.

// The folder the profile's link names, when it has such a name; nothing otherwise.
std::optional<std::filesystem::path> browser_temporary_folder(const std::filesystem::path& profile);
// Removes that folder when it is a real folder of ours; anything else is left alone.
void remove_browser_temporary_folder(const std::filesystem::path& folder);

}  // namespace corvane::report::detail
