// The search text of the chats: what the conversation search looks in, kept beside each chat.
//
// A chat is found by its name, its participant list and the text of its newest message, in
// Unicode case folding. Working those out for every chat of a large import at every search (the
// lists from the participants, the newest message from the messages, then the folding) took a
// second per search at 20,000 chats; the three folded texts are therefore stored in the chat's row
// (search_name, search_members, search_last) and the search reads just those.
//
// They are written in the transaction that writes what they are made of: an import works them out
// for its chats once its names, participants and messages are in (refresh_chat_search), and the
// rows go with their chat when an import is deleted. A library of an earlier version gets them
// when it is opened. A chat whose texts are absent (NULL: rows written by other means) is still
// searched: its texts are then worked out from the rows as the search reads it.
#pragma once

#include <string_view>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

// Works out the search texts of every chat of the import from its rows as they stand now. Call it
// inside the transaction that wrote them, after the last change to the chats' names, their
// participants (and the participants' names) and their messages.
StoreResult<void> refresh_chat_search(Connection& connection, std::string_view import_id);

}  // namespace corvane::store
