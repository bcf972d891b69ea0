/*
 * Turns the text of a release description into an UpdateFeed and supplies the platform key fixed
 * when the program was compiled. Parsing goes from the document to the version, the notes, the
 * date and then the platform entry, and the first fault ends it with kind Feed. Two things are not
 * faults: an unreadable date is dropped, and a platform without an entry leaves `package` empty.
 * Nothing is kept between calls.
 */
#include "corvane/updater/feed.hpp"

#include <nlohmann/json.hpp>

namespace corvane::updater {
namespace {

using Kind = UpdaterError::Kind;

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view update_platform() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "darwin-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#else
#error "no update platform for this system"
#endif
}

UpdaterResult<UpdateFeed> parse_update_feed(std::string_view json_text, std::string_view platform) {
  // The `false` turns exceptions off, so malformed text comes back as a discarded value and is
  // reported as an ordinary error.
  const nlohmann::json feed = nlohmann::json::parse(json_text, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) {
    return updater_error(Kind::Feed, "the update feed is not a JSON object");
  }
  UpdateFeed out;
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) {
    return updater_error(Kind::Feed, "the update feed has no version text");
  }
  // get_ref throws on a value that is not a string, so the is_string test above has to come first.
  auto parsed = parse_semantic_version(version->get_ref<const std::string&>());
  if (!parsed)
    return updater_error(Kind::Feed, "the update feed's version is not a semantic version: " + parsed.error());
  out.version = std::move(*parsed);

  if (const auto notes = feed.find("notes"); notes != feed.end() && !notes->is_null()) {
    if (!notes->is_string()) return updater_error(Kind::Feed, "the update feed's notes are not text");
    out.notes = notes->get<std::string>();
  }
  // Unlike the notes, a date of the wrong type is passed over instead of failing the feed.
  if (const auto date = feed.find("pub_date"); date != feed.end() && date->is_string()) {
    out.published_at = parse_rfc3339(date->get_ref<const std::string&>());
  }

  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) {
    return updater_error(Kind::Feed, "the update feed has no platforms object");
  }
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return out;
  // An entry that is not an object gets end() for both lookups and is refused below; a present but
  // broken entry fails the whole feed, unlike an absent one.
  const auto url = entry->is_object() ? entry->find("url") : entry->end();
  const auto signature = entry->is_object() ? entry->find("signature") : entry->end();
  if (!entry->is_object() || url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return updater_error(Kind::Feed, "the update feed's package entry is incomplete");
  }
  if (!starts_with_https(url->get_ref<const std::string&>())) {
    return updater_error(Kind::Feed, "the update feed's package address does not use https");
  }
  out.package = FeedPackage{url->get<std::string>(), signature->get<std::string>()};
  return out;
}

}  // namespace corvane::updater
