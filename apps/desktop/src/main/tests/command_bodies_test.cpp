// The wiring of the commands: after start-up's registration every command of the table has its
// body, and every record an argument carries has its reader. A lost registration would leave the
// interface a command that only answers that it is not available yet.
#include <gtest/gtest.h>

#include <functional>

#include "corvane/core/command_table.hpp"
#include "corvane/core/dispatcher.hpp"
#include "corvane/main/command_bodies.hpp"
#include "corvane/test_support/fake_app.hpp"

namespace corvane::app {
namespace {

TEST(CommandWiring, EveryCommandOfTheTableHasABodyAndEveryRecordItsReader) {
  testing::FakeApp app;
  // Nothing is called: the spawner only exists because the dispatcher needs one.
  Dispatcher dispatcher(app, [](std::function<void()>) {});
  register_command_bodies(dispatcher);

  ASSERT_FALSE(command_table().empty());
  for (const CommandSpec& command : command_table()) {
    EXPECT_TRUE(dispatcher.has_body(command.name)) << command.name << " has no body";
    for (const ArgSpec& arg : command.args) {
      if (arg.type != ArgType::Record) continue;
      EXPECT_TRUE(dispatcher.has_record_reader(arg.record))
          << command.name << " reads `" << arg.key << "` as " << arg.record << ", which has no reader";
    }
  }
}

}  // namespace
}  // namespace corvane::app
