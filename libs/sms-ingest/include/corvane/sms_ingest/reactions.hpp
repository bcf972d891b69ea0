// Tapback reactions: sms.db keeps each one as a message row whose associated type carries a code and
// whose associated guid points at the message reacted to. They become rows of `reactions` attached
// to their targets, within the current import only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"

namespace corvane::sms_ingest {

// Runs on the import's library connection after the messages are in; answers the rows written and
// marks the targets with has_reactions = 1. `lowest_message_id`, when the caller knows it, is an id
// below which the import has no message: the import's rows are then read from it on, in id order,
// instead of looked up one by one through an index.
IngestResult<std::uint64_t> ingest_reactions(
    corvane::sqlite::Connection& library, std::string_view import_id,
    std::int64_t lowest_message_id = std::numeric_limits<std::int64_t>::min());

// love, like, ... for 2000-2005, removed_love, ... for 3000-3005; the text is trimmed and may carry
// a sign. Anything else is no reaction.
std::optional<std::string_view> reaction_type_for_code(std::string_view associated_type);

// The guids a reaction may point at, in the order they are tried: the associated guid itself,
// without a "p:"/"P:" prefix, without a "bp:"/"BP:" prefix, and the part after its last "/".
std::vector<std::string> target_guid_candidates(std::string_view associated_guid);

// Appends the trimmed text unless it is empty or already listed.
void push_unique_candidate(std::vector<std::string>& list, std::string_view text);

}  // namespace corvane::sms_ingest
