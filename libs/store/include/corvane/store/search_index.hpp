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

  // Writes the search entries of the messages of `import_id` inserted since begin, with the text
  // the insert trigger takes (the text, or the fallback text when the text is empty or absent, or
  // the empty text), as those rows stand now, a part at a time so that the caller can report
  // progress and stop between two calls: each call takes the messages of the next `ids` ids in
  // id order. Answers whether any are left. Call it after the import's last message write until
  // it answers false.
  //
  // New rows take ids above the highest one, so an import's messages hold the ids from the first
  // one on, one after another. Once the highest id is the largest possible, new rows take random
  // free ids instead: then the first call writes every entry at once.
  StoreResult<bool> index_next(std::string_view import_id, std::int64_t ids);

 private:
  DeferredSearchIndex(Connection& connection, std::int64_t first_new_id, bool random_ids)
      : connection_(&connection), next_id_(first_new_id), random_ids_(random_ids) {}

  Connection* connection_ = nullptr;
  // Every message inserted since begin has an id from this one on, and no entry of an id below
  // it is left to write.
  std::int64_t next_id_ = 0;
  bool random_ids_ = false;  // new rows took random ids (see index_next)
  bool done_ = false;
};

}  // namespace corvane::store
