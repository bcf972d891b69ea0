/*
 * Takes each call a page makes and passes it to a facility handler or to the application's command
 * dispatcher, after the access check has said which of the two it is for. Facilities run at once,
 * while application commands wait in a queue until open_commands is called. EventSubscriptions
 * records which events a page listens to, under ids that are not reused.
 */
#include "corvane/shell/bridge.hpp"

#include <cctype>
#include <utility>

#include "corvane/core/access_rules.hpp"

namespace corvane::shell {

std::uint64_t EventSubscriptions::add(std::string event) {
  std::uint64_t id = next_id_++;
  events_.emplace(id, std::move(event));
  return id;
}

bool EventSubscriptions::remove(std::string_view event, std::uint64_t id) {
  auto found = events_.find(id);
  // The id alone is not enough: the event name must match too, or the subscription stays.
  if (found == events_.end() || found->second != event) return false;
  events_.erase(found);
  return true;
}

bool EventSubscriptions::listens_to(std::string_view event) const {
  for (const auto& [id, name] : events_) {
    if (name == event) return true;
  }
  return false;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // `c` is unsigned because isalnum is undefined for negative values, which bytes above 127
    // could give as plain char.
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

void BridgeRouter::add_facility(std::string_view command, FacilityHandler handler) {
  facilities_.insert_or_assign(std::string(command), std::move(handler));
}

void BridgeRouter::route(BridgeCall call) {
  // Every connection reaches the bridge from the server's own origin (the upgrade checks Origin),
  // so each calling page is one of the application's own.
  switch (app::check_access(call.window_label, true, call.command)) {
    case app::Access::Refused:
      call.resolve(std::unexpected(app::access_refused_text(call.command)));
      return;
    case app::Access::Admitted: {
      auto facility = facilities_.find(call.command);
      if (facility == facilities_.end()) {
        call.resolve(std::unexpected(app::command_not_found_text(call.command)));
        return;
      }
      facility->second(call);
      return;
    }
    case app::Access::NotFacility:
      break;
  }
  if (holding_) {
    // Its connection's listeners may be gone by the time it runs; no application command uses them.
    call.subscriptions = nullptr;
    waiting_.push_back(std::move(call));
    return;
  }
  if (dispatcher_ != nullptr && dispatcher_->dispatch_invoke(call.command, call.args, call.resolve, call.connection)) {
    return;
  }
  call.resolve(std::unexpected(app::command_not_found_text(call.command)));
}

void BridgeRouter::open_commands() {
  // Cleared before the replay, or route() would queue the same calls again. They run in the order
  // they came, each passing the access check a second time.
  holding_ = false;
  std::vector<BridgeCall> waiting = std::move(waiting_);
  waiting_.clear();
  for (BridgeCall& call : waiting) route(std::move(call));
}

}  // namespace corvane::shell
