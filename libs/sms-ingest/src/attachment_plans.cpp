/*
 * Turns the attachment rows of sms.db into plans that say whether a file is kept, where it comes
 * from and where its copy goes. The rows are read first; each is then named, dated and judged, and
 * its file is looked up through Manifest.db, ending in a retention job rather than a copy. Payload
 * attachments get no job: with media retention on, their bytes are searched for links instead.
 * When every plan stands, one query marks which files the backup holds. A file that cannot be
 * resolved costs a warning and its job, while a failed read of sms.db is returned as an error.
 */
#include "corvane/sms_ingest/attachment_plans.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "column_read.hpp"
#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/common/json.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/schema_probe.hpp"
#include "encrypted_backup/fd_io.hpp"
#include "path_names.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using corvane::sqlite::Connection;

// Written without a dot and in lowercase, as kind_extension gives it. Files of this kind are
// refused by should_retain_attachment and go to payload_links instead.
constexpr std::string_view kPayloadExtension = "pluginpayloadattachment";
constexpr std::string_view kHeicHint = "image/heic";
constexpr std::string_view kPreferredDomain = "HomeDomain";
constexpr std::int64_t kSecondsLimit = 999'999'999'999;  // a larger magnitude counts nanoseconds
// 2001-01-01 UTC, where Apple dates start, as Unix milliseconds.
constexpr std::int64_t kUnixMsAt2001 = 978'307'200'000;

// The file rows of the wanted paths, each path's rows in the order the single look-up prefers them
// (the preferred domain, then the smallest domain and fileID): its first row is the one it
// resolves to. The paths go in as one JSON array, so the engine probes the relativePath index once
// per path, or, where Manifest.db has none, reads Files once against the list; "+flags" keeps it
// off the flags index, which nearly every row matches.
constexpr std::string_view kHeldFilesQuery = R"sql(
SELECT relativePath, fileID
FROM Files
WHERE +flags = 1 AND relativePath IN (SELECT value FROM json_each(?1))
ORDER BY relativePath, domain IS NOT ?2, domain, fileID
)sql";

// Compared with a lowercased extension, so entries must be lowercase and without a dot. The list
// is asked only after the MIME type has failed to settle the matter.
constexpr std::array<std::string_view, 11> kAlwaysRetained = {"jpg",  "jpeg", "png", "gif",  "heic", "heif",
                                                              "webp", "bmp",  "tif", "tiff", "pdf"};
// Video and audio extensions, which count only when the request includes video attachments.
constexpr std::array<std::string_view, 22> kRetainedWithVideo = {
    "mov", "mp4", "m4v", "avi", "3gp", "mpg",  "mpeg", "wmv", "mkv", "hevc", "m4a",
    "mp3", "wav", "aac", "caf", "aif", "aiff", "amr",  "m4b", "ogg", "oga",  "opus"};

// Namespace roots that image and document files embed in their metadata (XMP packets, colour
// profiles, converter signatures); a payload that carries a picture carries these, and they are
// not what the person shared.
constexpr std::array<std::string_view, 14> kMetadataNamespacePrefixes = {
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
    "https://www.w3.org/1999/02/22-rdf-syntax-ns#",
    "http://purl.org/dc/elements/1.1/",
    "https://purl.org/dc/elements/1.1/",
    "http://ns.adobe.com/",
    "https://ns.adobe.com/",
    "http://www.iec.ch",
    "https://www.iec.ch",
    "http://www.imagemagick.org",
    "https://www.imagemagick.org",
    "http://imagemagick.org",
    "https://imagemagick.org",
    "http://creativecommons.org/ns",
    "https://creativecommons.org/ns",
};

// Changes A to Z only, whatever the locale. Bytes of multi-byte UTF-8 sequences lie outside that
// range, so valid text stays valid.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lowercased extension of the last path component of a name, when it has a usable one.
std::optional<std::string> kind_extension(std::string_view kind_name) {
  const auto component = detail::last_path_component(kind_name);
  if (!component) return std::nullopt;
  const auto extension = detail::file_name_extension(*component);
  // An extension that is not valid UTF-8 counts as none, which leaves the decision to the MIME
  // type.
  if (!extension || !is_valid_utf8(*extension)) return std::nullopt;
  return ascii_lowercase(*extension);
}

