// The search entries of one import's messages, written in one statement once the messages are in,
// instead of one at a time by the library's triggers.
//
// Through the insert trigger every message is its own write to message_search, and the statement
// savepoint that a trigger needs makes FTS5 flush its pending terms into a new segment for every
// row; those tiny segments are then merged again and again. One INSERT ... SELECT over the
// import's rows after they are in writes the same entries at a fraction of the cost.
//
// While a DeferredSearchIndex lives, its connection runs with the schema's triggers switched off
// (SQLITE_DBCONFIG_ENABLE_TRIGGER). That is a setting of this one connection, held in memory: the
// schema is not touched, every other connection keeps firing the triggers, and nothing of it is
// written to the file, so a rollback or a crash has nothing to undo.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

class DeferredSearchIndex {
 public:
  // Switches the triggers off on `connection`, which must be inside its write transaction (outside
  // one, each statement would commit rows without their search entries). Until index_import, the
  // connection may insert messages and change their flags, but must not delete messages nor
  // change the text of messages it did not insert since begin: the triggers would have kept the
  // search entries of those rows, and nothing here does.
  static StoreResult<DeferredSearchIndex> begin(Connection& connection);

  DeferredSearchIndex(DeferredSearchIndex&& other) noexcept;
  DeferredSearchIndex& operator=(DeferredSearchIndex&&) = delete;
  DeferredSearchIndex(const DeferredSearchIndex&) = delete;
  DeferredSearchIndex& operator=(const DeferredSearchIndex&) = delete;
  // Switches the triggers back on.
  ~DeferredSearchIndex();

  // Writes the search entry of every message of `import_id` inserted since begin, with the text
  // the insert trigger takes (the text, or the fallback text when the text is empty or absent, or
  // the empty text), as those rows stand now. Call it once, after the import's last message
  // write.
  StoreResult<void> index_import(std::string_view import_id);

 private:
  DeferredSearchIndex(Connection& connection, std::int64_t first_new_id)
      : connection_(&connection), first_new_id_(first_new_id) {}

  Connection* connection_ = nullptr;
  std::int64_t first_new_id_ = 0;  // every message inserted since begin has an id from this one on
};

}  // namespace corvane::store
