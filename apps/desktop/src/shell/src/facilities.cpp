#include "corvane/shell/facilities.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "corvane/core/config.hpp"
#include "corvane/platform/locale.hpp"
#include "corvane/platform/os_info.hpp"

namespace corvane::shell {

namespace {

// The argument specs of the facility commands, read by the same rules as the application's.
const app::CommandSpec kListen{"event.listen", app::CommandMode::Short, {{"event", app::ArgType::String}}};
const app::CommandSpec kUnlisten{
    "event.unlisten", app::CommandMode::Short, {{"event", app::ArgType::String}, {"eventId", app::ArgType::U64}}};
const app::CommandSpec kOpenDialog{"dialog.open", app::CommandMode::Short, {{"options", app::ArgType::Any, true}}};
const app::CommandSpec kSaveDialog{"dialog.save", app::CommandMode::Short, {{"options", app::ArgType::Any, true}}};

std::expected<app::CommandArgs, std::string> read(const app::CommandSpec& entry, const BridgeCall& call) {
  // None of the specs above has a record argument, so an empty reader table is enough; it is built
  // once and shared by all calls.
  static const std::map<std::string, app::RecordReader, std::less<>> no_readers;
  return app::read_command_args(entry, call.args, no_readers);
}

std::string type_error(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// A key that is absent or null leaves `out` as it was, so the default set by the caller stands.
// Any other type than a boolean is an error, with no conversion from numbers or text.
std::expected<void, std::string> read_bool(const Json& options, std::string_view key, bool& out) {
  auto found = options.find(key);
  if (found == options.end() || found->is_null()) return {};
  if (!found->is_boolean()) return std::unexpected(type_error(*found, "a boolean"));
  out = found->get<bool>();
  return {};
}

std::expected<void, std::string> read_text(const Json& options, std::string_view key, std::string& out) {
  auto found = options.find(key);
  if (found == options.end() || found->is_null()) return {};
  if (!found->is_string()) return std::unexpected(type_error(*found, "a string"));
  out = found->get<std::string>();
  return {};
}

// Fills `out` entry by entry and stops at the first bad one. `out` may then hold the filters
// before it, which does no harm because the callers return the error and drop the whole options
// struct.
std::expected<void, std::string> read_filters(const Json& options, std::vector<DialogFilter>& out) {
  auto found = options.find("filters");
  if (found == options.end() || found->is_null()) return {};
  if (!found->is_array()) return std::unexpected(type_error(*found, "a sequence"));
  for (const Json& entry : *found) {
    if (!entry.is_object()) return std::unexpected(type_error(entry, "struct DialogFilter"));
    DialogFilter filter;
    if (auto ok = read_text(entry, "name", filter.name); !ok) return std::unexpected(ok.error());
    auto extensions = entry.find("extensions");
    // A filter may go without a name, which then stays empty, but not without its list of
    // extensions. An empty list is accepted.
    if (extensions == entry.end()) return std::unexpected(std::string("missing field `extensions`"));
    if (!extensions->is_array()) return std::unexpected(type_error(*extensions, "a sequence"));
    for (const Json& extension : *extensions) {
      if (!extension.is_string()) return std::unexpected(type_error(extension, "a string"));
      filter.extensions.push_back(extension.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return {};
}

std::expected<void, std::string> check_object(const Json& options) {
  // Null stands for "no options": both readers return their defaults for it before they look up a
  // key.
  if (options.is_null() || options.is_object()) return {};
  return std::unexpected(type_error(options, "struct DialogOptions"));
}

void answer(BridgeCall& call, Json value) { call.resolve(std::move(value)); }

// The save dialog's answer passes on unchanged; a chosen path is remembered on its way.
app::Resolver remembering(SaveDialogChoices& save_choices, app::Resolver resolve) {
  // Holds `save_choices` by reference, so that object must outlive the resolver, which may run
  // long after the handler has returned.
  return [&save_choices, resolve = std::move(resolve)](app::CommandResult result) {
    // Remembered before the page gets its answer, so that contains() already knows the path when
    // the page first uses it. A cancelled dialog answers null and an error holds no value; neither
    // is recorded.
    if (result && result->is_string()) save_choices.remember(result->get<std::string>());
    resolve(std::move(result));
  };
}

void no_window(BridgeCall& call) {
  call.resolve(
      std::unexpected(fmt::format("{} needs the Corvane window, and Corvane runs without one.", call.command)));
}

}  // namespace

std::expected<OpenDialogOptions, std::string> read_open_dialog_options(const Json& options) {
  OpenDialogOptions read_options;
  if (auto ok = check_object(options); !ok) return std::unexpected(ok.error());
  if (options.is_null()) return read_options;
  // The first entry spells out its pair type so that the braced entries after it can take the same
  // one. Each target points into read_options, which still holds its defaults at this point.
  for (auto [key, target] : {std::pair<const char*, bool*>{"directory", &read_options.directory},
                             {"multiple", &read_options.multiple},
                             {"recursive", &read_options.recursive}}) {
    if (auto ok = read_bool(options, key, *target); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = read_text(options, "title", read_options.title); !ok) return std::unexpected(ok.error());
  if (auto ok = read_text(options, "defaultPath", read_options.default_path); !ok) return std::unexpected(ok.error());
  if (auto ok = read_filters(options, read_options.filters); !ok) return std::unexpected(ok.error());
  return read_options;
}

std::expected<SaveDialogOptions, std::string> read_save_dialog_options(const Json& options) {
  SaveDialogOptions read_options;
  if (auto ok = check_object(options); !ok) return std::unexpected(ok.error());
  if (options.is_null()) return read_options;
  if (auto ok = read_text(options, "title", read_options.title); !ok) return std::unexpected(ok.error());
  if (auto ok = read_text(options, "defaultPath", read_options.default_path); !ok) return std::unexpected(ok.error());
  if (auto ok = read_filters(options, read_options.filters); !ok) return std::unexpected(ok.error());
  return read_options;
}

void SaveDialogChoices::remember(std::string path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path));
}

bool SaveDialogChoices::contains(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // Compares the text exactly: another spelling of the same path, such as one with a doubled
  // slash, is not found.
  return paths_.find(path) != paths_.end();
}

std::string test_save_dialog_answer(std::string_view configured, const SaveDialogOptions& options) {
  const std::filesystem::path answer(configured);
  std::error_code error;
  // The overload with an error code returns false for a path that cannot be examined, so a name
  // that does not exist yet is taken as the file to save to.
  if (!std::filesystem::is_directory(answer, error)) return std::string(configured);
  const std::filesystem::path name = std::filesystem::path(options.default_path).filename();
  // With /tmp/out configured and a default path of /home/me/report.pdf, the answer is
  // /tmp/out/report.pdf. A default path that is empty or ends in a slash has no file name and
  // gives /tmp/out/untitled.
  return (answer / (name.empty() ? std::filesystem::path("untitled") : name)).string();
}

bool device_backup_available() {
  std::string_view os = platform::os_name();
  return os == "macos" || os == "linux";
}

// The handlers keep `window` and a reference to `save_choices`, so both must outlive the router's
// use of them. Whether there is a window is settled here once and not asked again per call.
void register_facilities(BridgeRouter& router, WindowFacilities* window, SaveDialogChoices& save_choices) {
  router.add_facility("event.listen", [](BridgeCall& call) {
    auto args = read(kListen, call);
    if (!args) return call.resolve(std::unexpected(args.error()));
    std::string event = args->string("event");
    if (!is_valid_event_name(event)) {
      return call.resolve(std::unexpected(app::invalid_args_text(
          "event", call.command, "event names hold only letters, digits and the characters - / : _")));
    }
    // The page gets the new id as its answer and must send it back, together with the event name,
    // to unsubscribe. The router runs facilities without queueing them, so `subscriptions` is
    // still the pointer the call came with.
    answer(call, Json(call.subscriptions->add(std::move(event))));
  });
  router.add_facility("event.unlisten", [](BridgeCall& call) {
    auto args = read(kUnlisten, call);
    if (!args) return call.resolve(std::unexpected(args.error()));
    // The result is dropped on purpose: an unknown id, or one that belongs to another event, is
    // answered with null just like a real removal.
    call.subscriptions->remove(args->string("event"), args->u64("eventId"));
    answer(call, Json());
  });

  router.add_facility("os.arch", [](BridgeCall& call) { answer(call, Json(platform::arch_name())); });
  router.add_facility("os.exe_extension", [](BridgeCall& call) { answer(call, Json(platform::exe_extension())); });
  router.add_facility("os.family", [](BridgeCall& call) { answer(call, Json(platform::os_family())); });
  router.add_facility("os.type", [](BridgeCall& call) { answer(call, Json(platform::os_name())); });
  router.add_facility("os.platform", [](BridgeCall& call) { answer(call, Json(platform::os_name())); });
  router.add_facility("os.version", [](BridgeCall& call) { answer(call, Json(platform::os_version())); });
  router.add_facility("os.locale", [](BridgeCall& call) {
    auto tag = platform::os_locale();
    // Null tells the page that no locale could be determined.
    answer(call, tag ? Json(*tag) : Json());
  });

  router.add_facility("app.name", [](BridgeCall& call) { answer(call, Json(app::kProductName)); });
  router.add_facility("app.version", [](BridgeCall& call) { answer(call, Json(app::kVersion)); });
  router.add_facility("app.identifier", [](BridgeCall& call) { answer(call, Json(app::kBundleIdentifier)); });
  router.add_facility("app.device_backup_available",
                      [](BridgeCall& call) { answer(call, Json(device_backup_available())); });

  if (window == nullptr) {
    router.add_facility("window.start_dragging", no_window);
    // Test-only: the browser tests drive a window-less core and answer its folder dialog with
    // the folder this variable names, and its save dialog as test_save_dialog_answer says.
    if (const char* chosen = std::getenv("CORVANE_TEST_OPEN_DIALOG_ANSWER"); chosen != nullptr) {
      // The variable is read once, at registration, and its text copied, because the memory getenv
      // points to may change with the environment.
      router.add_facility("dialog.open", [path = std::string(chosen)](BridgeCall& call) { answer(call, Json(path)); });
    } else {
      router.add_facility("dialog.open", no_window);
    }
    if (const char* chosen = std::getenv(kTestSaveDialogAnswerVariable); chosen != nullptr) {
      router.add_facility("dialog.save", [configured = std::string(chosen), &save_choices](BridgeCall& call) {
        auto args = read(kSaveDialog, call);
        if (!args) return call.resolve(std::unexpected(args.error()));
        // Options are read as they are with a real window, so a bad option gives the same error
        // text here.
        auto options = read_save_dialog_options(args->value("options"));
        if (!options)
          return call.resolve(std::unexpected(app::invalid_args_text("options", call.command, options.error())));
        // Runs through remembering() like a real answer, so that the path counts as chosen by the
        // user.
        remembering(save_choices, std::move(call.resolve))(Json(test_save_dialog_answer(configured, *options)));
      });
    } else {
      router.add_facility("dialog.save", no_window);
    }
    return;
  }
  router.add_facility("window.start_dragging", [window](BridgeCall& call) { window->start_dragging(call.resolve); });
  router.add_facility("dialog.open", [window](BridgeCall& call) {
    auto args = read(kOpenDialog, call);
    if (!args) return call.resolve(std::unexpected(args.error()));
    auto options = read_open_dialog_options(args->value("options"));
    if (!options)
      return call.resolve(std::unexpected(app::invalid_args_text("options", call.command, options.error())));
    window->open_dialog(std::move(*options), call.resolve);
  });
  router.add_facility("dialog.save", [window, &save_choices](BridgeCall& call) {
    auto args = read(kSaveDialog, call);
    if (!args) return call.resolve(std::unexpected(args.error()));
    auto options = read_save_dialog_options(args->value("options"));
    if (!options)
      return call.resolve(std::unexpected(app::invalid_args_text("options", call.command, options.error())));
    // The resolver is moved out of the call and wrapped, so nothing may answer through
    // call.resolve after this line.
    window->save_dialog(std::move(*options), remembering(save_choices, std::move(call.resolve)));
  });
}

}  // namespace corvane::shell
