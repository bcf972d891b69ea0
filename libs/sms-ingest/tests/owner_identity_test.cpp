/*
 * Builds small message databases and checks which phone number and Apple ID are inferred as the
 * owner's. Groups of rows go through messages_db into a file that the inference then reads, so a
 * test states only how often an identifier occurs and how many of those rows were sent. The phone
 * vote is checked alone first, then together with the metadata number and the Apple ID vote. The
 * last test needs no database and parses account texts directly.
 */
#include "corvane/sms_ingest/owner_identity.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

// `count` messages with that destination caller id and account, `from_me` of them sent.
struct Group {
  // An empty destination or account is stored as NULL, so a group can vote through one column
  // alone.
  std::string destination;
  std::string account;
  int count;
  // Has no effect when the table is built without is_from_me.
  int from_me;
};

// Without with_from_me the is_from_me column is absent altogether, not merely zero. The chat table
// is created even when no logins are given, and every message has date 0, so dates cannot favour
// any group.
corvane::sqlite::Connection messages_db(const std::filesystem::path& path, const std::vector<Group>& groups,
                                        bool with_from_me = true, const std::vector<std::string>& chat_logins = {}) {
  std::string sql = fmt::format(
      "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER, "
      "destination_caller_id TEXT, account TEXT{});",
      with_from_me ? ", is_from_me INTEGER" : "");
  sql += "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, account_login TEXT);";
  for (const auto& g : groups) {
    for (int i = 0; i < g.count; ++i) {
      const auto text = [](const std::string& s) {
        return s.empty() ? std::string("NULL") : corvane::sqlite::quote_literal(s);
      };
      // The first from_me rows of a group are the sent ones: with count 50 and from_me 10, rows 0
      // to 9 get 1 and the other 40 get 0.
      sql += fmt::format("INSERT INTO message (date, destination_caller_id, account{}) VALUES (0, {}, {}{});",
                         with_from_me ? ", is_from_me" : "", text(g.destination), text(g.account),
                         with_from_me ? fmt::format(", {}", i < g.from_me ? 1 : 0) : "");
    }
  }
  for (const auto& login : chat_logins) {
    sql += fmt::format("INSERT INTO chat (account_login) VALUES ({});", corvane::sqlite::quote_literal(login));
  }
  return testing::make_database(path, sql);
}

TEST(OwnerIdentity, PhoneVoteNeedsAClearWinner) {
  struct Case {
    const char* name;
    std::vector<Group> groups;
    bool with_from_me;
    std::optional<std::string> expected;
  };
  // The 50/10 cases (rows/sent) sit on both sides of a limit: 50 is five times 10 and wins, but is
  // short of five times 11 and gives no number. One sent row for the rival, or only 2 for the
  // leader, also leaves the vote open. A lone number needs no sent rows, while without the from-me
  // column even 50 against 1 stays undecided.
  const Case cases[] = {
      {"one number, never sent from", {{"+15550100123", "", 4, 0}}, true, "+15550100123"},
      {"50/10 against 10/0", {{"+15550100123", "", 50, 10}, {"+15550100999", "", 10, 0}}, true, "+15550100123"},
      {"50/10 against 11/0", {{"+15550100123", "", 50, 10}, {"+15550100999", "", 11, 0}}, true, std::nullopt},
      {"50/10 against 10/1", {{"+15550100123", "", 50, 10}, {"+15550100999", "", 10, 1}}, true, std::nullopt},
      {"50/2 against 10/0", {{"+15550100123", "", 50, 2}, {"+15550100999", "", 10, 0}}, true, std::nullopt},
      {"two spellings are one number, the longer shown",
       {{"+1 555 010 0123", "", 3, 0}, {"", "p:+15550100123", 2, 0}},
       true,
       "+1 555 010 0123"},
      {"short codes never count", {{"12345", "", 30, 30}, {"+15550100123", "", 1, 0}}, true, "+15550100123"},
      {"account with another prefix", {{"", "tel:+15550100123", 2, 2}}, true, "+15550100123"},
      {"Apple IDs are no phones", {{"", "e:someone@example.com", 5, 5}}, true, std::nullopt},
      {"no from-me column, one number", {{"+15550100123", "", 5, 0}}, false, "+15550100123"},
      {"no from-me column, two numbers",
       {{"+15550100123", "", 50, 0}, {"+15550100999", "", 1, 0}},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, because the CREATE TABLE statements would fail on a database
    // left by the case before.
    auto dir = testing::make_temp_dir();
    auto db = messages_db(dir / "sms.db", c.groups, c.with_from_me);
    auto phone = infer_owner_phone_number_from_messages(db);
    // An undecided vote is a success holding nullopt, so a query error must be told apart before
    // the value is compared.
    ASSERT_TRUE(phone.has_value()) << phone.error().display();
    EXPECT_EQ(*phone, c.expected);
  }
}

TEST(OwnerIdentity, MetadataPhoneBeatsTheVoteAndAppleIdIsVoted) {
  auto dir = testing::make_temp_dir();
  // Sent from twice (from-me first): beats the address seen in 100 incoming messages and 5 chats.
  auto db =
      messages_db(dir / "sms.db",
                  {{"+15550100999", "E:Owner@Example.COM", 3, 3}, {"+15550100999", "other@example.com", 100, 0}}, true,
                  {"other@example.com", "other@example.com", "e:Other@Example.com", "Other@example.com",
                   "other@example.com", "p:+15550100999"});
  // The metadata number wins over the one in all 103 messages. Its outer spaces are trimmed and
  // its inner ones kept.
  auto metadata = resolve_owner_identity("  +1 555 010 0123  ", db);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().display();
  EXPECT_EQ(metadata->phone_number, "+1 555 010 0123");
  EXPECT_EQ(metadata->apple_id, "owner@example.com");

  // A metadata number of spaces alone counts as none, so the vote decides.
  auto blank = resolve_owner_identity("   ", db);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->phone_number, "+15550100999");

  // Both tables exist but lack the columns that vote: the result is an empty identity, not an
  // error.
  auto bare = testing::make_database(dir / "bare.db",
                                     "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER);"
                                     "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY);");
  auto nothing = resolve_owner_identity(std::nullopt, bare);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->phone_number, std::nullopt);
  EXPECT_EQ(nothing->apple_id, std::nullopt);
}