// The first name present wins even when it is empty, so an empty display name still hides the
// transfer name. The result borrows from the caller's strings and must not outlive them.
std::string_view kind_name_of(std::optional<std::string_view> display_name,
                              std::optional<std::string_view> transfer_name,
                              std::optional<std::string_view> backup_relative_path) {
  if (display_name) return *display_name;
  if (transfer_name) return *transfer_name;
  if (backup_relative_path) return *backup_relative_path;
  return {};
}

// A name without an extension compares unequal to the constant and so is no payload.
bool is_payload(std::string_view kind_name) { return kind_extension(kind_name) == kPayloadExtension; }

// Borrows the string held by the optional: the view ends when that string is moved, changed or
// destroyed.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// One code point of valid UTF-8 at `i`, with its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // Continuation bytes are read without a bounds check, so the text must already be valid UTF-8
  // and `i` must be the start of a sequence. For example E3 80 80 gives (3 << 12) | 0 | 0 = U+3000
  // with length 3.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  if (b0 < 0xF0) return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
  return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                (byte(3) & 0x3F)),
          4};
}

// Takes in the no-break spaces U+00A0 and U+202F, but not the zero-width space U+200B, which
// therefore stays inside a link.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Besides white space, control characters, quotes, angle brackets and the backslash stop a link,
// so a NUL after a string in a binary payload ends it. U+FFFD does not: a link that runs into
// ill-formed bytes keeps the mark, and is_meaningful_extracted_url rejects it by that.
bool ends_a_link(char32_t c) {
  return is_unicode_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'\'' || c == U'<' ||
         c == U'>' || c == U'\\';
}

// These may stand inside a link and are cut only from its end, one after another: a link followed
// by ")." loses both characters.
bool is_trailing_punctuation(char c) {
  return c == '"' || c == '\'' || c == ')' || c == ',' || c == '.' || c == ':' || c == ';' || c == ']' || c == '}';
}

