// The release description that every update endpoint serves, as JSON:
//
//   {"version": "1.27.0", "notes": "...", "pub_date": "2026-03-01T09:30:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../corvane", "signature": "<.minisig text>"}}}
//
// `notes` and `pub_date` may be missing or null; a `pub_date` that is not RFC 3339 counts as
// missing. The package of a platform is the `corvane` executable, and its signature is the whole
// text of its minisign signature file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/updater/error.hpp"
#include "corvane/updater/publication_date.hpp"
#include "corvane/updater/semver.hpp"

namespace corvane::updater {

// The platform key of this build: "<os>-<arch>", such as "linux-x86_64".
std::string_view update_platform();

struct FeedPackage {
  std::string url;  // https only
  std::string signature;
};

struct UpdateFeed {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<PublicationDate> published_at;
  std::optional<FeedPackage> package;  // this platform's entry, when the feed has one
};

// The feed read for `platform`. Errors (kind Feed) for text that is not such a document; a
// platform entry must carry both texts, and a package address that is not https is refused.
UpdaterResult<UpdateFeed> parse_update_feed(std::string_view json_text, std::string_view platform);

}  // namespace corvane::updater
