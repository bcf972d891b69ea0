/*
 * Works out the backup owner's phone number and Apple ID by counting votes in the message and chat
 * tables. Account texts are grouped once, parsed into a phone number or an Apple ID, and merged
 * into a vote map under a normalised key; other columns add votes of their own. The candidates are
 * then sorted and the first one is taken, though a phone number with rivals must also win clearly.
 * A phone number from the backup's metadata takes precedence over the vote. Finding no owner is an
 * empty result, while a failed query is an error.
 */
#include "corvane/sms_ingest/owner_identity.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "column_read.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/schema_probe.hpp"

namespace corvane::sms_ingest {
namespace {

using corvane::sqlite::Connection;

// More than five digits: short codes (five digits or fewer) never stand for the owner.
constexpr std::size_t kMinPhoneDigits = 6;

// The builtin returns true on overflow, and the sum then stays at the maximum. A wrapped count
// would turn the strongest candidate into the weakest.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Drops everything but 0 to 9, so "+1 555 0100" becomes "15550100". A text without digits gives an
// empty string.
std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Adds the counts to the candidate under this key, creating it at zero if it is new. The longest
// display seen is kept: "+1 555 0100" (11 characters) replaces "15550100" (8), and on equal length
// the earlier one stays.
void merge_candidate(OwnerVoteMap& votes, const std::string& key, std::string_view display, std::uint64_t message_count,
                     std::uint64_t from_me_count) {
  auto [entry, added] = votes.try_emplace(key, OwnerVoteCandidate{std::string(display), 0, 0});
  OwnerVoteCandidate& candidate = entry->second;
  candidate.message_count = saturating_add(candidate.message_count, message_count);
  candidate.from_me_count = saturating_add(candidate.from_me_count, from_me_count);
  if (!added && display.size() > candidate.display.size()) candidate.display = std::string(display);
}

// Gives an SQL fragment, not a value; it needs the message table under the alias m. Without the
// column the fragment is 0, so no message counts as sent by the owner, and a phone number with
// rivals can then never win.
IngestResult<std::string> from_me_expression(Connection& sms_db) {
  auto has = table_has_column(sms_db, "message", "is_from_me");
  if (!has) return std::unexpected(has.error());
  return std::string(*has ? "COALESCE(m.is_from_me, 0)" : "0");
}

// Runs a statement whose rows are (text[, from-me flag]) and hands on each distinct text with the
// number of its rows and of those flagged, in the byte order of the texts, as GROUP BY would. The
// grouping is done here: grouping in the statement sorts every message of the backup in memory
// first, which held more than the rest of the import (over 150 MB for two million messages), while
// the distinct texts are a handful of accounts.
template <class OnRow>
IngestResult<void> for_each_group(Connection& sms_db, const std::string& sql, bool has_from_me, OnRow on_row) {
  auto stmt = from_sqlite(sms_db.prepare(sql));
  if (!stmt) return std::unexpected(stmt.error());
  struct Counts {
    std::uint64_t rows = 0;
    std::uint64_t from_me = 0;
  };
  std::map<std::string, Counts, std::less<>> groups;  // by the texts' bytes, as read
  for (;;) {
    auto row = from_sqlite(stmt->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The bytes belong to the statement and last only until the next step, so a new group copies
    // them into its key. The blob pointer is null for an empty value, hence the fallback to "".
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt->handle(), 0));
    const int size = sqlite3_column_bytes(stmt->handle(), 0);
    const std::string_view bytes(data != nullptr ? data : "", static_cast<std::size_t>(size > 0 ? size : 0));
    // The transparent comparator lets the view be looked up directly; a string is built only for a
    // text not met before.
    auto group = groups.find(bytes);
    if (group == groups.end()) group = groups.emplace(std::string(bytes), Counts{}).first;
    group->second.rows = saturating_add(group->second.rows, 1);
    if (has_from_me) {
      auto flagged = detail::read_count(*stmt, 1);
      if (!flagged) return std::unexpected(flagged.error());
      // The flag column is 0 or 1, so its sum is the number of flagged rows.
      group->second.from_me = saturating_add(group->second.from_me, *flagged);
    }
  }
  // The rows are all read, so the statement is let go before the callbacks run.
  stmt = {};
  for (const auto& [bytes, counts] : groups) {
    // Stored texts are made valid UTF-8 (read_optional_source_text); so are these.
    on_row(corvane::is_valid_utf8(bytes) ? bytes : corvane::to_valid_utf8(bytes), counts.rows, counts.from_me);
  }
  return {};
}

// NULLIF leaves out accounts that are null or blank after trimming. The from_me text is pasted in
// as SQL, so it must be the fragment from from_me_expression and never data.
std::string accounts_statement(const std::string& from_me) {
  return fmt::format(
      "SELECT TRIM(m.account) AS account_value, CASE WHEN {} = 1 THEN 1 ELSE 0 END AS from_me "
      "FROM message m WHERE NULLIF(TRIM(m.account), '') IS NOT NULL",
      from_me);
}

// One row of accounts_statement. The phone number and the Apple ID are both voted on from these
// rows; reading them once spares the second of two passes over every message of the backup.
struct AccountGroup {
  std::string text;
  std::uint64_t message_count = 0;
  std::uint64_t from_me_count = 0;
};
using AccountGroups = std::vector<AccountGroup>;

// The groups of accounts_statement in its order; none when the backup's messages have no account.
IngestResult<AccountGroups> read_account_groups(Connection& sms_db, const std::string& from_me) {
  AccountGroups groups;
  auto has_account = table_has_column(sms_db, "message", "account");
  if (!has_account) return std::unexpected(has_account.error());
  if (!*has_account) return groups;
  auto done = for_each_group(sms_db, accounts_statement(from_me), true,
                             [&](std::string_view text, std::uint64_t count, std::uint64_t from_me_count) {
                               groups.push_back(AccountGroup{std::string(text), count, from_me_count});
                             });
  if (!done) return std::unexpected(done.error());
  return groups;
}

// Copies the candidates in key order, so the sorts that follow start from the same order on every
// run.
std::vector<OwnerVoteCandidate> candidates_of(const OwnerVoteMap& votes) {
  std::vector<OwnerVoteCandidate> out;
  out.reserve(votes.size());
  for (const auto& [key, candidate] : votes) out.push_back(candidate);
  return out;
}

// Votes with the message accounts and then with the chat logins. Each chat row counts as one
// message with none sent, so a login can add to message_count or bring in a new candidate, but it
// cannot raise from_me_count.
IngestResult<std::optional<std::string>> vote_owner_apple_id(Connection& sms_db, const AccountGroups& accounts) {
  OwnerVoteMap votes;
  for (const AccountGroup& group : accounts) {
    const OwnerAccountIdentifier parsed = parse_owner_account_identifier(group.text);
    if (const auto* id = std::get_if<OwnerAppleId>(&parsed)) {
      merge_owner_apple_id_candidate(votes, ascii_lowercase(id->text), id->text, group.message_count,
                                     group.from_me_count);
    }
  }
  auto has_login = table_has_column(sms_db, "chat", "account_login");
  if (!has_login) return std::unexpected(has_login.error());
  if (*has_login) {
    auto done = for_each_group(sms_db,
                               "SELECT TRIM(c.account_login) AS account_login FROM chat c "
                               "WHERE NULLIF(TRIM(c.account_login), '') IS NOT NULL",
                               false, [&](std::string_view text, std::uint64_t count, std::uint64_t) {
                                 const OwnerAccountIdentifier parsed = parse_owner_account_identifier(text);
                                 if (const auto* id = std::get_if<OwnerAppleId>(&parsed)) {
                                   merge_owner_apple_id_candidate(votes, ascii_lowercase(id->text), id->text, count, 0);
                                 }
                               });
    if (!done) return std::unexpected(done.error());
  }

  auto candidates = candidates_of(votes);
  if (candidates.empty()) return std::nullopt;
  // Sent from the account counts before anything else: the owner writes from their own Apple ID.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    // An ID with 2 sent out of 10 messages comes before one with 0 sent out of 500. The display
    // text settles full ties.
    if (a.from_me_count != b.from_me_count) return a.from_me_count > b.from_me_count;
    if (a.message_count != b.message_count) return a.message_count > b.message_count;
    return a.display < b.display;
  });
  return candidates.front().display;
}

}  // namespace

