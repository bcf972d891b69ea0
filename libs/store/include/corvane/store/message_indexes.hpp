// The indexes of `messages`, built once after an import's rows are in instead of entry by entry.
//
// An import writes its messages in time order. The table then grows at its end, but the chat and
// handle indexes take each new entry next to the previous message of the same chat or handle:
// one page per chat and per handle is in use at once, far more than the page cache holds for a
// large backup, so nearly every entry reads, decrypts and later rewrites a page. Created again
// from the table in one sorted pass each, they cost a fraction of that.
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

#include <string>
#include <vector>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

class DeferredMessageIndexes {
 public:
  // Drops the indexes, remembering their definitions. The connection must be inside its write
  // transaction, and the transaction must not commit before rebuild has succeeded: until then
  // queries on `messages` find its rows through the id and the UNIQUE constraint only.
  static StoreResult<DeferredMessageIndexes> drop(Connection& connection);

  // Creates the dropped indexes again, in their order, from the rows as they stand now.
  StoreResult<void> rebuild();

 private:
  DeferredMessageIndexes(Connection& connection, std::vector<std::string> definitions)
      : connection_(&connection), definitions_(std::move(definitions)) {}

  Connection* connection_ = nullptr;
  std::vector<std::string> definitions_;  // CREATE INDEX statements as the schema holds them, in its order
};

}  // namespace corvane::store
