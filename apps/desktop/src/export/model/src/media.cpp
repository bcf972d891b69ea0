#include "corvane/export_model/media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/file_write.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr std::size_t kMaxFilenameComponentBytes = 96;

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> options) {
  return value && std::find(options.begin(), options.end(), *value) != options.end();
}

// The last component of a "/"-separated name as a file path sees it: empty and "." segments do not
// count, and ".." (or nothing at all) has no name.
std::optional<std::string_view> last_component(std::string_view name) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") last = segment;
    start = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Where the extension of a file name begins: after its last ".", unless that dot is the name's
// first character (a hidden file's name) or there is none.
std::optional<std::size_t> extension_dot(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

// The display name's last component without its extension; the whole name when it has no
// last component.
std::string file_stem(std::string_view name) {
  const auto component = last_component(name);
  if (!component) return std::string(name);
  const auto dot = extension_dot(*component);
  return std::string(dot ? component->substr(0, *dot) : *component);
}

// The first of the original name, the transfer name and the MIME type that is not blank,
// trimmed; else "attachment-<id>".
std::string display_name(const store::ExportAttachmentRecord& record) {
  for (const auto* candidate : {&record.original_filename, &record.transfer_name, &record.mime_type}) {
    if (!*candidate) continue;
    const std::string_view trimmed = trim(**candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fmt::format("attachment-{}", record.id);
}

// Length of a Unicode White_Space character at `i` (what splitting "at white space" splits at).
std::size_t white_space_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
  if (rest.size() < 3) return 0;
  if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE2\x81\x9F") || rest.starts_with("\xE3\x80\x80"))
    return 3;
  if (rest.starts_with("\xE2\x80")) {
    const auto b2 = static_cast<unsigned char>(rest[2]);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  return 0;
}

// Namespace addresses written into image and document metadata (XMP packets, colour profiles),
// which text extraction turns up but which are no links a person sent.
constexpr std::array<std::string_view, 7> kMetadataNamespaceHosts = {
    "www.w3.org/1999/02/22-rdf-syntax-ns#",  // RDF syntax
    "purl.org/dc/elements/1.1/",             // Dublin Core element set 1.1
    "ns.adobe.com/",                         // Adobe's XMP namespaces (xap, photoshop, tiff, exif, ...)
    "www.iec.ch",                            // the sRGB colour profile's copyright and description
    "creativecommons.org/ns#",               // attribution metadata
    "www.imagemagick.org",
    "imagemagick.org",
};

bool is_metadata_namespace(std::string_view word) {
  const std::string lower = ascii_lower(word);
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!std::string_view(lower).starts_with(scheme)) continue;
    const std::string_view rest = std::string_view(lower).substr(scheme.size());
    for (const auto host : kMetadataNamespaceHosts) {
      if (rest.starts_with(host)) return true;
    }
  }
  return false;
}

// Reads the file through in 1 MiB chunks, handing each to `sink`; the total byte count.
template <class Sink>
std::expected<std::uint64_t, std::error_code> stream_file(int fd, Sink&& sink) {
  // Not zeroed: every byte used is read into it first.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kChunkBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_code(errno));
    if (got == 0) return total;
    const std::string_view chunk(buffer.get(), static_cast<std::size_t>(got));
    if (auto handled = sink(chunk); !handled) return std::unexpected(handled.error());
    total += static_cast<std::uint64_t>(got);
  }
}

int open_for_reading(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The import kept no copy although the backup held the file (or was not searched for it): such a
// file is not missing from the backup, whatever else is unavailable.
bool was_not_kept(store::AttachmentRetention retention) {
  return retention == store::AttachmentRetention::NotSelected || retention == store::AttachmentRetention::CopyFailed;
}

bool is_existing_regular_file(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(*path), ec);
}

}  // namespace

