/*
 * Pins down what redaction leaves readable. sanitize_value walks a JSON value and lets the nearest
 * key decide whether a string becomes a marker with its SHA-256 or is merely escaped, and
 * sanitize_message shortens the home folder in free text. Most expected markers are built with
 * sha256_bytes itself, so the fixed digests in the last test carry the rest.
 */
#include "corvane/support_logs/redaction.hpp"
#include "support_logs_test_support.hpp"

namespace corvane::support_logs {
namespace {

// Ordered, so that the comparisons also hold the members' order: sorted by key, at every depth.
using json = nlohmann::ordered_json;
using testing::ScopedEnv;

json marker(const std::string& sha) { return json{{"redacted", true}, {"sha256", sha}}; }

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Redaction, SensitiveMembers) {
  // Keys match by lowercased substring, so keyboardLayout is caught by "key". Password, token and
  // secret strings are marked even when empty, while email and phone strings stay when blank; the
  // bytes E3 80 80 are an ideographic space and count as blank.
  const struct {
    const char* why;
    json value;
    json expected;
  } cases[] = {
      {"password, even empty", {{"password", ""}}, {{"password", marker(kEmptySha)}}},
      {"email empty or blank stays",
       {{"email", ""}, {"workEmail", "   "}, {"phone", "\xE3\x80\x80"}},
       {{"email", ""}, {"phone", "\xE3\x80\x80"}, {"workEmail", "   "}}},
      {"lowercased substrings",
       {{"userEmail", "a"},
        {"PHONE_NUMBER", "a"},
        {"apiKey", "a"},
        {"accessToken", ""},
        {"clientSecret", ""},
        {"keyboardLayout", "a"}},
       {{"PHONE_NUMBER", marker(sha256_bytes("a"))},
        {"accessToken", marker(kEmptySha)},
        {"apiKey", marker(sha256_bytes("a"))},
        {"clientSecret", marker(kEmptySha)},
        {"keyboardLayout", marker(sha256_bytes("a"))},
        {"userEmail", marker(sha256_bytes("a"))}}},
      {"only strings",
       {{"phone", 5}, {"password", nullptr}, {"token", true}},
       {{"password", nullptr}, {"phone", 5}, {"token", true}}},
      {"array elements judged by the array's key",
       {{"emails", {"a@b.c", ""}}},
       {{"emails", {marker(sha256_bytes("a@b.c")), ""}}}},
      {"object under a matching key is not replaced", {{"apiKey", {{"user", "ann"}}}}, {{"apiKey", {{"user", "ann"}}}}},
      {"any depth",
       {{"items", {{{"password", "x"}, {"name", "n"}}}}},
       {{"items", {{{"name", "n"}, {"password", marker(sha256_bytes("x"))}}}}}},
      {"hash of the escaped text",
       {{"token",
         "tok\xE2\x80\xA8"
         "en"}},
       {{"token", marker("672716e17bd3e86d6f659bec2d6533a393a53897f5eb540b30b6e7bbceb29017")}}},
      {"keys stay raw, values are escaped",
       {{"a\xE2\x80\xA8"
         "b",
         "c\xE2\x80\xA9"}},
       {{"a\xE2\x80\xA8"
         "b",
         "c\\u2029"}}},
  };
  // No key applies at the top, so the members' own keys decide.
  for (const auto& c : cases) EXPECT_EQ(sanitize_value(std::nullopt, c.value), c.expected) << c.why;
}

TEST(Redaction, TopLevelTextIsOnlyEscaped) {
  EXPECT_EQ(sanitize_value(std::nullopt, "password=hunter2\xE2\x80\xA8"), "password=hunter2\\u2028");
  // The key passed in covers the array's elements: "x" is marked, the number 1 stays.
  EXPECT_EQ(sanitize_value("secret", json::array({"x", 1})), json::array({marker(sha256_bytes("x")), 1}));
}

TEST(Redaction, MessagesShowHomeAsTilde) {
  // The home path is replaced as plain text, so /Users/annie turns into ~ie. A blank HOME is
  // ignored; otherwise the two spaces on each side of x would become ~ as well.
  const struct {
    std::optional<std::string> home;
    const char* message;
    const char* expected;
  } cases[] = {
      {"/Users/ann", "open /Users/ann/Library failed", "open ~/Library failed"},
      {"/Users/ann", "/Users/annie and /Users/ann", "~ie and ~"},
      {"  ", "  x  ", "  x  "},
      {std::nullopt, "/Users/ann\xE2\x80\xA8", "/Users/ann\\u2028"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(sanitize_message(c.message), c.expected) << c.message;
  }
}

TEST(Redaction, Sha256) {
  EXPECT_EQ(sha256_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_bytes(""), kEmptySha);
}

}  // namespace
}  // namespace corvane::support_logs
