/*
 * Reads the updater's configuration from two environment variables, builds an updater from it and
 * uses that to report the configuration, check for an update or install one. Nothing is kept
 * between calls: each command resolves the variables again, and installing makes its own check.
 * The configuration is absent (an empty optional), broken (an error) or usable, and the functions
 * here pass on that distinction. Configuration errors reach the caller as they are, while failures
 * of the check, download and install steps become sentences for the user.
 */
#include "corvane/commands/updates.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/config.hpp"
#include "corvane/updater/semver.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kPartiallyConfigured =
    "Automatic updates are partially configured. Both the update feed URL and public key are required.";
constexpr std::string_view kEmptyEndpointList = "Automatic updates are configured with an empty endpoint list.";
// The reason from parse_absolute_url fills the braces. The call goes through fmt::runtime, so a
// second placeholder here would compile and throw only when the message is needed.
constexpr std::string_view kInvalidEndpoint = "Automatic updates are configured with an invalid endpoint URL: {}";
// Returned when a check or install is asked for. get_update_configuration shows the same state as
// configured false with no error.
constexpr std::string_view kNotConfigured = "Automatic updates are not configured in this build.";
constexpr std::string_view kNoUpdate = "No update is currently available.";

// The two texts of a failed network step, written out whole for each step so that the interface
// can translate each sentence as it stands.
struct ActionTexts {
  // Used when the error text hints at a connection problem; the other text covers what remains.
  std::string_view offline;
  std::string_view other;
};

ActionTexts action_texts(UpdateAction action) {
  switch (action) {
    case UpdateAction::Download:
      return {"Could not download the update. Connect to the internet and try again.",
              "Could not download the update. Please try again."};
    case UpdateAction::Check:
      break;
  }
  // Serves Check, and also catches a value outside the enum, so no path leaves without a text. The
  // switch has no default, which lets the compiler warn about a new action.
  return {"Could not check for updates. Connect to the internet and try again.",
          "Could not check for updates. Please try again."};
}