ExportResult<PreparedRenderAttachments> prepare_render_attachments(
    const fs::path& export_dir, bool include_media, std::span<const store::ExportAttachmentRecord> attachments,
    const fs::path& media_dir) {
  PreparedRenderAttachments result;
  for (const auto& record : attachments) {
    RenderAttachment shown;
    shown.attachment = record;
    shown.filename = display_name(record);
    const std::string safe_name = sanitize_filename_component(shown.filename);

    const std::string mime = ascii_lower(record.mime_type.value_or(""));
    const auto extension =
        record.original_filename ? file_extension(record.original_filename) : file_extension(record.transfer_name);
    shown.is_image = mime.starts_with("image/") ||
                     is_one_of(extension, {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "heif"});
    shown.is_pdf = mime == "application/pdf" || is_one_of(extension, {"pdf"});
    shown.is_video =
        mime.starts_with("video/") || is_one_of(extension, {"mov", "mp4", "m4v", "avi", "mpg", "mpeg", "webm"});
    shown.is_audio = mime.starts_with("audio/") ||
                     is_one_of(extension, {"mp3", "m4a", "aac", "wav", "aif", "aiff", "caf", "ogg", "oga", "flac"});

    if (extension == "pluginpayloadattachment") {
      if (record.extracted_text) shown.link_urls = preview_link_urls(*record.extracted_text);
      // A link preview without a link has nothing to show: it is left out of every report.
      if (shown.link_urls.empty()) continue;
      shown.is_link_preview = true;
      result.by_message_id[record.message_id].push_back(std::move(shown));
      continue;
    }

    if (include_media) {
      const bool source_present = is_existing_regular_file(record.resolved_disk_path);
      const bool preview_present = is_existing_regular_file(record.preview_disk_path);
      bool file_copied = false;
      bool preview_copied = false;

      if (source_present) {
        const fs::path destination = media_dir / fmt::format("{:06}-{}", record.id, safe_name);
        auto copied = copy_file_with_sha256(fs::path(*record.resolved_disk_path), destination);
        if (copied) {
          shown.relative_path = relative_path_string(export_dir, destination);
          result.media_artifacts.push_back(
              ArtifactFile{"media", destination, *shown.relative_path, copied->total_bytes, copied->sha256});
          file_copied = true;
        } else if (copied.error().writing) {
          // The export's own folder failed (a full disk): the export fails as a report that does
          // not fit does. Only a copy that cannot be read counts as unavailable below.
          return std::unexpected(std::move(copied.error().error));
        }
      }
      if (preview_present) {
        const fs::path destination = media_dir / fmt::format("{:06}-{}.preview.jpg", record.id,
                                                             sanitize_filename_component(file_stem(shown.filename)));
        auto copied = copy_file_with_sha256(fs::path(*record.preview_disk_path), destination);
        if (copied) {
          shown.preview_path = relative_path_string(export_dir, destination);
          result.media_artifacts.push_back(
              ArtifactFile{"media", destination, *shown.preview_path, copied->total_bytes, copied->sha256});
          preview_copied = true;
        } else if (copied.error().writing) {
          return std::unexpected(std::move(copied.error().error));
        }
      }
      // Without a preview of its own, a copied image shows itself. Nothing else may stand in as a
      // picture: a video or a PDF named as a preview would be offered as an image or a poster that
      // no viewer can draw, and HEIC is what the preview exists for.
      if (!preview_copied && file_copied && shown.is_image && extension != "heic" && extension != "heif") {
        shown.preview_path = shown.relative_path;
      }

      shown.copied_to_export = file_copied || preview_copied;
      // Counted once: by the retained file when there is one, by its preview only when the file
      // is gone. A file that could not be copied stays unavailable even when its preview made it.
      if (file_copied || (!source_present && preview_copied)) {
        ++result.copied_count;
      } else if (was_not_kept(record.retention)) {
        shown.not_kept_at_import = true;
        ++result.not_kept_count;
      } else if (record.retention == store::AttachmentRetention::Kept) {
        // The import found the file in the backup and kept it; only the library's copy failed us.
        shown.retained_copy_unavailable = true;
        ++result.retained_copy_unavailable_count;
      } else {
        shown.missing_from_backup = true;
        ++result.missing_count;
      }
    }
    result.by_message_id[record.message_id].push_back(std::move(shown));
  }
  return result;
}

