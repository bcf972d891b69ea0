/*
 * Finds messages that are reactions to other messages, writes a reactions row for those whose
 * target turns up, and brings the has_reactions flags in line. A collector works in temporary
 * tables: begin() makes them, expect() and observe() note the guids that reactions aim at, wants()
 * with found() or found_marked() matches written messages against those guids, and link() joins
 * both sides and drops the tables. A guid must be noted before the message bearing it is tested,
 * or the match is missed. ingest_reactions() meets that order by reading rows already in the
 * library twice.
 */
#include "corvane/sms_ingest/reactions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "column_read.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/handles_chats.hpp"

namespace corvane::sms_ingest {
namespace {

using corvane::sqlite::Connection;

// The type is a view of a string literal, so it stays valid after the text it was looked up from
// is gone.
struct ReactionCode {
  std::int64_t code;
  std::string_view type;
};
// A code outside this table makes the message no reaction at all: it gets no row and its guid is
// not looked for. The removed types are stored as rows of their own; link() does not cancel the
// earlier reaction they refer to.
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

// Knows just the two spellings it is given: "bp:" and "BP:" match, a mixed "Bp:" does not.
bool starts_with_either(std::string_view text, std::string_view lower, std::string_view upper) {
  return text.starts_with(lower) || text.starts_with(upper);
}

}  // namespace

// The code arrives as text and must be a whole number once trimmed: "2000" and " +2000 " both give
// "love", while "2000x" stops early at the x and gives none. Text that is empty or too large for
// 64 bits fails in from_chars, and a negative number parses but matches no entry.
std::optional<std::string_view> reaction_type_for_code(std::string_view associated_type) {
  std::string_view digits = trim(associated_type);
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is removed by hand.
  // Without the second test "+-5" would then be read as -5.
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

// Keeps the first place of a repeated text, since the position in the list is its rank when link()
// picks a target. The comparison is exact, including upper and lower case.
void push_unique_candidate(std::vector<std::string>& list, std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.emplace_back(trimmed);
}

// The forms in which the target's own guid may be written inside an associated guid, in the order
// they are tried. "p:0/ABC" gives "p:0/ABC", then "0/ABC", then "ABC"; "bp:ABC" gives "bp:ABC" and
// "ABC". Blank input gives an empty list, and a guid ending in "/" adds nothing for its empty last
// part.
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

// Size of the filter in front of the target table: 4,194,304 bits, or 512 KiB. It must stay a
// power of two, because wanted_bit() masks with this number less one, and a multiple of 64,
// because the bits are kept in 64-bit words.
constexpr std::size_t kWantedBits = std::size_t{1} << 22;
// At most four candidates: the guid, without "p:", without "bp:", after the last "/".
constexpr int kCandidates = 4;

// Two guids can share a bit, so a set bit means "perhaps wanted" and a clear one means "not
// wanted".
std::size_t wanted_bit(std::string_view guid) { return std::hash<std::string_view>{}(guid) & (kWantedBits - 1); }

// What a message's associated guid and type make of it: a reaction of that type, aimed at the
// first of those candidate guids a message of the import has; nothing when it is no reaction.
struct Reaction {
  std::string_view type;
  std::vector<std::string> candidates;
};

// The one test for what counts as a reaction, shared by expect() and observe() so that both derive
// the same candidates from the same message. Either text missing or empty, an unknown code, or a
// guid of nothing but blanks gives no reaction.
std::optional<Reaction> reaction_of(std::optional<std::string_view> associated_guid,
                                    std::optional<std::string_view> associated_type) {
  if (!associated_guid || !associated_type || associated_guid->empty() || associated_type->empty()) {
    return std::nullopt;
  }
  const auto type = reaction_type_for_code(*associated_type);
  if (!type) return std::nullopt;
  std::vector<std::string> candidates = target_guid_candidates(*associated_guid);
  if (candidates.empty()) return std::nullopt;
  return Reaction{*type, std::move(candidates)};
}

// Resets the statement whether or not the run succeeded, so it can be bound again for the next
// message; the outcome is taken before the reset.
IngestResult<void> run(corvane::sqlite::Statement& statement) {
  auto done = from_sqlite(statement.run());
  statement.reset();
  return done;
}

}  // namespace

ReactionCollector::ReactionCollector(Connection& library) : library_(&library), wanted_bits_(kWantedBits / 64, 0) {}

// Tables left on this connection by a collection that never reached link() are dropped first, so
// no old guid or mark leaks into this one. The statements are prepared after the tables exist,
// since SQLite resolves table names when it prepares. A row in import_reaction_targets with a null
// message_id stands for a guid that is wanted but not found yet.
IngestResult<ReactionCollector> ReactionCollector::begin(Connection& library) {
  if (auto made = from_sqlite(library.exec(
          "DROP TABLE IF EXISTS temp.import_reactions; DROP TABLE IF EXISTS temp.import_reaction_targets;"
          "DROP TABLE IF EXISTS temp.import_reaction_marks;"
          "CREATE TEMP TABLE import_reactions (message_id INTEGER PRIMARY KEY, source_message_id INTEGER, "
          "actor_handle_id INTEGER, actor_from_me INTEGER, created_at_ms INTEGER, reaction_type TEXT, "
          "guid1 TEXT, guid2 TEXT, guid3 TEXT, guid4 TEXT);"
          "CREATE TEMP TABLE import_reaction_targets (guid TEXT PRIMARY KEY, message_id INTEGER) WITHOUT ROWID;"
          "CREATE TEMP TABLE import_reaction_marks (message_id INTEGER PRIMARY KEY, chat_id INTEGER);"));
      !made) {
    return std::unexpected(made.error());
  }
  ReactionCollector collector(library);
  const auto prepare = [&](corvane::sqlite::Statement& into, std::string_view sql) -> IngestResult<void> {
    auto prepared = from_sqlite(library.prepare(sql));
    if (!prepared) return std::unexpected(prepared.error());
    into = std::move(*prepared);
    return {};
  };
  for (auto [into, sql] : {
           std::pair{&collector.add_reaction_,
                     std::string_view("INSERT INTO temp.import_reactions VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")},
           std::pair{&collector.add_target_,
                     std::string_view("INSERT OR IGNORE INTO temp.import_reaction_targets (guid) VALUES (?1)")},
           std::pair{&collector.find_target_,
                     std::string_view("SELECT 1 FROM temp.import_reaction_targets WHERE guid = ?1")},
           std::pair{&collector.set_target_,
                     std::string_view("UPDATE temp.import_reaction_targets SET message_id = ?2 "
                                      "WHERE guid = ?1 AND (message_id IS NULL OR message_id < ?2)")},
           std::pair{&collector.add_mark_,
                     std::string_view("INSERT OR REPLACE INTO temp.import_reaction_marks VALUES (?1, ?2)")},
       }) {
    if (auto prepared = prepare(*into, sql); !prepared) return std::unexpected(prepared.error());
  }
  return collector;
}

// Noting the same guid again changes neither the filter nor the table, so a reaction may pass
// through both expect() and observe(). wanted_ does count repeats; wants() uses it merely to tell
// none from some.
IngestResult<void> ReactionCollector::want(const std::vector<std::string>& candidates) {
  for (const std::string& guid : candidates) {
    const std::size_t bit = wanted_bit(guid);
    // Bit 130, for example, is bit 2 of word 2.
    wanted_bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    add_target_.bind(1, guid);
    if (auto added = run(add_target_); !added) return added;
  }
  wanted_ += candidates.size();
  return {};
}

// Notes just the guids, not the reaction: at this point the message has no library id. The row
// that link() reads comes from observe() once the message is written.
IngestResult<void> ReactionCollector::expect(std::optional<std::string_view> associated_guid,
                                             std::optional<std::string_view> associated_type) {
  const auto reaction = reaction_of(associated_guid, associated_type);
  if (!reaction) return {};
  return want(reaction->candidates);
}

// Called with the message's library id, which is the key of import_reactions, so observing one
// message twice fails on the duplicate key.
IngestResult<void> ReactionCollector::observe(const WrittenMessage& message) {
  const auto reaction = reaction_of(message.associated_guid, message.associated_type);
  if (!reaction) return {};
  add_reaction_.bind(1, message.id)
      .bind(2, message.source_message_id)
      .bind(3, message.handle_id)
      .bind(4, message.from_me)
      .bind(5, message.timestamp_ms)
      .bind(6, reaction->type);
  // Slots beyond the candidates are bound to null explicitly, because the statement is reused and
  // a guid from an earlier reaction must not remain in them.
  for (int i = 0; i < kCandidates; ++i) {
    add_reaction_.bind(7 + i, i < static_cast<int>(reaction->candidates.size())
                                  ? std::optional<std::string_view>(reaction->candidates[static_cast<std::size_t>(i)])
                                  : std::nullopt);
  }
  if (auto added = run(add_reaction_); !added) return added;
  if (auto wanted = want(reaction->candidates); !wanted) return wanted;
  ++reactions_;
  return {};
}

// Most of the cost is avoided by the filter: a clear bit settles the answer without a query, and a
// set bit is confirmed in the table because of possible collisions. The guid is compared as it
// stands, untrimmed, and the answer covers only guids noted so far.
IngestResult<bool> ReactionCollector::wants(std::string_view guid) {
  if (guid.empty() || wanted_ == 0) return false;
  const std::size_t bit = wanted_bit(guid);
  if ((wanted_bits_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
  find_target_.bind(1, guid);
  auto row = from_sqlite(find_target_.step());
  // Reset before the error check, so the statement is ready for the next guid on either path.
  find_target_.reset();
  if (!row) return std::unexpected(row.error());
  return *row;
}

// The highest message id wins when several messages carry the guid, in whatever order they arrive:
// ids 10, 7 and 12 leave 10, 10 and then 12. A guid nobody wants matches no row and changes
// nothing.
IngestResult<void> ReactionCollector::found(std::string_view guid, std::int64_t id) {
  set_target_.bind(1, guid).bind(2, id);
  return run(set_target_);
}

// For a caller that sets has_reactions itself while writing the message. The mark lets link()
// clear the flag again if no reaction ends up on this message, and supplies the chat without
// another read of messages; a message without a chat is noted with a null.
IngestResult<void> ReactionCollector::found_marked(std::string_view guid, std::int64_t id,
                                                   std::optional<std::int64_t> chat_id) {
  if (auto noted = found(guid, id); !noted) return noted;
  add_mark_.bind(1, id).bind(2, chat_id);
  return run(add_mark_);
}

// Returns the number of reactions written and adds the chats of their targets to reacted_chats. It
// has to run after all messages have been offered to the collector, since a target found later
// could no longer be linked.
IngestResult<std::uint64_t> ReactionCollector::link(std::string_view import_id,
                                                  std::unordered_set<std::int64_t>& reacted_chats) {
  Connection& library = *library_;
  std::uint64_t written = 0;
  // The reactions written now have ids from this one on.
  std::int64_t first_written = std::numeric_limits<std::int64_t>::max();
  // With no reaction observed, first_written stays at the largest 64-bit value. The queries below
  // then find no targets, and every mark is taken back.
  if (reactions_ > 0) {
    // Oldest first; a reaction's own id breaks ties. The target is the first candidate found.
    auto linked = from_sqlite(library.prepare(
        "SELECT source_message_id, target, actor_handle_id, actor_from_me, reaction_type, created_at_ms "
        "FROM (SELECT r.*, COALESCE("
        "(SELECT t.message_id FROM temp.import_reaction_targets t WHERE t.guid = r.guid1), "
        "(SELECT t.message_id FROM temp.import_reaction_targets t WHERE t.guid = r.guid2), "
        "(SELECT t.message_id FROM temp.import_reaction_targets t WHERE t.guid = r.guid3), "
        "(SELECT t.message_id FROM temp.import_reaction_targets t WHERE t.guid = r.guid4)) AS target "
        "FROM temp.import_reactions r) "
        "WHERE target IS NOT NULL AND target <> message_id ORDER BY created_at_ms, message_id"));
    // For a reaction to "p:0/ABC" where only "ABC" was found, as message 41, the first two lookups
    // give null and the target is 41. If the first candidate found is the reaction itself, the row
    // is dropped; later candidates are not tried in its place.
    if (!linked) return std::unexpected(linked.error());
    auto insert = from_sqlite(library.prepare(
        "INSERT INTO reactions (import_id, source_message_id, message_id, actor_handle_id, actor_from_me, "
        "reaction_type, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    if (!insert) return std::unexpected(insert.error());
    std::optional<std::int64_t> first_reaction;
    for (;;) {
      auto row = from_sqlite(linked->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto source_id = detail::read_int64(*linked, 0);
      if (!source_id) return std::unexpected(source_id.error());
      auto target = detail::read_int64(*linked, 1);
      if (!target) return std::unexpected(target.error());
      auto actor = detail::read_optional_int64(*linked, 2);
      if (!actor) return std::unexpected(actor.error());
      auto from_me = detail::read_int64(*linked, 3);
      if (!from_me) return std::unexpected(from_me.error());
      auto type = detail::read_optional_text(*linked, 4);
      if (!type) return std::unexpected(type.error());
      auto created = detail::read_int64(*linked, 5);
      if (!created) return std::unexpected(created.error());
      insert->reset();
      insert->bind(1, import_id)
          .bind(2, *source_id)
          .bind(3, *target)
          .bind(4, *actor)
          .bind(5, *from_me)
          .bind(6, *type)
          .bind(7, *created);
      if (auto done = from_sqlite(insert->run()); !done) return std::unexpected(done.error());
      // Read right after the first insert, before any other insert on this connection can change
      // it.
      if (!first_reaction) first_reaction = library.last_insert_rowid();
      ++written;
    }
    linked = {};

    if (first_reaction) first_written = *first_reaction;
  }

  // The import marks every message with a wanted guid as it writes it (found_marked). The marks
  // that link nothing are taken back: a reaction aimed at itself, a repeated guid under a higher
  // id, a later candidate of a reaction whose earlier one was found. Targets not marked yet are
  // marked here, one row per statement: rewriting all messages of the import would cost a second
  // pass over them (and, where the update trigger fires, a second full indexing), and one
  // statement over many rows keeps the original of every page it changes until it ends. In id
  // order, each page of the table is read once for all the rows it holds.
  constexpr std::string_view kTargets = "(SELECT message_id FROM main.reactions WHERE id >= ?1 AND import_id = ?2)";
  // Runs `select_sql` for the reactions written now and hands on the first column of each row.
  const auto each = [&](const std::string& select_sql, const auto& on_value) -> IngestResult<void> {
    auto select = from_sqlite(library.prepare(select_sql));
    if (!select) return std::unexpected(select.error());
    // Each query handed in must therefore contain kTargets, which is where ?1 and ?2 appear.
    select->bind(1, first_written).bind(2, import_id);
    for (;;) {
      auto row = from_sqlite(select->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      auto value = detail::read_int64(*select, 0);
      if (!value) return std::unexpected(value.error());
      if (auto handed = on_value(*value); !handed) return handed;
    }
  };
  // The queries read the marks and the reactions but not messages, so updating messages while
  // stepping through them does not disturb the rows still to come.
  const auto mark_each = [&](const std::string& select_sql, int flag,
                             std::unordered_set<std::int64_t>& chats) -> IngestResult<void> {
    auto mark = from_sqlite(library.prepare(
        fmt::format("UPDATE messages SET has_reactions = {} WHERE id = ?1 RETURNING chat_id", flag)));
    if (!mark) return std::unexpected(mark.error());
    return each(select_sql, [&](std::int64_t id) { return mark_message(*mark, id, chats); });
  };
  std::unordered_set<std::int64_t> unmarked_chats;  // the chats of marks taken back are not gathered
  const std::string marks_not_linked = fmt::format(
      "SELECT message_id FROM temp.import_reaction_marks WHERE message_id NOT IN {} ORDER BY message_id", kTargets);
  // Null chats are left out here because each() reads its value as a plain integer.
  const std::string chats_of_marks_linked = fmt::format(
      "SELECT DISTINCT chat_id FROM temp.import_reaction_marks WHERE chat_id IS NOT NULL AND message_id IN {}",
      kTargets);
  // NOT IN would yield no rows if its list held a null; the list is the integer primary key of the
  // marks, which cannot be null.
  const std::string targets_not_marked = fmt::format(
      "SELECT DISTINCT message_id FROM {} WHERE message_id NOT IN "
      "(SELECT message_id FROM temp.import_reaction_marks) ORDER BY message_id",
      kTargets);
  const auto gather = [&](std::int64_t chat) -> IngestResult<void> {
    reacted_chats.insert(chat);
    return {};
  };
  // The three passes cover separate messages. With marks on 5 and 8 and reactions on 8 and 11,
  // message 5 is set back to 0, the chat of 8 is gathered without touching its row, and 11 is set
  // to 1 with its chat gathered.
  if (auto done = mark_each(marks_not_linked, 0, unmarked_chats); !done) return std::unexpected(done.error());
  if (auto done = each(chats_of_marks_linked, gather); !done) return std::unexpected(done.error());
  if (auto done = mark_each(targets_not_marked, 1, reacted_chats); !done) return std::unexpected(done.error());
  // The statements on the temporary tables are released before the tables are dropped. The
  // collector is spent afterwards: wants() answers false from the zero count without using its
  // empty statement, and a new collection needs another begin().
  add_reaction_ = {};
  add_target_ = {};
  add_mark_ = {};
  find_target_ = {};
  set_target_ = {};
  reactions_ = 0;
  wanted_ = 0;
  std::ranges::fill(wanted_bits_, 0);
  if (auto dropped = from_sqlite(
          library.exec("DROP TABLE temp.import_reactions; DROP TABLE temp.import_reaction_targets; "
                       "DROP TABLE temp.import_reaction_marks;"));
      !dropped) {
    return std::unexpected(dropped.error());
  }
  return written;
}

// Works from messages already in the library. lowest_message_id must not lie above the import's
// first message, or the rows below it are missed both as reactions and as targets. No marks are
// made on this path, so link() sets has_reactions on each target itself.
IngestResult<std::uint64_t> ingest_reactions(Connection& library, std::string_view import_id,
                                             std::int64_t lowest_message_id) {
  auto collector = ReactionCollector::begin(library);
  if (!collector) return std::unexpected(collector.error());
  // Both reads take the import's rows from the id range (the unary plus keeps import_id off the
  // indexes, which would visit the rows in index order, each through a lookup of its own).
  {
    // A null from_me is read as 0, not sent by the owner. Rows without an associated guid or type
    // are left out here, as reaction_of() would reject them anyway.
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
      if (auto observed = collector->observe({.id = *id,
                                              .source_message_id = *source_id,
                                              .associated_guid = *associated_guid,
                                              .associated_type = *associated_type,
                                              .handle_id = *handle,
                                              .from_me = *from_me != 0,
                                              .timestamp_ms = *created});
          !observed) {
        return std::unexpected(observed.error());
      }
    }
  }
  // A second read, started once all reactions are observed, because a target usually has a lower
  // id than its reaction and would be passed before its guid was noted. It is skipped when nothing
  // is wanted, but link() still runs and drops the temporary tables.
  if (collector->wants_any()) {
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
      // A missing guid is passed as empty text, which wants() answers with false, so the guid is
      // dereferenced below only when it has a value.
      auto wanted = collector->wants(guid->value_or(""));
      if (!wanted) return std::unexpected(wanted.error());
      if (!*wanted) continue;
      auto id = detail::read_int64(*messages, 0);
      if (!id) return std::unexpected(id.error());
      if (auto noted = collector->found(**guid, *id); !noted) return std::unexpected(noted.error());
    }
  }
  // The caller gets just the count; the chats gathered by link() are discarded here.
  std::unordered_set<std::int64_t> reacted_chats;
  return collector->link(import_id, reacted_chats);
}

}  // namespace corvane::sms_ingest