// Blank pieces are dropped: "a,, b" gives a and b. The views point into text, so the caller's
// string must outlive them.
std::vector<std::string_view> split_endpoints(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t end = text.find_first_of(",\n");
    // Carriage returns are not separators: trimming removes them from the ends of each piece.
    if (std::string_view piece = trim(text.substr(0, end)); !piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// The search is case-sensitive: the needles are lowercase and the caller lowers the text first.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// The application's own version, as the updater compares it.
updater::SemanticVersion current_version() {
  auto version = updater::parse_semantic_version(app::kVersion);
  // The configured version is a compile-time constant in semantic-version form.
  if (!version) std::abort();
  return *version;
}

// Parsed and written out again, so that it has the same form as the offered version in
// map_available_update.
std::string current_version_text() { return updater::to_string(current_version()); }

// The updater, or the command's error text.
std::expected<updater::Updater, std::string> configured_updater(const UpdaterSettings& settings) {
  // There are two layers to open: the expected carries a configuration error, the optional inside
  // it tells whether anything is configured. Here both cases become an error.
  auto built = build_updater(settings);
  if (!built) return std::unexpected(built.error());
  if (!*built) return std::unexpected(std::string(kNotConfigured));
  return std::move(**built);
}

}  // namespace

// A variable that is unset, blank after trimming or not valid UTF-8 gives no value, so the caller
// sees one kind of absence. The result is a copy, not a view into the environment's memory.
std::optional<std::string> first_non_empty_env_or_compiled(std::string_view name) {
  // getenv needs a zero-terminated string, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Gives an empty optional when neither variable has a value, and an error when only one has. One
// endpoint that does not parse refuses the whole list; the remaining ones are not tried instead.
std::expected<std::optional<ResolvedUpdaterConfig>, std::string> resolve_updater_config() {
  const auto endpoints = first_non_empty_env_or_compiled(kUpdaterEndpointsVariable);
  const auto public_key = first_non_empty_env_or_compiled(kUpdaterPublicKeyVariable);
  // Must come before the next test, which would otherwise report a build without any configuration
  // as partially configured.
  if (!endpoints && !public_key) return std::optional<ResolvedUpdaterConfig>();
  if (!endpoints || !public_key) return std::unexpected(std::string(kPartiallyConfigured));

  const auto pieces = split_endpoints(*endpoints);
  // A value of a single comma is not blank, so it gets this far, yet it splits into no pieces.
  if (pieces.empty()) return std::unexpected(std::string(kEmptyEndpointList));
  ResolvedUpdaterConfig config{*public_key, {}};
  for (std::string_view piece : pieces) {
    auto url = parse_absolute_url(piece);
    if (!url) return std::unexpected(fmt::format(fmt::runtime(kInvalidEndpoint), url.error()));
    config.endpoints.push_back(std::move(*url));
  }
  return std::optional<ResolvedUpdaterConfig>(std::move(config));
}

// Keeps the three outcomes of resolve_updater_config apart and adds the builder's own refusals to
// the errors. Nothing is fetched here.
std::expected<std::optional<updater::Updater>, std::string> build_updater(const UpdaterSettings& settings) {
  auto config = resolve_updater_config();
  if (!config) return std::unexpected(config.error());
  if (!*config) return std::optional<updater::Updater>();

  updater::UpdaterBuilder builder;
  builder.set_current_version(current_version());
  builder.set_public_key((*config)->public_key);
  std::vector<std::string> endpoints;
  for (const auto& url : (*config)->endpoints) endpoints.push_back(url.serialized);
  if (auto set = builder.set_endpoints(std::move(endpoints)); !set) return std::unexpected(set.error().message);
  builder.set_timeout(settings.request_timeout);
  // These two are set only when given, so that the builder otherwise keeps its own behaviour.
  if (settings.trusted_ca_file) builder.set_trusted_ca_file(*settings.trusted_ca_file);
  if (settings.executable_path) builder.set_executable_path(*settings.executable_path);
  auto built = builder.build();
  if (!built) return std::unexpected(built.error().message);
  return std::optional<updater::Updater>(std::move(*built));
}

Json map_available_update(const updater::AvailableUpdate& update) {
  Json row = Json::object();
  row["version"] = updater::to_string(update.version);
  row["notes"] = optional_json(update.notes);
  // The key is written even without a date, with null as its value.
  row["publishedAt"] = update.published_at ? Json(updater::format_rfc3339(*update.published_at)) : Json();
  return row;
}

// Sorts an error by words in its text, and the first match wins. "Could not verify: connection
// reset" is reported as a failed verification, not as being offline, because the signature words
// are tested before the network words.
std::string normalize_update_error(std::string_view error_text, UpdateAction action) {
  std::string lower(error_text);
  // Lowers ASCII letters only, so the result does not depend on the locale and other bytes stay as
  // they are.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (contains_any(lower, {"empty endpoints", "partially configured", "invalid endpoint"})) {
    return "Automatic updates are not configured correctly in this build.";
  }
  if (contains_any(lower, {"signature", "verify"})) {
    return "The downloaded update could not be verified. Please try again later.";
  }
  // The action changes the wording only from here on; the two answers above are the same for both
  // actions.
  const ActionTexts texts = action_texts(action);
  if (contains_any(lower, {"timeout", "timed out", "network", "connection", "dns", "error sending request"})) {
    return std::string(texts.offline);
  }
  return std::string(texts.other);
}

// A broken configuration is part of the answer, not a failed command. configured false with an
// error text means broken; configured false with a null error means not configured.
Json get_update_configuration() {
  Json row = Json::object();
  row["currentVersion"] = current_version_text();
  // The updater is built (nothing is fetched) so that a configuration it refuses, such as an http
  // endpoint or a key that does not read, shows as the error it is rather than as working updates.
  auto built = build_updater(UpdaterSettings{});
  // The outer test must come first: the optional may be read only when the expected holds a value.
  row["configured"] = built.has_value() && built->has_value();
  row["configError"] = built ? Json() : Json(built.error());
  return row;
}

// Finding no update is a success here, with available false and update null;
// install_available_update treats the same result as an error.
app::CommandResult check_for_updates(const UpdaterSettings& settings) {
  auto updater = configured_updater(settings);
  if (!updater) return std::unexpected(updater.error());
  auto offered = updater->check();
  if (!offered) return std::unexpected(normalize_update_error(offered.error().message, UpdateAction::Check));
  Json row = Json::object();
  row["currentVersion"] = current_version_text();
  row["checkedAtMs"] = current_time_ms();
  row["available"] = offered->has_value();
  row["update"] = *offered ? map_available_update(**offered) : Json();
  return row;
}

// Checks, downloads and installs in that order and stops at the first failure. The package comes
// from the check made here, so it is what is offered now, not what an earlier check showed.
app::CommandResult install_available_update(const UpdaterSettings& settings) {
  auto updater = configured_updater(settings);
  if (!updater) return std::unexpected(updater.error());
  auto offered = updater->check();
  // Still uses the Check wording, since nothing has been downloaded at this point.
  if (!offered) return std::unexpected(normalize_update_error(offered.error().message, UpdateAction::Check));
  if (!*offered) return std::unexpected(std::string(kNoUpdate));
  const std::string version = updater::to_string((*offered)->version);
  // Trying again cannot help when the folder refuses the new file (the download already goes there):
  // the user has to be told where.
  const auto failure_text = [](const updater::UpdaterError& error) {
    if (error.kind == updater::UpdaterError::Kind::FolderNotWritable) return error.message;
    return normalize_update_error(error.message, UpdateAction::Download);
  };
  auto package = updater->download(**offered);
  if (!package) return std::unexpected(failure_text(package.error()));
  // The package is moved into the updater and must not be used here afterwards. A failed install
  // shares the Download wording.
  if (auto installed = updater->install(std::move(*package)); !installed) {
    return std::unexpected(failure_text(installed.error()));
  }
  Json row = Json::object();
  row["installedVersion"] = version;
  row["restartRequired"] = true;
  row["message"] = std::string(kUpdateInstalledMessage);
  return row;
}

app::CommandResult get_update_configuration_command(app::AppHandle&, const app::CommandArgs&) {
  return get_update_configuration();
}

// The page cannot choose settings: handle and arguments are ignored and the defaults of
// UpdaterSettings apply. Code that calls check_for_updates directly can pass its own.
app::CommandResult check_for_updates_command(app::AppHandle&, const app::CommandArgs&) {
  return check_for_updates(UpdaterSettings{});
}

app::CommandResult install_available_update_command(app::AppHandle&, const app::CommandArgs&) {
  return install_available_update(UpdaterSettings{});
}

void register_update_commands(app::Dispatcher& dispatcher) {
  dispatcher.set_body("get_update_configuration", get_update_configuration_command);
  dispatcher.set_body("check_for_updates", check_for_updates_command);
  dispatcher.set_body("install_available_update", install_available_update_command);
}

}  // namespace corvane::commands
