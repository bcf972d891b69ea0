// The command bridge behind the WebSocket /bridge: where one call of a page goes.
//
// A call names either one of the shell's facility commands ("<facility>.<operation>", checked
// against the access rules) or one of the application's commands (handed to the dispatcher
// unchecked). Every call is answered exactly once: a refused facility command with "Command {} not
// allowed by ACL", an unknown name with "Command {} not found".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/dispatcher.hpp"

namespace corvane::shell {

// The events one connection listens to; each listener has its own id.
class EventSubscriptions {
 public:
  std::uint64_t add(std::string event);
  // False when the connection has no listener of that id for that event.
  bool remove(std::string_view event, std::uint64_t id);
  bool listens_to(std::string_view event) const;

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::string> events_;
};

struct BridgeCall {
  std::string window_label;  // the window whose session made the call
  // The connection the call came over, unique within the run; 0 for a call made by the shell
  // itself. A newer call of a superseding command supersedes only calls of its own connection.
  app::CallerId connection = 0;
  std::string command;
  Json args;              // an object, or null when the call carried none
  app::Resolver resolve;  // the one answer; callable from any thread
  // The calling connection's listeners; usable only while the call is being routed, on the
  // server's thread.
  EventSubscriptions* subscriptions = nullptr;
};

// Handles an admitted facility command; answers through call.resolve, now or later.
using FacilityHandler = std::function<void(BridgeCall& call)>;

class BridgeRouter {
 public:
  // `dispatcher` may be null until the application's commands are registered; until then every
  // application command is "not found".
  explicit BridgeRouter(app::Dispatcher* dispatcher = nullptr) : dispatcher_(dispatcher) {}

  void set_dispatcher(app::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  void add_facility(std::string_view command, FacilityHandler handler);

  // From hold_commands() until open_commands(), the application's commands wait, in the order
  // they arrive, instead of running; facility commands are still served at once. The start-up
  // holds them until its sweeps have run, so no command sees what a killed run left behind.
  // Both on the server's thread (or before it starts).
  void hold_commands() { holding_ = true; }
  // Routes the waiting commands in their order; later ones run as they arrive.
  void open_commands();

  // Runs on the server's thread, in the order calls arrive.
  void route(BridgeCall call);

 private:
  app::Dispatcher* dispatcher_;
  std::map<std::string, FacilityHandler, std::less<>> facilities_;
  bool holding_ = false;
  std::vector<BridgeCall> waiting_;
};

// Event names are letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace corvane::shell
