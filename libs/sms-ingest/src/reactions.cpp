#include "corvane/sms_ingest/reactions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "column_read.hpp"
#include "corvane/common/text.hpp"

namespace corvane::sms_ingest {
namespace {

using corvane::sqlite::Connection;

struct ReactionCode {
  std::int64_t code;
  std::string_view type;
};
constexpr std::array<ReactionCode, 12> kReactionCodes{{
    {2000, "love"},
    {2001, "like"},
    {2002, "dislike"},
    {2003, "laugh"},
    {2004, "emphasize"},
    {2005, "question"},
    {3000, "removed_love"},
    {3001, "removed_like"},
    {3002, "removed_dislike"},
    {3003, "removed_laugh"},
    {3004, "removed_emphasize"},
    {3005, "removed_question"},
}};

// One reaction message of the import whose code is known, with the guids its target may have.
struct PendingReaction {
  std::int64_t message_id = 0;
  std::int64_t source_message_id = 0;
  std::optional<std::int64_t> actor_handle_id;
  bool actor_from_me = false;
  std::int64_t created_at_ms = 0;
  std::string_view reaction_type;
  std::vector<std::string> target_guids;
};

bool starts_with_either(std::string_view text, std::string_view lower, std::string_view upper) {
  return text.starts_with(lower) || text.starts_with(upper);
}

}  // namespace

std::optional<std::string_view> reaction_type_for_code(std::string_view associated_type) {
  std::string_view digits = trim(associated_type);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;  // one sign only
  }
  std::int64_t code = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  for (const auto& known : kReactionCodes) {
    if (known.code == code) return known.type;
  }
  return std::nullopt;
}

void push_unique_candidate(std::vector<std::string>& list, std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.emplace_back(trimmed);
}

std::vector<std::string> target_guid_candidates(std::string_view associated_guid) {
  const std::string_view guid = trim(associated_guid);
  std::vector<std::string> list;
  if (guid.empty()) return list;
  push_unique_candidate(list, guid);
  if (guid.size() >= 2 && starts_with_either(guid, "p:", "P:")) push_unique_candidate(list, guid.substr(2));
  if (guid.size() >= 3 && starts_with_either(guid, "bp:", "BP:")) push_unique_candidate(list, guid.substr(3));
  if (const auto slash = guid.rfind('/'); slash != std::string_view::npos) {
    push_unique_candidate(list, guid.substr(slash + 1));
  }
  return list;
}

