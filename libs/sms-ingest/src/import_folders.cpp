#include "corvane/sms_ingest/import_folders.hpp"

#include "corvane/common/private_files.hpp"

namespace corvane::sms_ingest {
namespace fs = std::filesystem;
namespace {

// True when this call made the folder, false when it was there already.
IngestResult<bool> make_folder(const fs::path& dir) {
  auto made = create_private_directories(dir);
  if (!made) return std::unexpected(IngestError::filesystem(made.error(), dir));
  return *made;
}

}  // namespace

ImportFolders ImportFolders::for_import(const IngestRequest& request, std::string_view import_id) {
  // A library path without a folder lies in the current folder, and so do its avatars.
  return ImportFolders(request.retained_media_root / import_id,
                       request.library_db_path.parent_path() / "contact-avatars" / import_id);
}

IngestResult<void> ImportFolders::create_retained_media_dir() {
  auto made = make_folder(retained_media_dir_);
  if (!made) return std::unexpected(made.error());
  made_retained_media_dir_ = made_retained_media_dir_ || *made;
  return {};
}

IngestResult<void> ImportFolders::create_contact_avatars_dir() {
  auto made = make_folder(contact_avatars_dir_);
  if (!made) return std::unexpected(made.error());
  made_contact_avatars_dir_ = made_contact_avatars_dir_ || *made;
  return {};
}

void ImportFolders::remove_created() {
  std::error_code ec;
  if (made_retained_media_dir_) fs::remove_all(retained_media_dir_, ec);
  if (made_contact_avatars_dir_) fs::remove_all(contact_avatars_dir_, ec);
  made_retained_media_dir_ = false;
  made_contact_avatars_dir_ = false;
}

}  // namespace corvane::sms_ingest
