/*
 * Pins down which window may run which named command. A table of window label, page origin and
 * command name goes through check_access row by row, giving admitted, refused or not a facility. A
 * second test feeds it the names in command_table(), which ties the grant to the table the
 * dispatcher works from, and a third tries the wildcard matcher alone. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include "corvane/core/access_rules.hpp"
#include "corvane/core/command_table.hpp"

namespace corvane::app {
namespace {

TEST(AccessRules, GrantTable) {
  struct Case {
    const char* window;
    bool own_page;
    const char* command;
    Access expected;
  };
  const Case cases[] = {
      {"main", true, "window.start_dragging", Access::Admitted},
      {"main", true, "window.is_maximized", Access::Admitted},
      {"main", true, "window.close", Access::Refused},
      {"main", true, "window.set_title", Access::Refused},
      {"main", true, "window.set_size", Access::Refused},
      {"main", true, "window.set_focus", Access::Refused},
      {"main", true, "dialog.open", Access::Admitted},
      {"main", true, "dialog.save", Access::Admitted},
      {"main", true, "dialog.message", Access::Refused},
      {"main", true, "dialog.ask", Access::Refused},
      {"main", true, "dialog.confirm", Access::Refused},
      {"main", true, "os.locale", Access::Admitted},
      {"main", true, "os.platform", Access::Admitted},
      {"main", true, "os.hostname", Access::Refused},
      {"main", true, "updater.check", Access::Refused},
      {"main", true, "updater.download_and_install", Access::Refused},
      {"main", true, "event.listen", Access::Admitted},
      {"main", true, "event.unlisten", Access::Admitted},
      {"main", true, "path.join", Access::Admitted},
      {"main", true, "resources.close", Access::Admitted},
      {"main", true, "app.version", Access::Admitted},
      {"main", true, "app.hide", Access::Refused},
      {"main", true, "app.set_theme", Access::Refused},
      {"main", true, "webview.print", Access::Admitted},
      {"main", true, "webview.set_webview_size", Access::Refused},
      {"main", true, "webview.clear_all_browsing_data", Access::Refused},
      // Only the window `main`, and only the application's own pages.
      {"print", true, "dialog.open", Access::Refused},
      {"main-2", true, "os.locale", Access::Refused},
      {"Main", true, "os.locale", Access::Refused},
      {"main", false, "os.locale", Access::Refused},
      // Application commands and unknown names are not the grant's business.
      {"print", false, "list_ready_imports", Access::NotFacility},
      {"main", true, "no_such_command", Access::NotFacility},
      {"main", true, "mystery.facility", Access::NotFacility},
  };
  for (const Case& c : cases) {
    // Without the trace a mismatch would point at the same line below whichever row caused it.
    // EXPECT lets the remaining rows run after one fails.
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    EXPECT_EQ(check_access(c.window, c.own_page, c.command), c.expected);
  }
  EXPECT_EQ(access_refused_text("window.close"), "Command window.close not allowed by ACL");
}

// The caller is chosen to hold no grant: another window and a foreign page. A facility name in the
// command table would come back as Refused here, so the two sets of names have to stay apart.
TEST(AccessRules, EveryApplicationCommandPassesWithoutAGrant) {
  for (const CommandSpec& entry : command_table()) {
    EXPECT_EQ(check_access("any-window", false, entry.name), Access::NotFacility) << entry.name;
  }
}

TEST(AccessRules, GlobMatching) {
  EXPECT_TRUE(glob_match("main", "main"));
  // The pattern has to cover the whole text; a matching beginning is not enough.
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("event.*", "event.listen"));
  // `*` also matches an empty run, so nothing need follow the dot.
  EXPECT_TRUE(glob_match("event.*", "event."));
  EXPECT_FALSE(glob_match("event.*", "events.listen"));
  // The first `*` takes "xx", the second takes "y", and `?` takes the final "z".
  EXPECT_TRUE(glob_match("*a*b?", "xxaybz"));
  // After the `b` no character is left for `?`, which needs exactly one.
  EXPECT_FALSE(glob_match("*a*b?", "xxayb"));
}

}  // namespace
}  // namespace corvane::app
