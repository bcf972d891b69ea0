// The indexes of `messages`, built once after a large import's rows are in instead of entry by
// entry.
//
// An import writes its messages in time order. The table then grows at its end, but the chat and
// handle indexes take each new entry next to the previous message of the same chat or handle:
// one page per chat and per handle is in use at once, far more than the page cache holds for a
// large backup, so nearly every entry reads, decrypts and later rewrites a page. Created again
// from the table in one sorted pass each, they cost a fraction of that.
//
// A pass reads the whole table, though, the messages of earlier imports included, while the
// entries of one import cost in proportion to that import alone (its chats and handles are new
// rows with the highest ids, so its entries land at the end of each index, away from the earlier
// imports' pages). Building again pays only when the import brings about as many messages as the
// table already holds: see rebuild_pays. Otherwise the indexes stay and are kept entry by entry.
//
// All the indexes of the table declared by CREATE INDEX are dropped and created again, in the
// order the schema lists them (the UNIQUE constraint's index stays: it guards the inserts). The
// order matters: where two indexes serve a query equally well, the query planner's choice follows
// it, so recreating only some of them would change how other queries read the table.
//
// Dropping and creating an index are changes of the import's transaction like any other: a
// rollback or a crash before the commit leaves the indexes as they were, and the commit leaves
// the very definitions they had (read back from the schema, not restated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

class DeferredMessageIndexes {
 public:
  // Building the indexes again after an import of `incoming` messages into a table of `existing`
  // rows beats keeping them entry by entry when the import brings at least as many messages as
  // the table holds. Measured with the import benchmark (20,000 chats, 5,000 handles): building
  // costs about 13 µs per row of the whole table; keeping costs about 22 µs per row of an import
  // of 300,000 messages and 34 µs per row of one of 1,000,000 (the more entries, the fewer of
  // their pages stay in the cache). 300,000 into 1,000,000 rows: keeping 13 s, building 29 s;
  // 1,000,000 into 500,000: keeping 55 s, building 39 s. The two meet near equal sizes.
  static bool rebuild_pays(std::int64_t existing, std::int64_t incoming) { return incoming >= existing; }

  // Before an import of `incoming` messages: drops the indexes, remembering their definitions,
  // when rebuild_pays for the rows the table holds now; otherwise keeps them and there is nothing
  // to rebuild. Counts at most `incoming` + 1 rows, so a small import into a large library stays
  // cheap. The connection must be inside its write transaction, and the transaction must not
  // commit before every dropped index is built again: until then queries on `messages` find its
  // rows through the id and the UNIQUE constraint only.
  static StoreResult<DeferredMessageIndexes> defer(Connection& connection, std::int64_t incoming);

  // The dropped indexes not built again yet (none when they were kept).
  std::size_t pending() const { return definitions_.size() - built_; }

  // Creates the next dropped index again, in the schema's order, from the rows as they stand now.
  // Long for a large table: the caller may report progress and stop between two calls.
  StoreResult<void> rebuild_next();

 private:
  DeferredMessageIndexes(Connection& connection, std::vector<std::string> definitions)
      : connection_(&connection), definitions_(std::move(definitions)) {}

  Connection* connection_ = nullptr;
  std::vector<std::string> definitions_;  // CREATE INDEX statements as the schema holds them, in its order
  std::size_t built_ = 0;                 // how many of them were created again
};

}  // namespace corvane::store
