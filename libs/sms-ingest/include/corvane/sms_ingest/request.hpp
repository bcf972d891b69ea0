// What a caller hands to an import.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::sms_ingest {

struct IngestRequest {
  std::string backup_path;                    // the backup folder as the caller names it
  std::filesystem::path library_db_path;      // the library file
  std::filesystem::path retained_media_root;  // the import's retained-media folder is made below it
  // 64 lowercase hexadecimal digits; absent opens a plaintext library.
  std::optional<std::string> library_key;
  bool retain_media = false;               // keep copies of attachment files
  bool include_video_attachments = false;  // keep video and audio attachments too
  // The backup folder is a snapshot that kept only the files the import was asked to keep, so a
  // file it lacks may still have been in the phone's backup.
  bool backup_files_trimmed = false;
};

}  // namespace corvane::sms_ingest
