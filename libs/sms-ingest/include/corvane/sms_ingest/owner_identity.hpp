// The owner of a backup: the phone number and Apple ID that the import records, taken from the
// backup's metadata or voted on over the Messages database. Only reads sms.db.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"

namespace corvane::sms_ingest {

struct OwnerIdentity {
  std::optional<std::string> phone_number;  // as found, not normalized
  std::optional<std::string> apple_id;      // lowercase
};

// One candidate of a vote. For the Apple-ID vote the message count also takes chat counts.
struct OwnerVoteCandidate {
  std::string display;
  std::uint64_t message_count = 0;
  std::uint64_t from_me_count = 0;
};
using OwnerPhoneCandidate = OwnerVoteCandidate;
using OwnerAppleIdCandidate = OwnerVoteCandidate;

// Key: the phone's ASCII digits, or the Apple ID in ASCII lowercase.
using OwnerVoteMap = std::map<std::string, OwnerVoteCandidate>;

// What an account text denotes.
struct OwnerPhone {
  std::string text;
};
struct OwnerAppleId {
  std::string text;
};
using OwnerAccountIdentifier = std::variant<std::monostate, OwnerPhone, OwnerAppleId>;

// The metadata phone (trimmed) when it is not blank, else the phone vote; the Apple ID by vote.
IngestResult<OwnerIdentity> resolve_owner_identity(const std::optional<std::string>& metadata_phone_number,
                                                   corvane::sqlite::Connection& sms_db);

// The phone vote over destination caller ids and message accounts. Reads only, reports nothing,
// works on any generation of sms.db; also used on its own to fill in an older import's number.
IngestResult<std::optional<std::string>> infer_owner_phone_number_from_messages(corvane::sqlite::Connection& sms_db);

OwnerAccountIdentifier parse_owner_account_identifier(std::string_view text);

// Trimmed, with ASCII letters lowercased, when it holds an "@"; else absent.
std::optional<std::string> sanitize_owner_apple_id(std::optional<std::string_view> text);

// Adds the counts (saturating) to the key's candidate, creating it when new; a longer display text
// replaces the kept one, on equal length the earlier one stays.
void merge_owner_phone_candidate(OwnerVoteMap& votes, const std::string& key, std::string_view display,
                                 std::uint64_t message_count, std::uint64_t from_me_count);
void merge_owner_apple_id_candidate(OwnerVoteMap& votes, const std::string& key, std::string_view display,
                                    std::uint64_t message_count, std::uint64_t from_me_count);

}  // namespace corvane::sms_ingest
