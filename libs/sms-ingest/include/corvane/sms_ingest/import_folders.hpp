// The two folders an import may write files into, and which of them this run made.
#pragma once

#include <filesystem>
#include <string_view>

#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/request.hpp"

namespace corvane::sms_ingest {

// Clean-up after a failed import removes only the folders this run made: a folder that was there
// before (another import's, named after the same millisecond, or one left by a crash) is not this
// run's to delete. So every step that writes files makes its folder through this record.
class ImportFolders {
 public:
  ImportFolders(std::filesystem::path retained_media_dir, std::filesystem::path contact_avatars_dir)
      : retained_media_dir_(std::move(retained_media_dir)), contact_avatars_dir_(std::move(contact_avatars_dir)) {}

  // <retained_media_root>/<import id> and <library folder>/contact-avatars/<import id>.
  static ImportFolders for_import(const IngestRequest& request, std::string_view import_id);

  const std::filesystem::path& retained_media_dir() const { return retained_media_dir_; }
  const std::filesystem::path& contact_avatars_dir() const { return contact_avatars_dir_; }

  // Creates the folder with its missing parents (Filesystem on failure).
  IngestResult<void> create_retained_media_dir();
  IngestResult<void> create_contact_avatars_dir();

  // Removes, with everything in them, the retained-media and then the contact-avatars folder when
  // this run made them. Errors are ignored.
  void remove_created();

 private:
  std::filesystem::path retained_media_dir_;
  std::filesystem::path contact_avatars_dir_;
  bool made_retained_media_dir_ = false;
  bool made_contact_avatars_dir_ = false;
};

}  // namespace corvane::sms_ingest
