/*
 * Checks how the names, phone numbers and Apple IDs of the owner, senders and receivers are chosen
 * for an export, and how message text is stripped of placeholder characters. The tests are mostly
 * tables: an Owner row is split by scope_of and request_of into the two inputs the functions under
 * test take, while outgoing, incoming and participant build the records. These helpers leave the
 * remaining fields at their defaults, so the outcome of a row rests on what the row names. The
 * tests share only constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/export_model/identity.hpp"

namespace corvane::exports {
namespace {

using store::ExportChatScopeSummary;
using store::ExportMessageRecord;
using store::ExportParticipantRecord;

using Text = std::optional<std::string>;

// Both numbers have the same length and country code and differ in one digit, so only a full
// comparison tells the owner from the friend.
constexpr const char* kOwnerPhone = "+48600100200";
constexpr const char* kFriendPhone = "+48600100300";

// One flat row for data that reaches the functions from two sources. The defaults describe an
// owner about whom nothing is known. Designated initializers must follow the declaration order, so
// moving a field here stops the tables below from compiling.
struct Owner {
  Text phone = std::nullopt;          // stored on the import
  Text request_phone = std::nullopt;  // given in the request
  Text display_name = std::nullopt;   // stored on the import
  Text apple_id = std::nullopt;
  Text device_name = std::nullopt;
  // Not optional, unlike the other texts: an absent label is the empty string.
  std::string owner_label = {};
  bool contact_names = false;
  std::string language = "en";
};

// Carries only the stored half. request_phone stays out, so the rows on phone precedence really
// test two separate sources.
ExportChatScopeSummary scope_of(const Owner& owner) {
  ExportChatScopeSummary scope;
  scope.owner_phone_number = owner.phone;
  scope.owner_display_name = owner.display_name;
  scope.owner_apple_id = owner.apple_id;
  scope.device_name = owner.device_name;
  return scope;
}

// The label travels here while the stored name travels in the scope; include_contact_names decides
// between them, so a naming test needs both inputs.
StartHtmlExportRequest request_of(const Owner& owner) {
  StartHtmlExportRequest request;
  request.owner_label = owner.owner_label;
  request.owner_phone_number = owner.request_phone;
  request.include_contact_names = owner.contact_names;
  request.app_language = owner.language;
  return request;
}

// Sets no sender fields, so whatever identity comes out must stem from the owner's data.
ExportMessageRecord outgoing() {
  ExportMessageRecord message;
  message.from_me = true;
  return message;
}

// Leaves from_me at the record's default, which the tests need to be false. The contact name comes
// before the normalized value here, whereas participant() takes them the other way round.
ExportMessageRecord incoming(Text value, Text display_name = std::nullopt, Text normalized = std::nullopt) {
  ExportMessageRecord message;
  message.sender_value = std::move(value);
  message.sender_display_name = std::move(display_name);
  message.sender_normalized_value = std::move(normalized);
  return message;
}

// Identifiers are tried in the order phone, Apple ID, device name, fixed text. A name is shown
// only together with a phone, as "Ruri (+1 555 0100)"; the second part of the result then repeats
// the bare phone, and otherwise it is empty.
TEST(MessageSenderIdentity, OutgoingMessagesNameTheOwner) {
  struct Case {
    std::string what;
    Owner owner;
    SenderIdentity expected;
  };
  // In the placeholder row "  DEVICE OWNER  " is trimmed and compared without case, so it counts
  // as no name and the phone stands alone. In the request row the stored "  " counts as absent, so
  // " +1 555 0100 " is used with its outer spaces cut and its inner ones kept.
  const std::vector<Case> cases = {
      {"stored phone and owner label",
       {.phone = kOwnerPhone, .owner_label = "Ruri Dezid"},
       {"Ruri Dezid (+48600100200)", kOwnerPhone}},
      {"owner label is the placeholder in any case",
       {.phone = kOwnerPhone, .owner_label = "  DEVICE OWNER  "},
       {kOwnerPhone, std::nullopt}},
      {"phone only from the request, trimmed",
       {.phone = "  ", .request_phone = " +1 555 0100 ", .owner_label = "Ruri"},
       {"Ruri (+1 555 0100)", "+1 555 0100"}},
      {"stored phone wins over the request's",
       {.phone = kOwnerPhone, .request_phone = "+1 555 0100"},
       {kOwnerPhone, std::nullopt}},
      {"stored owner name with contact names on",
       {.phone = kOwnerPhone, .display_name = " Ruri Dezid ", .owner_label = "Device owner", .contact_names = true},
       {"Ruri Dezid (+48600100200)", kOwnerPhone}},
      {"no phone: the Apple ID, never the name alone",
       {.display_name = "Ruri Dezid", .apple_id = " Ruri@iCloud.com ", .owner_label = "Ruri", .contact_names = true},
       {"Ruri@iCloud.com", std::nullopt}},
      {"no phone, no Apple ID: the device name",
       {.apple_id = " ", .device_name = "Ruri's iPhone", .owner_label = "Ruri"},
       {"Ruri's iPhone", std::nullopt}},
      {"nothing known",
       {.device_name = "  ", .owner_label = "Ruri"},
       {"Device owner (identifier unavailable)", std::nullopt}},
      {"nothing known, Polish report keeps the English text",
       {.language = "pl"},
       {"Device owner (identifier unavailable)", std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_sender_identity(outgoing(), scope_of(c.owner), request_of(c.owner)), c.expected) << c.what;
  }
}

// The contact name leads only when contact names are on, and the handle moves to the second part.
// With neither to show, the text follows the report language, unlike the owner's fallback, which
// stays English.
TEST(MessageSenderIdentity, IncomingMessagesNameTheHandle) {
  struct Case {
    std::string what;
    ExportMessageRecord message;
    bool contact_names;
    std::string language;
    SenderIdentity expected;
  };
  const std::vector<Case> cases = {
      {"contact name and value, names on", incoming(kFriendPhone, "Aoife"), true, "en", {"Aoife", kFriendPhone}},
      {"contact name and value, names off", incoming(kFriendPhone, "Aoife"), false, "en", {kFriendPhone, std::nullopt}},
      {"contact name equal to the value", incoming(" a@b.org", "a@b.org "), true, "en", {"a@b.org", std::nullopt}},
      {"contact name differing only in case", incoming("a@b.org", "A@b.org"), true, "en", {"A@b.org", "a@b.org"}},
      {"normalized value when the value is blank", incoming(" ", std::nullopt, "a@b.org"), false, "en",
       {"a@b.org", std::nullopt}},
      {"no handle, German report", incoming(std::nullopt), false, "de", {"Unbekannter Absender", std::nullopt}},
      {"no handle, blank texts", incoming(" ", " ", "\t"), true, "en", {"Unknown sender", std::nullopt}},
      {"no handle but a contact name, names on", incoming(std::nullopt, "Aoife"), true, "de", {"Aoife", std::nullopt}},
      {"no handle but a contact name, names off", incoming(std::nullopt, "Aoife"), false, "de",
       {"Unbekannter Absender", std::nullopt}},
  };
  for (const Case& c : cases) {
    // The owner's data must not leak into incoming messages.
    const Owner owner{.phone = kOwnerPhone, .display_name = "Ruri", .owner_label = "Ruri",
                      .contact_names = c.contact_names, .language = c.language};
    // The row's language and contact-name setting reach the function through this owner, since
    // request_of reads them from there.
    EXPECT_EQ(message_sender_identity(c.message, scope_of(owner), request_of(owner)), c.expected) << c.what;
  }
}

// A stored name that is not blank wins when contact names are on; otherwise the trimmed label is
// used, unless it is the placeholder.
TEST(OwnerDisplayName, TakesTheStoredNameOnlyWithContactNames) {
  struct Case {
    Owner owner;
    Text expected;
  };
  // The placeholder must match as a whole: "device OWNER" gives no name, but "device owners" is an
  // ordinary label. A stored " " falls through to " Ms R ", which comes out as "Ms R".
  const Case cases[] = {
      {{.display_name = "Ruri Dezid", .owner_label = "Device owner", .contact_names = true}, "Ruri Dezid"},
      {{.display_name = "Ruri Dezid", .owner_label = "Ms R", .contact_names = false}, "Ms R"},
      {{.display_name = " ", .owner_label = " Ms R ", .contact_names = true}, "Ms R"},
      {{.display_name = "Ruri Dezid", .owner_label = "device OWNER", .contact_names = false}, std::nullopt},
      {{.owner_label = " \t"}, std::nullopt},
      {{.owner_label = "device owners"}, "device owners"},
      // The placeholder test is for the label only: a stored name of that text is kept.
      {{.display_name = "Device owner", .owner_label = "", .contact_names = true}, "Device owner"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owner_display_name(scope_of(c.owner), request_of(c.owner)), c.expected) << c.owner.owner_label;
  }
}

TEST(OwnerFields, AreTrimmedAndBlankMeansAbsent) {
  // Both phones are blank, so the fallback from the stored to the requested one ends in an absent
  // value and not in an empty string.
  Owner owner{.phone = " ", .request_phone = "  ", .apple_id = " Ruri@iCloud.com "};
  EXPECT_EQ(report_owner_phone_number(scope_of(owner), request_of(owner)), std::nullopt);
  EXPECT_EQ(report_owner_apple_id(scope_of(owner)), "Ruri@iCloud.com");  // case kept
  owner.apple_id = "";
  EXPECT_EQ(report_owner_apple_id(scope_of(owner)), std::nullopt);

  // The raw summary is preferred, a blank one gives way to the readable summary, and with neither
  // the result is absent. The steps change one scope in turn, so their order matters.
  ExportChatScopeSummary scope;
  scope.raw_participant_summary = "+48600100300, a@b.org";
  scope.participant_summary = "Aoife, Bran";
  EXPECT_EQ(report_raw_identifier(scope), "+48600100300, a@b.org");
  scope.raw_participant_summary = "  ";
  EXPECT_EQ(report_raw_identifier(scope), "Aoife, Bran");
  scope.participant_summary.reset();
  EXPECT_EQ(report_raw_identifier(scope), std::nullopt);
}

// Two routes lead to a match: equal text after trimming and ignoring case, or equal digits when
// both sides are phone numbers. "+48 (600) 100-200" reduces to 48600100200 and so equals the plain
// form.
TEST(IdentifiersMatch, ComparesCaseOrTheDigitsOfTwoNumbers) {
  struct Case {
    std::string first;
    std::string second;
    bool expected;
  };
  // Blank input matches nothing, not even another blank. The rows without usable digits guard the
  // digit route: such texts reduce to two empty strings, which must not count as equal.
  const Case cases[] = {
      {"+48 (600) 100-200", "48600100200", true},
      {"Ruri@Example.COM", " ruri@example.com", true},
      {"abc", "abd", false},  // no digits on either side
      {"", "", false},
      {" ", "\t", false},
      {"600100200", "+48600100200", false},  // the country code is not normalized
      {"06.12.34.56.78", "0612345678", true},
      {"0171/1234567", "01711234567", true},
      // Digits count only between two phone numbers: an address or an id is compared whole.
      {"anna2020@example.com", "2020", false},
      {"anna2020@example.com", "+20 20", false},
      {"anna2020@example.com", "anna2020@example.org", false},
      {"Anna2020@Example.com", "anna2020@example.com", true},
      {"tel:1", "sms:1", false},
      {"urn:biz:123", "123", false},
      {"\u0661\u0662", "\u0663\u0664", false},  // digits of other scripts are dropped
      {"x1", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identifiers_match(c.first, c.second), c.expected) << '"' << c.first << "\" / \"" << c.second << '"';
    // Matching has to be symmetric, so each pair is also tried the other way round.
    EXPECT_EQ(identifiers_match(c.second, c.first), c.expected) << '"' << c.second << "\" / \"" << c.first << '"';
  }
}

// Despite its name, the phone function returns an incoming sender's handle even when it is an
// e-mail address, and never the contact name. An unknown sender gives empty text here, but an
// absent value for the Apple ID.
TEST(SenderPhoneAndAppleId, FollowTheDirection) {
  const Owner known{.phone = kOwnerPhone, .apple_id = "ruri@icloud.com"};
  const Owner unknown{};
  EXPECT_EQ(export_sender_phone_number(outgoing(), scope_of(known), request_of(known)), kOwnerPhone);
  EXPECT_EQ(export_sender_phone_number(outgoing(), scope_of(unknown), request_of(unknown)), "");
  EXPECT_EQ(export_sender_phone_number(incoming(" a@b.org ", "Aoife"), scope_of(known), request_of(known)), "a@b.org");
  EXPECT_EQ(export_sender_phone_number(incoming("", std::nullopt, "+1555"), scope_of(known), request_of(known)),
            "+1555");
  EXPECT_EQ(export_sender_phone_number(incoming(std::nullopt), scope_of(known), request_of(known)), "");

  EXPECT_EQ(export_sender_apple_id(outgoing(), scope_of(known)), "ruri@icloud.com");
  // The owner's Apple ID is known here and must still not be attributed to someone else's message.
  EXPECT_EQ(export_sender_apple_id(incoming(kFriendPhone), scope_of(known)), std::nullopt);
  EXPECT_EQ(export_sender_apple_id(outgoing(), scope_of(unknown)), std::nullopt);
}

// The record is filled by position in a different order from the arguments. All three are the same
// type, so a swap would compile and mix up names and numbers.
ExportParticipantRecord participant(Text value, Text normalized = std::nullopt, Text display_name = std::nullopt) {
  return {std::move(display_name), std::move(value), std::move(normalized)};
}

// For incoming messages the owner's phone comes first, followed by the participants who are
// neither sender nor owner. For outgoing ones the owner is the sender and is left out.
TEST(ReceiverPhoneNumbers, ListEveryoneButTheSender) {
  struct Case {
    std::string what;
    ExportMessageRecord message;
    Owner owner;
    std::vector<ExportParticipantRecord> participants;
    std::vector<std::string> expected;
  };
  // In the first row "+48 600 100 300" has the sender's digits and " 48600100200" the owner's, so
  // both drop out and the owner is listed once. Of two spellings differing in case the first is
  // kept, and a participant with only a name has no identifier to list.
  const std::vector<Case> cases = {
      {"incoming in a three-person chat: owner first, sender and owner's handle left out",
       incoming(kFriendPhone),
       {.phone = kOwnerPhone},
       {participant("+48 600 100 300"), participant(" 48600100200"), participant("+48600100400", std::nullopt, "Bran")},
       {kOwnerPhone, "+48600100400"}},
      {"incoming, owner unknown",
       incoming(kFriendPhone),
       {},
       {participant(kFriendPhone), participant("+48600100400")},
       {"+48600100400"}},
      {"outgoing: the owner's own handle drops out as the sender",
       outgoing(),
       {.request_phone = kOwnerPhone},
       {participant(kOwnerPhone), participant(kFriendPhone)},
       {kFriendPhone}},
      {"outgoing, owner unknown: everyone with an identifier, without case repeats",
       outgoing(),
       {},
       {participant("A@b.org"), participant(" a@b.org"), participant(std::nullopt, std::nullopt, "Named only"),
        participant(" ", " c@d.org "), participant(kFriendPhone)},
       {"A@b.org", "c@d.org", kFriendPhone}},
      {"an e-mail sender leaves a number with its digits listed, and an e-mail with the owner's digits too",
       incoming("anna2020@example.com"),
       {.phone = "+48 600 100 200"},
       {participant("anna2020@example.com"), participant("2020"), participant("48600100200@example.com")},
       {"+48 600 100 200", "2020", "48600100200@example.com"}},
      {"no participants, outgoing", outgoing(), {.phone = kOwnerPhone}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(export_receiver_phone_numbers(c.message, scope_of(c.owner), request_of(c.owner), c.participants),
              c.expected)
        << c.what;
  }
}

TEST(TextWithoutReplacementCharacters, PlaceholdersGoAndAPictureBetweenTextsLeavesALineBreak) {
  EXPECT_EQ(text_without_replacement_characters("\uFFFC\uFFFC\uFFFC"), "");
  EXPECT_EQ(text_without_replacement_characters(" see \uFFFD here "), " see  here ");
  // Where a picture stood between two parts of text a line break stands; at the ends nothing.
  EXPECT_EQ(text_without_replacement_characters("call at 5\uFFFCpm"), "call at 5\npm");
  // The first and last placeholders leave nothing. The two after "test 2 " have only a space
  // between them, so they yield a single line break together, while the space before them stays.
  EXPECT_EQ(text_without_replacement_characters("\uFFFCtest 1\uFFFCtest 2 \uFFFC \uFFFCtest 3\uFFFC"),
            "test 1\ntest 2 \ntest 3");
  // These neighbours of the removed characters share their first two UTF-8 bytes, EF BF, so only
  // the third byte tells them apart.
  EXPECT_EQ(text_without_replacement_characters("\uFFFB\uFFFE zażółć 😀"), "\uFFFB\uFFFE zażółć 😀");
  EXPECT_EQ(text_without_replacement_characters("\xEF\xBF"), "\xEF\xBF");  // a cut sequence stays
  EXPECT_EQ(text_without_replacement_characters(""), "");
}

}  // namespace
}  // namespace corvane::exports
