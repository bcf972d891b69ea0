// Handles (addresses), chats and chat participants of sms.db copied into the library under one
// import, and each chat's summary columns computed once the import's messages are in.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"

namespace corvane::sms_ingest {

// Source ROWID -> library row id; one entry per row written.
using HandleMap = std::unordered_map<std::int64_t, std::int64_t>;
using ChatMap = std::unordered_map<std::int64_t, std::int64_t>;

// `library` is the connection that holds the import's open transaction. Texts (a handle's address,
// a chat's identifier, name and service) are stored as valid UTF-8: ill-formed sequences become
// U+FFFD, and a text held as a blob is read as its bytes.
IngestResult<HandleMap> ingest_handles(corvane::sqlite::Connection& sms_db, corvane::sqlite::Connection& library,
                                       std::string_view import_id);
IngestResult<ChatMap> ingest_chats(corvane::sqlite::Connection& sms_db, corvane::sqlite::Connection& library,
                                   std::string_view import_id);
// Skipped when sms.db has no chat_handle_join table; rows naming a chat or handle that was not
// imported are skipped, duplicates give one row.
IngestResult<void> ingest_chat_handles(corvane::sqlite::Connection& sms_db, corvane::sqlite::Connection& library,
                                       const ChatMap& chats, const HandleMap& handles);
// The chats of an import that hold a message marked with attachments or with reactions. The stages
// that mark those messages gather them from the rows they change, which they have at hand; found
// afterwards, each flagged message would be one more read of its page.
struct FlaggedChats {
  std::unordered_set<std::int64_t> with_attachments;
  std::unordered_set<std::int64_t> with_reactions;
  std::unordered_set<std::int64_t> with_deleted;  // a message marked deleted in that chat
};

// Runs `mark`, an UPDATE of the message whose id is ?1 that returns its chat_id, for `id`, and adds
// that chat, if it has one, to `chats`.
IngestResult<void> mark_message(corvane::sqlite::Statement& mark, std::int64_t id,
                                std::unordered_set<std::int64_t>& chats);

// Participant and message counts, first and last message times (a chat's own messages and those
// linked to it); the attachment, reaction and deletion flags are raised on the chats `flagged`
// names and on the chats linked to a message with attachments or reactions, and cleared on the
// others; last, the chats' search texts
// (store/chat_search.hpp), so it runs after the import's last write to names, participants and
// messages.
IngestResult<void> update_chat_metrics(corvane::sqlite::Connection& library, std::string_view import_id,
                                       const FlaggedChats& flagged);

// The handle's normalized value: trimmed of white space, then in Unicode lowercase.
std::string normalize_handle_value(std::string_view value);

}  // namespace corvane::sms_ingest
