// Keys and signatures made by the minisign tool itself, the independent oracle for the updater's
// verification.
#pragma once

#include <filesystem>
#include <string>

#include "corvane/common/temp_dir.hpp"

namespace corvane::updater::testing {

class MinisignKeys {
 public:
  // A new key pair without a password, in a private folder. Aborts the test program with the
  // tool's output when minisign fails or is not installed.
  MinisignKeys();

  // The base64 line of the public key, and the whole .pub file.
  const std::string& public_key() const { return public_key_; }
  const std::string& public_key_file_text() const { return public_key_file_text_; }

  // The text of the signature file for `file`: prehashed (the tool's default) or legacy, with this
  // trusted comment.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "corvane update test") const;

 private:
  TempDir folder_;
  std::string public_key_;
  std::string public_key_file_text_;
};

}  // namespace corvane::updater::testing