IngestResult<std::uint64_t> ingest_reactions(Connection& library, std::string_view import_id,
                                             std::int64_t lowest_message_id) {
  // Both reads below take the import's rows from the id range (the unary plus keeps import_id off
  // the indexes, which would visit the rows in index order, each through a lookup of its own).
  // The reaction messages first, oldest first: only the guids they may point at are looked up
  // below, so memory follows the number of reactions, not of messages.
  auto candidates = from_sqlite(library.prepare(
      "SELECT id, source_message_id, associated_message_guid, associated_message_type, handle_id, "
      "COALESCE(from_me, 0), timestamp_utc_ms FROM messages WHERE id >= ?2 AND +import_id = ?1 "
      "AND NULLIF(associated_message_guid, '') IS NOT NULL AND NULLIF(associated_message_type, '') IS NOT NULL "
      "ORDER BY timestamp_utc_ms ASC, id ASC"));
  if (!candidates) return std::unexpected(candidates.error());
  candidates->bind(1, import_id).bind(2, lowest_message_id);

  std::vector<PendingReaction> pending;
  std::unordered_set<std::string> wanted;
  for (;;) {
    auto row = from_sqlite(candidates->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto type = detail::read_optional_text(*candidates, 3);
    if (!type) return std::unexpected(type.error());
    const auto reaction_type = *type ? reaction_type_for_code(**type) : std::nullopt;
    if (!reaction_type) continue;

    PendingReaction reaction;
    reaction.reaction_type = *reaction_type;
    auto id = detail::read_int64(*candidates, 0);
    if (!id) return std::unexpected(id.error());
    auto source_id = detail::read_int64(*candidates, 1);
    if (!source_id) return std::unexpected(source_id.error());
    auto guid = detail::read_optional_text(*candidates, 2);
    if (!guid) return std::unexpected(guid.error());
    auto handle = detail::read_optional_int64(*candidates, 4);
    if (!handle) return std::unexpected(handle.error());
    auto from_me = detail::read_int64(*candidates, 5);
    if (!from_me) return std::unexpected(from_me.error());
    auto created = detail::read_int64(*candidates, 6);
    if (!created) return std::unexpected(created.error());
    reaction.message_id = *id;
    reaction.source_message_id = *source_id;
    reaction.actor_handle_id = *handle;
    reaction.actor_from_me = *from_me != 0;
    reaction.created_at_ms = *created;
    reaction.target_guids = target_guid_candidates(guid->value_or(""));
    if (reaction.target_guids.empty()) continue;
    wanted.insert(reaction.target_guids.begin(), reaction.target_guids.end());
    pending.push_back(std::move(reaction));
  }
  if (pending.empty()) return 0;

  // guid -> library message id; when a guid repeats, the row read last wins.
  std::unordered_map<std::string, std::int64_t> targets;
  {
    auto messages = from_sqlite(library.prepare(
        "SELECT id, guid FROM messages WHERE id >= ?2 AND +import_id = ?1 AND NULLIF(guid, '') IS NOT NULL"));
    if (!messages) return std::unexpected(messages.error());
    messages->bind(1, import_id).bind(2, lowest_message_id);
    std::string key;
    for (;;) {
      auto row = from_sqlite(messages->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto guid = detail::read_optional_text(*messages, 1);
      if (!guid) return std::unexpected(guid.error());
      key.assign(guid->value_or(""));
      if (!wanted.contains(key)) continue;
      auto id = detail::read_int64(*messages, 0);
      if (!id) return std::unexpected(id.error());
      targets[key] = *id;
    }
  }

  auto insert = from_sqlite(library.prepare(
      "INSERT INTO reactions (import_id, source_message_id, message_id, actor_handle_id, actor_from_me, "
      "reaction_type, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  if (!insert) return std::unexpected(insert.error());
  std::uint64_t written = 0;
  std::vector<std::int64_t> marked;
  for (const auto& reaction : pending) {
    std::optional<std::int64_t> target;
    for (const auto& guid : reaction.target_guids) {
      if (const auto found = targets.find(guid); found != targets.end()) {
        target = found->second;
        break;
      }
    }
    if (!target || *target == reaction.message_id) continue;
    insert->reset();
    insert->bind(1, import_id)
        .bind(2, reaction.source_message_id)
        .bind(3, *target)
        .bind(4, reaction.actor_handle_id)
        .bind(5, reaction.actor_from_me)
        .bind(6, reaction.reaction_type)
        .bind(7, reaction.created_at_ms);
    if (auto done = from_sqlite(insert->run()); !done) return std::unexpected(done.error());
    ++written;
    marked.push_back(*target);
  }

  // Only the targets are marked, one row per statement: rewriting all messages of the import would
  // cost a second pass over them (and, where the update trigger fires, a second full indexing),
  // and one statement over many rows keeps the original of every page it changes until it ends,
  // which grows with the backup. In id order, each page of the table is read once for all the
  // targets it holds.
  std::ranges::sort(marked);
  marked.erase(std::ranges::unique(marked).begin(), marked.end());
  if (!marked.empty()) {
    auto mark =
        from_sqlite(library.prepare("UPDATE messages SET has_reactions = 1 WHERE id = ?1 AND has_reactions <> 1"));
    if (!mark) return std::unexpected(mark.error());
    for (const std::int64_t id : marked) {
      mark->reset();
      mark->bind(1, id);
      if (auto done = from_sqlite(mark->run()); !done) return std::unexpected(done.error());
    }
  }
  return written;
}

}  // namespace corvane::sms_ingest
