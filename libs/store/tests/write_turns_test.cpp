#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "corvane/store/write_turns.hpp"

namespace corvane::store {
namespace {

using namespace std::chrono_literals;

// Waits for `flag` for at most a minute (machines under load are slow, never this slow).
bool becomes_true(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

TEST(WriteTurns, AShortTurnWaitsForTheImportAndSaysSoOnce) {
  std::optional<ImportWriteHold> import;
  import.emplace();
  std::atomic<int> announced{0};
  std::atomic<bool> waiting{false};
  std::atomic<bool> taken{false};
  std::thread writer([&] {
    ShortWriteTurn turn([&] {
      ++announced;
      waiting = true;
    });
    taken = true;
  });
  ASSERT_TRUE(becomes_true(waiting));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken) << "the turn was taken while the import held the library";
  import.reset();
  writer.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(announced, 1);

  // Without an import there is nothing to wait for or to announce.
  ShortWriteTurn free_turn([&] { ++announced; });
  EXPECT_EQ(announced, 1);
}

TEST(WriteTurns, AnImportWaitsForTheTurnsUnderWay) {
  std::optional<ShortWriteTurn> turn;
  turn.emplace();
  std::atomic<bool> holding{false};
  std::thread import([&] {
    ImportWriteHold hold;
    holding = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(holding) << "the import began while a short turn was under way";
  turn.reset();
  import.join();
  EXPECT_TRUE(holding);
}

}  // namespace
}  // namespace corvane::store