// The account column votes for both the phone number and the Apple ID: each vote sees every
// account row, whichever vote reads them first.
TEST(OwnerIdentity, AccountsVoteForBothPhoneAndAppleId) {
  auto dir = testing::make_temp_dir();
  // The phone number's rows are split around the Apple ID's, giving 4 rows for each, and no
  // destination is set, so both answers can come only from the account column.
  auto db = messages_db(
      dir / "sms.db", {{"", "p:+15550100123", 3, 3}, {"", "E:Owner@Example.com", 4, 4}, {"", "p:+15550100123", 1, 0}});
  auto inferred = resolve_owner_identity(std::nullopt, db);
  ASSERT_TRUE(inferred.has_value()) << inferred.error().display();
  EXPECT_EQ(inferred->phone_number, "+15550100123");
  EXPECT_EQ(inferred->apple_id, "owner@example.com");

  // A metadata number replaces the phone vote only; the Apple ID still comes from the accounts.
  auto metadata = resolve_owner_identity("+1 555 010 0999", db);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().display();
  EXPECT_EQ(metadata->phone_number, "+1 555 010 0999");
  EXPECT_EQ(metadata->apple_id, "owner@example.com");
}

TEST(OwnerIdentity, AccountTextsDenotePhonesOrAppleIds) {
  struct Case {
    const char* text;
    // Compared with the variant's index, so it depends on the order of the alternatives in
    // OwnerAccountIdentifier.
    int kind;  // 0 nothing, 1 phone, 2 Apple ID
    std::string value;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"   ", 0, ""},
      {"Owner@Example.COM", 2, "owner@example.com"},
      {" +15550100123 ", 1, "+15550100123"},
      {"e:Owner@Example.COM", 2, "owner@example.com"},
      {"E : Owner@Example.COM", 2, "owner@example.com"},
      {"e:nope", 0, ""},
      {"P: +1555 ", 1, "+1555"},
      {"p:", 0, ""},
      {"p:a@b.c", 1, "a@b.c"},
      {"tel:+15550100123", 1, "+15550100123"},
      {"mailto:A@B.com", 2, "a@b.com"},
      {"x:", 0, ""},
      {"\xc3\x89LODIE@Example.fr", 2, "\xc3\x89lodie@example.fr"},  // ASCII letters only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const OwnerAccountIdentifier parsed = parse_owner_account_identifier(c.text);
    // Must stop the test on a mismatch, since get_if gives null for the other alternatives and the
    // value would then go unchecked.
    ASSERT_EQ(static_cast<int>(parsed.index()), c.kind);
    if (const auto* phone = std::get_if<OwnerPhone>(&parsed)) {
      EXPECT_EQ(phone->text, c.value);
    }
    if (const auto* id = std::get_if<OwnerAppleId>(&parsed)) {
      EXPECT_EQ(id->text, c.value);
    }
  }
}

}  // namespace
}  // namespace corvane::sms_ingest