// The payload's links, or nothing when it cannot be found, decrypted or read.
std::optional<std::string> payload_links(const IngestRequest& request, OpenedSource& source,
                                         const AttachmentCandidate& candidate, const std::string& relative_path,
                                         PlainSourceCache& plain_cache, EncryptedSourceCache& encrypted_cache) {
  // Both branches do no more than fill this list from the payload's bytes; filtering and joining
  // are the same for plain and encrypted backups.
  std::vector<std::string> urls;
  if (!source.unlocked) {
    auto path = resolve_plain_attachment_source(request, source, candidate.rowid, relative_path, plain_cache);
    if (!path) return std::nullopt;
    // Read where it stands in the backup, never through a symbolic link (backup_files.hpp).
    auto file = backup_probe::open_hashed_backup_file(*path);
    if (!file) return std::nullopt;
    auto found = extract_urls_from_open_file(file->get(), *path);
    if (!found) return std::nullopt;
    urls = std::move(*found);
  } else {
    auto prepared = resolve_encrypted_attachment_source(request.backup_path, source, candidate.rowid, relative_path,
                                                        encrypted_cache);
    // The resolver has already printed its warning. The later failures, from making the temporary
    // file to reading it, end here as an absent result, so a bad payload does not stop the import.
    if (!prepared) return std::nullopt;
    // The plaintext lives only in a self-deleting temporary file, gone when this block ends.
    auto temp = encrypted_backup::TempFile::create();
    if (!temp) return std::nullopt;
    // The plaintext must be written in full before the search below opens the same path. The links
    // found are strings of their own, so they outlast the temporary file.
    if (!encrypted_backup::decrypt_prepared_file_to_path(*prepared, temp->path())) return std::nullopt;
    auto found = extract_urls_from_attachment_path(temp->path());
    if (!found) return std::nullopt;
    urls = std::move(*found);
  }
  std::string joined;
  for (const auto& url : urls) {
    // Filtered here rather than during extraction, so the extract functions still return every
    // link they find.
    if (!is_meaningful_extracted_url(url)) continue;
    if (!joined.empty()) joined += '\n';
    joined += url;
  }
  // Answers absent instead of an empty string when every link was filtered out, so extracted_text
  // is set only when it holds something.
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Marks every plan with whether the backup holds its file. A failed look-up leaves the plans without
// a job unmarked, with a warning: the files were only not kept, so the import goes on.
void mark_files_the_backup_holds(const IngestRequest& request, OpenedSource& source,
                                 std::vector<AttachmentIngestPlan>& plans) {
  // Paths that only Manifest.db can settle. The first loop marks the plans whose answer is already
  // known and gathers the rest, so a single query serves them all.
  std::vector<std::string> wanted;
  for (auto& plan : plans) {
    if (plan.retention_job) {
      // A job exists only when its source was resolved, so no second look-up is needed.
      plan.backup_holds_file = true;
    } else if (request.backup_files_trimmed && !plan.retain) {
      // A snapshot kept only what the import was to keep: its lack of this file says nothing of
      // the phone's backup, so whether that held it stays unknown.
      continue;
    } else if (!plan.backup_relative_path) {
      // With no path there is nothing the backup could be asked for.
      plan.backup_holds_file = false;
    } else {
      wanted.push_back(*plan.backup_relative_path);
    }
  }
  if (wanted.empty()) return;
  // The unlocked backup knows its folder; a plain one's files resolve below the requested folder,
  // as its copies do.
  const fs::path backup_dir = source.unlocked ? source.unlocked->backup_dir : fs::path(request.backup_path);
  auto held = backup_held_files(source.manifest_db, backup_dir, wanted);
  if (!held) {
    std::fprintf(stderr, "warning: could not look up the attachment files of the backup: %s\n",
                 held.error().display().c_str());
    return;
  }
  for (auto& plan : plans) {
    // Must skip the same plans as the first loop. One left out of `wanted` is missing from `held`
    // too, and would be marked as not held although nobody looked. The path is normalized again
    // because `held` is keyed by normalized paths.
    if (plan.retention_job || !plan.backup_relative_path || (request.backup_files_trimmed && !plan.retain)) continue;
    plan.backup_holds_file = held->contains(backup_probe::normalize_backup_relative_path(*plan.backup_relative_path));
  }
}

}  // namespace

