// The update commands (get_update_configuration, check_for_updates, install_available_update)
// over the self-updater of corvane/updater.
//
// The update feed and its signing key come from the environment only, read afresh by every
// command; without them updates are not configured and nothing touches the network. Each command
// builds its own updater; nothing is remembered between commands, and installing checks again.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/commands/url.hpp"
#include "corvane/core/dispatcher.hpp"
#include "corvane/updater/updater.hpp"

namespace corvane::commands {

// One or more absolute URLs separated by commas or line feeds.
inline constexpr std::string_view kUpdaterEndpointsVariable = "CORVANE_UPDATER_ENDPOINTS";
// The minisign public key (its base64 line) that packages must be signed with.
inline constexpr std::string_view kUpdaterPublicKeyVariable = "CORVANE_UPDATER_PUBLIC_KEY";
inline constexpr std::chrono::seconds kUpdaterRequestTimeout{45};

inline constexpr std::string_view kUpdateInstalledMessage = "Update installed. Restart Corvane to finish applying it.";

struct ResolvedUpdaterConfig {
  std::string public_key;            // trimmed, not empty
  std::vector<ParsedUrl> endpoints;  // one or more, in the order given, duplicates kept
};

// The variable's value trimmed, when it exists, is valid UTF-8 and is not blank; else nothing.
// (There are no compiled-in values: the environment is the only source.)
std::optional<std::string> first_non_empty_env_or_compiled(std::string_view name);

// Nothing when neither variable is set (not configured), the configuration, or the text of what
// is wrong with it.
std::expected<std::optional<ResolvedUpdaterConfig>, std::string> resolve_updater_config();

// What the updater is built with besides the configuration. The defaults are the application's;
// tests shorten the timeout, trust their own authority and install over a copy.
struct UpdaterSettings {
  std::chrono::milliseconds request_timeout = kUpdaterRequestTimeout;
  std::optional<std::filesystem::path> trusted_ca_file;  // the system's trust store when absent
  std::optional<std::filesystem::path> executable_path;  // the running executable when absent
};

// Nothing when not configured, the built updater, or the text of the configuration or of the
// updater's refusal (an endpoint without https, a key that does not read), unchanged.
std::expected<std::optional<updater::Updater>, std::string> build_updater(const UpdaterSettings& settings);

// `AvailableUpdateRow`: version, notes (or null), publishedAt as RFC 3339 (or null).
Json map_available_update(const updater::AvailableUpdate& update);

// The network step a failure happened in: checking for updates, or downloading (and installing)
// the update.
enum class UpdateAction { Check, Download };

// The user-facing text for an updater failure during `action`.
std::string normalize_update_error(std::string_view error_text, UpdateAction action);

// The commands over explicit settings. The configuration counts as configured only when the
// updater can be built from it; otherwise `configError` says why not.
Json get_update_configuration();
app::CommandResult check_for_updates(const UpdaterSettings& settings);
app::CommandResult install_available_update(const UpdaterSettings& settings);

// The command bodies, with the application's settings.
app::CommandResult get_update_configuration_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult check_for_updates_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult install_available_update_command(app::AppHandle& app, const app::CommandArgs& args);

// Registers the three bodies.
void register_update_commands(app::Dispatcher& dispatcher);

}  // namespace corvane::commands