// The only test is for an '@' in the trimmed text. The result is in lower case, so spellings that
// differ only in ASCII case become one ID.
std::optional<std::string> sanitize_owner_apple_id(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty() || trimmed.find('@') == std::string_view::npos) return std::nullopt;
  return ascii_lowercase(trimmed);
}

// Sorts an account text into Apple ID, phone number or neither (monostate). "E:Me@Host" gives the
// Apple ID "me@host", "p:+1 555 0100" gives the phone "+1 555 0100", and "e:" gives neither. Phone
// texts are not checked for digits here; vote_phone does that.
OwnerAccountIdentifier parse_owner_account_identifier(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::monostate{};
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) {
    if (auto id = sanitize_owner_apple_id(trimmed)) return OwnerAppleId{std::move(*id)};
    return OwnerPhone{std::string(trimmed)};
  }
  const std::string prefix = ascii_lowercase(trim(trimmed.substr(0, colon)));
  // The split is at the first colon, so any later colon stays in the rest.
  const std::string_view rest = trim(trimmed.substr(colon + 1));
  // After this prefix a text without '@' is dropped, not retried as a phone number.
  if (prefix == "e") {
    if (auto id = sanitize_owner_apple_id(rest)) return OwnerAppleId{std::move(*id)};
    return std::monostate{};
  }
  if (prefix == "p") {
    if (!rest.empty()) return OwnerPhone{std::string(rest)};
    return std::monostate{};
  }
  // With any other prefix, even an empty one, the rest decides by its own form: an '@' makes it an
  // Apple ID, and other text counts as a phone number.
  if (auto id = sanitize_owner_apple_id(rest)) return OwnerAppleId{std::move(*id)};
  if (!rest.empty()) return OwnerPhone{std::string(rest)};
  return std::monostate{};
}