// Absent means that sms.db lacks one of the two tables; an empty list means that both exist but no
// attachment is joined to a message.
IngestResult<std::optional<std::vector<AttachmentCandidate>>> read_attachment_candidates(Connection& sms_db) {
  for (std::string_view table : {"attachment", "message_attachment_join"}) {
    auto exists = table_exists(sms_db, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::nullopt;
  }
  // An attachment joined to several messages comes out of the join several times. All selected
  // columns belong to the attachment row, so DISTINCT folds those repeats into one.
  std::string select = "SELECT DISTINCT a.ROWID";
  // The order matters: the reads below go by position, with the texts in columns 1 to 4 and the
  // numbers in 5 and 6. A missing column is selected as NULL and so keeps its place.
  for (std::string_view column : {"guid", "filename", "transfer_name", "mime_type", "total_bytes", "created_date"}) {
    auto expression = column_prefixed_or_null(sms_db, "attachment", column, "a");
    if (!expression) return std::unexpected(expression.error());
    select += ", " + *expression;
  }
  select += " FROM attachment a JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID ORDER BY a.ROWID";

  auto statement = from_sqlite(sms_db.prepare(select));
  if (!statement) return std::unexpected(statement.error());
  std::vector<AttachmentCandidate> candidates;
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    AttachmentCandidate candidate;
    auto rowid = detail::read_int64(*statement, 0);
    if (!rowid) return std::unexpected(rowid.error());
    candidate.rowid = *rowid;
    // Targets in the order of the selected text columns: entry i receives column i + 1.
    std::optional<std::string>* texts[] = {&candidate.guid, &candidate.filename, &candidate.transfer_name,
                                           &candidate.mime_type};
    std::string converted;
    for (int i = 0; i < 4; ++i) {
      auto text = detail::read_optional_source_text(*statement, i + 1, converted);
      if (!text) return std::unexpected(text.error());
      // Copied at once, since the next read is handed the same `converted` buffer and the next
      // step replaces the row. A NULL leaves the field absent.
      if (*text) *texts[i] = std::string(**text);
    }
    std::optional<std::int64_t>* numbers[] = {&candidate.total_bytes, &candidate.created_date};
    for (int i = 0; i < 2; ++i) {
      auto number = detail::read_optional_int64(*statement, i + 5);
      if (!number) return std::unexpected(number.error());
      *numbers[i] = *number;
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// Tries the payload extension, then the MIME type, then the file extension. A MIME type can only
// speak for keeping: "application/octet-stream" with the name "photo.JPG" is still kept through
// "jpg".
bool should_retain_attachment(const IngestRequest& request, std::optional<std::string_view> mime_type,
                              std::optional<std::string_view> display_name,
                              std::optional<std::string_view> transfer_name,
                              std::optional<std::string_view> backup_relative_path) {
  if (!request.retain_media) return false;
  const std::string_view kind_name = kind_name_of(display_name, transfer_name, backup_relative_path);
  const auto extension = kind_extension(kind_name);
  // Comes before the MIME test, so a payload labelled as an image is refused as well.
  if (extension == kPayloadExtension) return false;

  // An absent type becomes empty text, which matches none of the tests below and leaves the
  // extension to decide.
  const std::string mime = ascii_lowercase(trim(mime_type.value_or("")));
  if (mime.starts_with("image/") || mime == "application/pdf") return true;
  // application/mp4 is named on its own because neither the video/ nor the audio/ prefix covers
  // it.
  if (request.include_video_attachments && (mime.starts_with("video/") || mime.starts_with("audio/") ||
                                            mime == "application/mp4" || mime == "video/quicktime")) {
    return true;
  }
  if (!extension) return false;
  if (std::ranges::find(kAlwaysRetained, *extension) != kAlwaysRetained.end()) return true;
  return request.include_video_attachments &&
         std::ranges::find(kRetainedWithVideo, *extension) != kRetainedWithVideo.end();
}

// Prefers the last component of the source path: "Attachments/ab/IMG_1.HEIC" gives "IMG_1.HEIC".
// The transfer name serves when the path is absent or has no such component.
std::optional<std::string> attachment_display_name(std::optional<std::string_view> filename,
                                                   std::optional<std::string_view> transfer_name) {
  if (filename) {
    if (const auto last = detail::last_path_component(*filename)) return to_valid_utf8(*last);
  }
  if (transfer_name) return std::string(*transfer_name);
  return std::nullopt;
}

// Only an absent date takes the default; zero is a date and gives 2001-01-01. 700,000,000 is
// within the limit and counts as seconds, giving 1,678,307,200,000. 700,000,000,500,000,000 counts
// as nanoseconds and gives the same result, its half second being dropped.
std::int64_t attachment_created_at_ms(std::optional<std::int64_t> created_date, std::int64_t default_ms) {
  if (!created_date) return default_ms;
  const std::int64_t v = *created_date;
  // Compared both ways rather than through abs(), which has no answer for the most negative value.
  const bool counts_seconds = v >= -kSecondsLimit && v <= kSecondsLimit;
  const std::int64_t seconds = counts_seconds ? v : v / 1'000'000'000;  // toward zero
  // |seconds| < 10^13 either way, so neither step can overflow.
  return seconds * 1000 + kUnixMsAt2001;
}

// Repeats the backup's folder structure below the retained-media folder, so files of the same name
// in different source folders keep separate destinations.
fs::path attachment_destination_path(const fs::path& retained_media_dir, std::string_view backup_relative_path,
                                     std::int64_t rowid, std::optional<std::string_view> transfer_name,
                                     std::optional<std::string_view> display_name) {
  fs::path destination = retained_media_dir;
  const std::string normalized = backup_probe::normalize_backup_relative_path(backup_relative_path);
  const auto components = detail::normal_path_components(normalized);
  // Joining with /= would discard everything before an absolute path, so what is appended here has
  // to be a plain name without a leading slash.
  for (const auto component : components) destination /= fs::path(component);
  if (!components.empty()) return destination;

  // Used when neither path nor name yields a component: ROWID 42 becomes "attachment-42".
  const std::string fallback = fmt::format("attachment-{}", rowid);
  // The display name is tried only when the transfer name is absent. A transfer name without a
  // last component leads straight to the numbered fallback.
  std::optional<std::string_view> name = transfer_name ? transfer_name : display_name;
  std::optional<std::string_view> last = name ? detail::last_path_component(*name) : std::nullopt;
  return destination / fs::path(last ? *last : std::string_view(fallback));
}

std::vector<AttachmentIngestPlan> build_attachment_ingest_plans(const IngestRequest& request, OpenedSource& source,
                                                                std::vector<AttachmentCandidate> candidates,
                                                                std::int64_t default_created_at_ms,
                                                                const fs::path& retained_media_dir) {
  // Shared by all candidates of this call. Rows naming the same file cause one look-up, and
  // failures are remembered too, so each missing path is warned about once.
  PlainSourceCache plain_cache;
  EncryptedSourceCache encrypted_cache;
  std::vector<AttachmentIngestPlan> plans;
  plans.reserve(candidates.size());
  for (auto& candidate : candidates) {
    AttachmentIngestPlan plan;
    if (candidate.filename) {
      // A file name that normalizes to nothing counts as no path; such a plan gets neither links
      // nor a job.
      std::string normalized = backup_probe::normalize_backup_relative_path(*candidate.filename);
      if (!normalized.empty()) plan.backup_relative_path = std::move(normalized);
    }
    plan.display_name = attachment_display_name(view(candidate.filename), view(candidate.transfer_name));
    plan.created_at_ms = attachment_created_at_ms(candidate.created_date, default_created_at_ms);
    // Needs display_name and backup_relative_path, which are therefore filled in above.
    plan.retain = should_retain_attachment(request, view(candidate.mime_type), view(plan.display_name),
                                           view(candidate.transfer_name), view(plan.backup_relative_path));
    // Picks the name in the same order as should_retain_attachment, so both agree on what is a
    // payload. It borrows from the plan and the candidate.
    const std::string_view kind_name =
        kind_name_of(view(plan.display_name), view(candidate.transfer_name), view(plan.backup_relative_path));

    // Without retention nothing of a file's content is read.
    if (request.retain_media && is_payload(kind_name) && plan.backup_relative_path) {
      plan.extracted_text =
          payload_links(request, source, candidate, *plan.backup_relative_path, plain_cache, encrypted_cache);
    }

    // When the source cannot be resolved, the plan keeps retain = true without a job, which tells
    // a file that was wanted but not found from one that was not wanted.
    if (plan.retain && plan.backup_relative_path) {
      const std::string& relative = *plan.backup_relative_path;
      std::optional<AttachmentRetentionSource> found;
      if (!source.unlocked) {
        if (auto path = resolve_plain_attachment_source(request, source, candidate.rowid, relative, plain_cache)) {
          found = PlainAttachmentSource{std::move(*path)};
        }
      } else if (auto prepared = resolve_encrypted_attachment_source(request.backup_path, source, candidate.rowid,
                                                                     relative, encrypted_cache)) {
        found = std::move(*prepared);
      }
      if (found) {
        // The name decides the hint, not the MIME type, and .heif files get the same image/heic
        // hint as .heic ones.
        const std::string lowered = ascii_lowercase(kind_name);
        const bool heic = lowered.size() >= 5 && (lowered.ends_with(".heic") || lowered.ends_with(".heif"));
        plan.retention_job =
            AttachmentRetentionJob{candidate.rowid,
                                   attachment_destination_path(retained_media_dir, relative, candidate.rowid,
                                                               view(candidate.transfer_name), view(plan.display_name)),
                                   heic ? std::optional<std::string>(kHeicHint) : std::nullopt, std::move(*found)};
      }
    }
    // Moved last: `kind_name` and the views above may point into the candidate's strings and must
    // not be used after this.
    plan.candidate = std::move(candidate);
    plans.push_back(std::move(plan));
  }
  // Has to follow the loop, since it reads the finished retain flags and jobs.
  mark_files_the_backup_holds(request, source, plans);
  return plans;
}

// Answers the normalized forms of those paths whose Manifest.db row leads to a file present in the
// backup folder. Callers must normalize a path before looking it up in the result.
IngestResult<std::unordered_set<std::string>> backup_held_files(Connection& manifest_db, const fs::path& backup_dir,
                                                                std::span<const std::string> relative_paths) {
  std::unordered_set<std::string> held;
  if (relative_paths.empty()) return held;
  // Keeps a path shared by several attachments from entering the JSON list more than once.
  std::unordered_set<std::string> distinct;
  Json paths = Json::array();
  for (const auto& path : relative_paths) {
    std::string normalized = backup_probe::normalize_backup_relative_path(path);
    if (distinct.insert(normalized).second) paths.push_back(std::move(normalized));
  }
  auto statement = from_sqlite(manifest_db.prepare(kHeldFilesQuery));
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, to_json_text(paths)).bind(2, kPreferredDomain);
  std::optional<std::string> previous;
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string path = statement->column_text(0);
    // The rows of one path arrive together, the one in the preferred domain first. `previous` is
    // set before the fileID is examined, so when that first row is unusable the path counts as not
    // held and a later row does not stand in for it.
    if (previous == path) continue;  // only the row the path resolves to counts
    previous = path;
    if (statement->column_type(1) != SQLITE_TEXT) continue;
    // The fileID passes the rule of every look-up before it becomes part of a path.
    auto file = backup_probe::build_hashed_backup_path(backup_dir, statement->column_text(1));
    // A row in Manifest.db is not enough: the file must be in the folder as well. A fileID that is
    // refused leaves the path out without failing the query.
    if (file && backup_probe::is_backup_file(backup_dir, *file)) held.insert(std::move(path));
  }
  return held;
}

// The descriptor is closed on return. payload_links uses this for its decrypted temporary file and
// opens files inside the backup by another route.
IngestResult<std::vector<std::string>> extract_urls_from_attachment_path(const fs::path& path) {
  encrypted_backup::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(IngestError::filesystem(encrypted_backup::last_error(), path));
  return extract_urls_from_open_file(in.get(), path);
}

// Reads from the descriptor's current position to the end and leaves it open for the caller;
// `path` serves only to name the file in an error. The whole content is held in memory, so a link
// that crosses a chunk boundary is not split.
IngestResult<std::vector<std::string>> extract_urls_from_open_file(int fd, const fs::path& path) {
  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    auto got = encrypted_backup::read_fully(fd, chunk.data(), chunk.size());
    if (!got) return std::unexpected(IngestError::filesystem(got.error(), path));
    bytes.append(chunk.data(), *got);
    // Less than a full chunk means the end. A file of exactly 64 KiB takes a second read, which
    // returns nothing.
    if (*got < chunk.size()) break;
  }
  return extract_urls_from_text(bytes);
}

