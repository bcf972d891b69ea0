#include "corvane/store/write_turns.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvane::store {
namespace {

// The one process-wide record of who writes the library.
struct Turns {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t imports = 0;      // holds taken or being taken; one at a time in practice
  std::size_t short_turns = 0;  // turns under way
};

Turns& turns() {
  static Turns instance;
  return instance;
}

}  // namespace

ImportWriteHold::ImportWriteHold() {
  Turns& t = turns();
  std::unique_lock lock(t.mutex);
  // Counted before waiting, so that no new short turn starts meanwhile.
  ++t.imports;
  t.changed.wait(lock, [&] { return t.short_turns == 0; });
}

ImportWriteHold::~ImportWriteHold() {
  Turns& t = turns();
  {
    std::lock_guard lock(t.mutex);
    --t.imports;
  }
  t.changed.notify_all();
}

ShortWriteTurn::ShortWriteTurn(const std::function<void()>& on_wait) {
  Turns& t = turns();
  std::unique_lock lock(t.mutex);
  if (t.imports > 0) {
    if (on_wait) {
      lock.unlock();
      on_wait();
      lock.lock();
    }
    t.changed.wait(lock, [&] { return t.imports == 0; });
  }
  ++t.short_turns;
}

ShortWriteTurn::~ShortWriteTurn() {
  Turns& t = turns();
  {
    std::lock_guard lock(t.mutex);
    --t.short_turns;
  }
  t.changed.notify_all();
}

}  // namespace corvane::store
