// Tapback reactions: sms.db keeps each one as a message row whose associated type carries a code and
// whose associated guid points at the message reacted to. They become rows of `reactions` attached
// to their targets, within the current import only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"

namespace corvane::sms_ingest {

// One message of the import as it was written, with what linking reactions reads of it.
struct WrittenMessage {
  std::int64_t id = 0;
  std::int64_t source_message_id = 0;
  std::optional<std::string_view> associated_guid;
  std::optional<std::string_view> associated_type;
  std::optional<std::int64_t> handle_id;
  bool from_me = false;
  std::int64_t timestamp_ms = 0;
};

// Gathers the reactions of an import while its messages are written, then the messages they point
// at, and links them. What it learns of each reaction is kept in two temporary tables of the
// library connection (the import's keeps them in sealed temporary files, library_file.hpp), so
// that memory does not follow the number of reactions; only a fixed filter of the guids wanted is
// held here.
class ReactionCollector {
 public:
  // Makes the temporary tables (anew, should a failed import have left them).
  static IngestResult<ReactionCollector> begin(corvane::sqlite::Connection& library);

  // A message's associated guid and type read from the source before the messages are written:
  // when it is a reaction, the guids it may point at are wanted from then on, so that the import
  // can tell its targets as it writes them (see found_marked).
  IngestResult<void> expect(std::optional<std::string_view> associated_guid,
                            std::optional<std::string_view> associated_type);

  // Every message written (only reactions are kept; their guids are wanted from then on).
  IngestResult<void> observe(const WrittenMessage& message);

  // Whether a message with this guid may be the target of a reaction expected or observed; then it
  // is shown through `found` with its library id. When a guid repeats, the highest id wins.
  IngestResult<bool> wants(std::string_view guid);
  bool wants_any() const { return reactions_ > 0; }
  IngestResult<void> found(std::string_view guid, std::int64_t id);
  // As found, for a message the import wrote with has_reactions = 1 already because it was wanted.
  IngestResult<void> found_marked(std::string_view guid, std::int64_t id, std::optional<std::int64_t> chat_id);

  // Writes a row of `reactions` for every reaction whose target was found (the first of its
  // candidate guids that was; a message never reacts to itself), oldest first. Leaves
  // has_reactions = 1 on exactly the targets, among the messages marked through found_marked and
  // the rest, adds their chats to `reacted_chats`, and drops the temporary tables. Answers the
  // rows written.
  IngestResult<std::uint64_t> link(std::string_view import_id, std::unordered_set<std::int64_t>& reacted_chats);

 private:
  explicit ReactionCollector(corvane::sqlite::Connection& library);

  corvane::sqlite::Connection* library_;
  // One bit per hash bucket of the guids wanted: most messages are nobody's target, and are told
  // apart without a lookup in the table.
  std::vector<std::uint64_t> wanted_bits_;
  IngestResult<void> want(const std::vector<std::string>& candidates);

  std::uint64_t reactions_ = 0;
  std::uint64_t wanted_ = 0;  // guids wanted, counted with repeats
  corvane::sqlite::Statement add_reaction_;
  corvane::sqlite::Statement add_target_;
  corvane::sqlite::Statement find_target_;
  corvane::sqlite::Statement set_target_;
  corvane::sqlite::Statement add_mark_;
};

// Links the reactions of an import already in the library, reading its rows from
// `lowest_message_id` on when the caller knows an id below which the import has none.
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
