#include "corvane/sms_ingest/reactions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
#include <utility>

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

namespace {

constexpr std::size_t kWantedBits = std::size_t{1} << 22;

std::size_t wanted_bit(std::string_view guid) { return std::hash<std::string_view>{}(guid) & (kWantedBits - 1); }

}  // namespace

ReactionCollector::ReactionCollector() : wanted_bits_(kWantedBits / 64, 0) {}

void ReactionCollector::observe(const WrittenMessage& message) {
  if (!message.associated_guid || !message.associated_type || message.associated_guid->empty() ||
      message.associated_type->empty()) {
    return;
  }
  const auto type = reaction_type_for_code(*message.associated_type);
  if (!type) return;
  Pending reaction;
  reaction.message_id = message.id;
  reaction.source_message_id = message.source_message_id;
  reaction.actor_handle_id = message.handle_id;
  reaction.actor_from_me = message.from_me;
  reaction.created_at_ms = message.timestamp_ms;
  reaction.reaction_type = *type;
  reaction.target_guids = target_guid_candidates(*message.associated_guid);
  if (reaction.target_guids.empty()) return;
  for (const std::string& guid : reaction.target_guids) {
    const std::size_t bit = wanted_bit(guid);
    wanted_bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    wanted_.try_emplace(guid);
  }
  pending_.push_back(std::move(reaction));
}

bool ReactionCollector::wants(std::string_view guid) const {
  if (guid.empty() || pending_.empty()) return false;
  const std::size_t bit = wanted_bit(guid);
  if ((wanted_bits_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
  return wanted_.contains(guid);
}

void ReactionCollector::found(std::string_view guid, std::int64_t id) {
  const auto asked = wanted_.find(guid);
  if (asked == wanted_.end()) return;
  if (!asked->second || *asked->second < id) asked->second = id;
}

IngestResult<std::uint64_t> ReactionCollector::link(Connection& library, std::string_view import_id) {
  // What the collector holds is given back on return, however it ends.
  const auto pending = std::exchange(pending_, {});
  const auto wanted = std::exchange(wanted_, {});
  std::ranges::fill(wanted_bits_, 0);
  if (pending.empty()) return 0;
  // Oldest first; a reaction's own id breaks ties.
  std::vector<const Pending*> oldest_first;
  oldest_first.reserve(pending.size());
  for (const Pending& reaction : pending) oldest_first.push_back(&reaction);
  std::ranges::sort(oldest_first, [](const Pending* a, const Pending* b) {
    return std::tie(a->created_at_ms, a->message_id) < std::tie(b->created_at_ms, b->message_id);
  });
  auto insert = from_sqlite(library.prepare(
      "INSERT INTO reactions (import_id, source_message_id, message_id, actor_handle_id, actor_from_me, "
      "reaction_type, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  if (!insert) return std::unexpected(insert.error());
  std::uint64_t written = 0;
  std::vector<std::int64_t> marked;
  for (const Pending* reaction_ptr : oldest_first) {
    const Pending& reaction = *reaction_ptr;
    std::optional<std::int64_t> target;
    for (const auto& guid : reaction.target_guids) {
      if (const auto found = wanted.find(guid); found != wanted.end() && found->second) {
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

IngestResult<std::uint64_t> ingest_reactions(Connection& library, std::string_view import_id,
                                             std::int64_t lowest_message_id) {
  // Both reads take the import's rows from the id range (the unary plus keeps import_id off the
  // indexes, which would visit the rows in index order, each through a lookup of its own).
  ReactionCollector collector;
  {
    auto candidates = from_sqlite(library.prepare(
        "SELECT id, source_message_id, associated_message_guid, associated_message_type, handle_id, "
        "COALESCE(from_me, 0), timestamp_utc_ms FROM messages WHERE id >= ?2 AND +import_id = ?1 "
        "AND NULLIF(associated_message_guid, '') IS NOT NULL AND NULLIF(associated_message_type, '') IS NOT NULL"));
    if (!candidates) return std::unexpected(candidates.error());
    candidates->bind(1, import_id).bind(2, lowest_message_id);
    for (;;) {
      auto row = from_sqlite(candidates->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = detail::read_int64(*candidates, 0);
      if (!id) return std::unexpected(id.error());
      auto source_id = detail::read_int64(*candidates, 1);
      if (!source_id) return std::unexpected(source_id.error());
      auto associated_guid = detail::read_optional_text(*candidates, 2);
      if (!associated_guid) return std::unexpected(associated_guid.error());
      auto associated_type = detail::read_optional_text(*candidates, 3);
      if (!associated_type) return std::unexpected(associated_type.error());
      auto handle = detail::read_optional_int64(*candidates, 4);
      if (!handle) return std::unexpected(handle.error());
      auto from_me = detail::read_int64(*candidates, 5);
      if (!from_me) return std::unexpected(from_me.error());
      auto created = detail::read_int64(*candidates, 6);
      if (!created) return std::unexpected(created.error());
      collector.observe({.id = *id,
                         .source_message_id = *source_id,
                         .associated_guid = *associated_guid,
                         .associated_type = *associated_type,
                         .handle_id = *handle,
                         .from_me = *from_me != 0,
                         .timestamp_ms = *created});
    }
  }
  auto messages = from_sqlite(library.prepare(
      "SELECT id, guid FROM messages WHERE id >= ?2 AND +import_id = ?1 AND NULLIF(guid, '') IS NOT NULL"));
  if (!messages) return std::unexpected(messages.error());
  messages->bind(1, import_id).bind(2, lowest_message_id);
  for (;;) {
    auto row = from_sqlite(messages->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto guid = detail::read_optional_text(*messages, 1);
    if (!guid) return std::unexpected(guid.error());
    if (!collector.wants(guid->value_or(""))) continue;
    auto id = detail::read_int64(*messages, 0);
    if (!id) return std::unexpected(id.error());
    collector.found(**guid, *id);
  }
  messages = {};
  return collector.link(library, import_id);
}

}  // namespace corvane::sms_ingest