std::vector<std::string> extract_urls_from_text(std::string_view bytes) {
  // Must come first: decode_at depends on valid UTF-8, and payloads may be binary.
  const std::string text = to_valid_utf8(bytes);
  std::vector<std::string> urls;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t https = text.find("https://", position);
    const std::size_t http = text.find("http://", position);
    // Takes the nearer of the two schemes. npos is the largest value, so a scheme not found loses
    // to one that is, and the result is npos only when both are missing. The search is
    // case-sensitive.
    const std::size_t start = std::min(https, http);
    if (start == std::string::npos) break;
    std::size_t end = start;
    // Runs to the first ending character; another scheme met on the way does not start a new link.
    // No character of the scheme ends a link, so each round moves forward.
    while (end < text.size()) {
      const auto [c, length] = decode_at(text, end);
      if (ends_a_link(c)) break;
      end += length;
    }
    std::string_view link(text.data() + start, end - start);
    while (!link.empty() && is_trailing_punctuation(link.back())) link.remove_suffix(1);
    // Goes on from the untrimmed end, so punctuation cut from the link is not scanned again.
    position = end;
    // Compared after trimming, so a link seen once bare and once with a full stop is listed once,
    // at its first place.
    if (!link.empty() && std::ranges::find(urls, link) == urls.end()) urls.emplace_back(link);
  }
  return urls;
}