// The key decides which spellings are one number and is used as given, so callers must reduce it
// to digits first, as vote_phone does.
void merge_owner_phone_candidate(OwnerVoteMap& votes, const std::string& key, std::string_view display,
                                 std::uint64_t message_count, std::uint64_t from_me_count) {
  merge_candidate(votes, key, display, message_count, from_me_count);
}

// Here the key must already be in lower case; otherwise one ID would split its votes over several
// candidates.
void merge_owner_apple_id_candidate(OwnerVoteMap& votes, const std::string& key, std::string_view display,
                                    std::uint64_t message_count, std::uint64_t from_me_count) {
  merge_candidate(votes, key, display, message_count, from_me_count);
}

namespace {

// Votes with destination_caller_id and then with the phone numbers among the accounts. A message
// that names the number in both columns counts twice, so message_count is a number of votes rather
// than of distinct messages.
IngestResult<std::optional<std::string>> infer_owner_phone_number(Connection& sms_db, const std::string& from_me,
                                                                  const AccountGroups& accounts) {
  OwnerVoteMap votes;
  const auto vote_phone = [&](std::string_view phone, std::uint64_t count, std::uint64_t from_me_count) {
    const std::string_view display = trim(phone);
    if (display.empty()) return;
    // "+1 555 0100" and "1-555-0100" share the key "15550100". A spelling without the leading 1
    // has another key and stands as a separate candidate.
    const std::string key = ascii_digits(display);
    if (key.size() < kMinPhoneDigits) return;
    merge_owner_phone_candidate(votes, key, display, count, from_me_count);
  };

  auto has_destination = table_has_column(sms_db, "message", "destination_caller_id");
  if (!has_destination) return std::unexpected(has_destination.error());
  if (*has_destination) {
    auto done = for_each_group(sms_db,
                               fmt::format("SELECT TRIM(m.destination_caller_id) AS destination_caller_id, "
                                           "CASE WHEN {} = 1 THEN 1 ELSE 0 END AS from_me "
                                           "FROM message m WHERE NULLIF(TRIM(m.destination_caller_id), '') IS NOT NULL",
                                           from_me),
                               true, vote_phone);
    if (!done) return std::unexpected(done.error());
  }
  for (const AccountGroup& group : accounts) {
    const OwnerAccountIdentifier parsed = parse_owner_account_identifier(group.text);
    if (const auto* phone = std::get_if<OwnerPhone>(&parsed)) {
      vote_phone(phone->text, group.message_count, group.from_me_count);
    }
  }

  auto candidates = candidates_of(votes);
  // The total count goes first here, unlike for the Apple ID, because the test below compares the
  // totals of the first two.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.message_count != b.message_count) return a.message_count > b.message_count;
    if (a.from_me_count != b.from_me_count) return a.from_me_count > b.from_me_count;
    return a.display < b.display;
  });
  if (candidates.empty()) return std::nullopt;
  // A lone candidate needs no sent messages and no minimum count.
  if (candidates.size() == 1) return candidates.front().display;
  // With several numbers, only a clear winner counts: one the owner sends from, that the runner-up
  // never sent from, and that carries at least five times the runner-up's messages.
  const auto& first = candidates[0];
  const auto& second = candidates[1];
  std::uint64_t five_times_second;
  const bool overflow = __builtin_mul_overflow(second.message_count, std::uint64_t{5}, &five_times_second);
  // With 40 messages for the runner-up the first needs 200; 199 is not enough. If five times the
  // runner-up does not fit in 64 bits, only a count at the maximum passes.
  const bool dominant = overflow ? first.message_count == std::numeric_limits<std::uint64_t>::max()
                                 : first.message_count >= five_times_second;
  // All three conditions must hold, or no number is returned: an unknown owner is preferred to a
  // doubtful one.
  if (first.from_me_count >= 3 && second.from_me_count == 0 && dominant) return first.display;
  return std::nullopt;
}

}  // namespace

