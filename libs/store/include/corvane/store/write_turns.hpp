// Turns at writing the library within this process.
//
// An import is the library's one long writer: it holds the write lock from its import row to its
// commit, for minutes on a large backup, far longer than a connection's busy timeout. A short
// writer that met that lock would wait out the timeout and fail with "database is locked", an
// export even at its last step, after its files were written. So within this process:
//   - an import holds an ImportWriteHold for as long as it may hold the write lock; taking it waits
//     for the short turns already under way (a few statements each);
//   - a short writer holds a ShortWriteTurn across its statements; while an import holds the
//     library it waits for the import to end, and says so once through `on_wait`.
// Readers need no turn (the library's journal lets them read while the import writes), and a writer
// in another process still meets the busy timeout.
#pragma once

#include <functional>

namespace corvane::store {

class ImportWriteHold {
 public:
  ImportWriteHold();
  ~ImportWriteHold();
  ImportWriteHold(const ImportWriteHold&) = delete;
  ImportWriteHold& operator=(const ImportWriteHold&) = delete;
};

class ShortWriteTurn {
 public:
  // `on_wait` runs (on this thread, before it blocks) only when the turn has to wait for an import.
  explicit ShortWriteTurn(const std::function<void()>& on_wait = {});
  ~ShortWriteTurn();
  ShortWriteTurn(const ShortWriteTurn&) = delete;
  ShortWriteTurn& operator=(const ShortWriteTurn&) = delete;
};

}  // namespace corvane::store