// The bytes EF BF BD are U+FFFD, which to_valid_utf8 puts in place of ill-formed input, so a link
// holding them was not read whole. The prefixes are lowercase, hence the lowercased copy; the link
// itself is left unchanged.
bool is_meaningful_extracted_url(std::string_view url) {
  if (url.empty() || url.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  const std::string lowered = ascii_lowercase(trim(url));
  return std::ranges::none_of(kMetadataNamespacePrefixes,
                              [&](std::string_view prefix) { return lowered.starts_with(prefix); });
}

std::optional<fs::path> resolve_plain_attachment_source(const IngestRequest& request, OpenedSource& source,
                                                        std::int64_t attachment_id, std::string_view relative_path,
                                                        PlainSourceCache& cache) {
  const std::string key(relative_path);
  // A cached entry may be absent, which records an earlier failure and is returned without a new
  // attempt or warning.
  if (const auto cached = cache.find(key); cached != cache.end()) return cached->second;
  std::optional<fs::path> result;
  auto resolved = backup_probe::resolve_backup_file_with_connection(
      source.manifest_db, request.backup_path, source.manifest_db_path, relative_path, kPreferredDomain);
  if (resolved) {
    result = std::move(resolved->resolved_path);
  } else {
    // Warns instead of returning an error, so one missing file does not end the import. The number
    // is that of the first attachment to ask for the path.
    std::fprintf(stderr, "warning: could not resolve attachment %lld from %s: %s\n",
                 static_cast<long long>(attachment_id), key.c_str(), resolved.error().display().c_str());
  }
  cache.emplace(key, result);
  return result;
}

std::optional<encrypted_backup::PreparedEncryptedBackupFile> resolve_encrypted_attachment_source(
    std::string_view, OpenedSource& source, std::int64_t attachment_id, std::string_view relative_path,
    EncryptedSourceCache& cache) {
  const std::string key(relative_path);
  if (const auto cached = cache.find(key); cached != cache.end()) return cached->second;
  // Returns before anything is cached, so a call for a plain backup leaves no failure behind in
  // the cache.
  if (!source.unlocked) return std::nullopt;
  std::optional<encrypted_backup::PreparedEncryptedBackupFile> result;
  // The unlocked backup knows its folder: it is the one the request named.
  auto prepared =
      encrypted_backup::prepare_backup_file_from_unlocked(*source.unlocked, &source.manifest_db, key, kPreferredDomain);
  if (prepared) {
    result = std::move(*prepared);
  } else {
    std::fprintf(stderr, "warning: could not prepare encrypted attachment %lld from %s: %s\n",
                 static_cast<long long>(attachment_id), key.c_str(), prepared.error().display().c_str());
  }
  // Stores a copy, so a payload or job that names the same path again gets the prepared file
  // without another look-up.
  cache.emplace(key, result);
  return result;
}

}  // namespace corvane::sms_ingest