std::expected<CopiedFile, CopyFailure> copy_file_with_sha256(const fs::path& source, const fs::path& destination) {
  const auto reading = [](int error) { return std::unexpected(CopyFailure{false, ExportError::filesystem(errno_code(error))}); };
  const auto writing = [](std::error_code error) { return std::unexpected(CopyFailure{true, ExportError::filesystem(error)}); };
  const int in = open_for_reading(source);
  if (in < 0) return reading(errno);
  const auto close_in = [in] { ::close(in); };
  if (destination.has_parent_path()) {
    if (auto made = create_private_directories(destination.parent_path()); !made) {
      close_in();
      return writing(made.error());
    }
  }
  // Written under a name of its own beside the destination (<name>.tmp-<pid>-<n>, 0600, made
  // exclusively) and renamed only when whole: a crash or a full disk never leaves a cut copy under
  // a media name, and the start after a crash knows the temporary by its name.
  static std::atomic<std::uint64_t> next_temporary{0};
  const std::string temporary =
      fmt::format("{}.tmp-{}-{}", destination.string(), ::getpid(), next_temporary.fetch_add(1));
  int out;
  do {
    out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  } while (out < 0 && errno == EINTR);
  if (out < 0) {
    const int error = errno;
    close_in();
    return writing(errno_code(error));
  }

  Sha256 hash;
  bool write_failed = false;
  auto copied = stream_file(in, [&](std::string_view chunk) -> std::expected<void, std::error_code> {
    hash.update(chunk);
    auto written = write_all(out, chunk);
    if (!written) write_failed = true;
    return written;
  });
  close_in();
  std::optional<CopyFailure> failure;
  if (!copied) failure = CopyFailure{write_failed, ExportError::filesystem(copied.error())};
  if (::close(out) != 0 && !failure) failure = CopyFailure{true, ExportError::filesystem(errno_code(errno))};
  if (!failure && ::rename(temporary.c_str(), destination.c_str()) != 0) {
    failure = CopyFailure{true, ExportError::filesystem(errno_code(errno))};
  }
  if (failure) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(*failure));
  }
  return CopiedFile{*copied, hash.finish_hex()};
}

ExportResult<ArtifactFile> hash_existing_artifact(std::string_view artifact_type, const fs::path& base_dir,
                                                  const fs::path& path) {
  const int fd = open_for_reading(path);
  if (fd < 0) return std::unexpected(ExportError::filesystem(errno_code(errno)));
  Sha256 hash;
  auto total = stream_file(fd, [&](std::string_view chunk) -> std::expected<void, std::error_code> {
    hash.update(chunk);
    return {};
  });
  ::close(fd);
  if (!total) return std::unexpected(ExportError::filesystem(total.error()));
  return ArtifactFile{std::string(artifact_type), path, relative_path_string(base_dir, path), *total,
                      hash.finish_hex()};
}

std::string relative_path_string(const fs::path& base, const fs::path& path) {
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& element : p) {
      if (!element.native().empty()) out.push_back(element.native());  // "a/" ends in an empty element
    }
    return out;
  };
  const auto base_parts = components(base);
  const auto path_parts = components(path);
  std::size_t skip = 0;
  if (base_parts.size() <= path_parts.size() && std::equal(base_parts.begin(), base_parts.end(), path_parts.begin())) {
    skip = base_parts.size();
  }
  std::string out;
  for (std::size_t i = skip; i < path_parts.size(); ++i) {
    if (i > skip) out += '/';
    // The root of an absolute path is the empty text before the first "/".
    if (path_parts[i] != "/") out += to_valid_utf8(path_parts[i]);
  }
  return out;
}

std::optional<std::string> file_extension(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const auto component = last_component(*name);
  if (!component) return std::nullopt;
  const auto dot = extension_dot(*component);
  if (!dot) return std::nullopt;
  return ascii_lower(component->substr(*dot + 1));
}

std::string sanitize_filename_component(std::string_view text) {
  // Every byte of a non-ASCII character becomes "-" here rather than one "-" per character; the
  // runs collapse below, so the result is the same.
  std::string out;
  out.reserve(text.size());
  bool pending_hyphen = false;
  for (const char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!keep) {
      pending_hyphen = true;
      continue;
    }
    if (pending_hyphen && !out.empty()) out += '-';
    pending_hyphen = false;
    out += c;
  }
  if (out.empty()) return "attachment";
  if (out.size() > kMaxFilenameComponentBytes) {
    out.resize(kMaxFilenameComponentBytes);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

std::vector<std::string> preview_link_urls(std::string_view text) {
  // Ill-formed bytes become U+FFFD first, so a word holding them is dropped like any other
  // word with U+FFFD.
  const std::string valid = to_valid_utf8(text);
  const std::string_view s = valid;
  std::vector<std::string> links;
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t space = white_space_length(s, i); space > 0) {
      i += space;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && white_space_length(s, i) == 0) ++i;
    const std::string_view word = s.substr(start, i - start);
    if (!word.starts_with("http://") && !word.starts_with("https://")) continue;
    if (word.find("\xEF\xBF\xBD") != std::string_view::npos) continue;
    if (is_metadata_namespace(word)) continue;
    links.emplace_back(word);
  }
  return links;
}

}  // namespace corvane::exports