// Answers from the messages alone, without the metadata, and reads the account groups itself.
IngestResult<std::optional<std::string>> infer_owner_phone_number_from_messages(Connection& sms_db) {
  auto from_me = from_me_expression(sms_db);
  if (!from_me) return std::unexpected(from_me.error());
  auto accounts = read_account_groups(sms_db, *from_me);
  if (!accounts) return std::unexpected(accounts.error());
  return infer_owner_phone_number(sms_db, *from_me, *accounts);
}

// The account groups are read even when the metadata gives the phone number, since the Apple ID
// vote needs them too.
IngestResult<OwnerIdentity> resolve_owner_identity(const std::optional<std::string>& metadata_phone_number,
                                                   Connection& sms_db) {
  OwnerIdentity identity;
  auto from_me = from_me_expression(sms_db);
  if (!from_me) return std::unexpected(from_me.error());
  auto accounts = read_account_groups(sms_db, *from_me);
  if (!accounts) return std::unexpected(accounts.error());
  const std::string_view metadata_phone = metadata_phone_number ? trim(*metadata_phone_number) : std::string_view();
  // A metadata number is taken as it stands, trimmed but without the digit minimum. A missing or
  // blank one leads to the vote.
  if (!metadata_phone.empty()) {
    identity.phone_number = std::string(metadata_phone);
  } else {
    auto inferred = infer_owner_phone_number(sms_db, *from_me, *accounts);
    if (!inferred) return std::unexpected(inferred.error());
    // May be empty when there is no clear winner; the Apple ID is still voted on.
    identity.phone_number = std::move(*inferred);
  }
  auto apple_id = vote_owner_apple_id(sms_db, *accounts);
  if (!apple_id) return std::unexpected(apple_id.error());
  identity.apple_id = std::move(*apple_id);
  return identity;
}

}  // namespace corvane::sms_ingest
