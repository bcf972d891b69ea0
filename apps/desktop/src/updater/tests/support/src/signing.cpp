/*
 * Drives the minisign tool and reads back the files it writes: the constructor makes a key pair in
 * a folder of its own, and sign() uses the secret key kept there for each signature.
 */
#include "corvane/updater_test_support/signing.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "corvane/common/process.hpp"
#include "run_tool.hpp"

namespace corvane::updater::testing {
namespace {

namespace fs = std::filesystem;

void run_minisign(const std::vector<std::string>& args) { run_tool("minisign", args); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

MinisignKeys::MinisignKeys() {
  auto folder = TempDir::create("corvane-minisign-");
  if (!folder) fail("temporary folder: " + folder.error().message());
  folder_ = std::move(*folder);
  // -W makes a key without a password, so later calls to sign() run without a prompt.
  run_minisign({"-G", "-W", "-p", folder_ / "key.pub", "-s", folder_ / "key.sec"});
  public_key_file_text_ = read_text(folder_ / "key.pub");
  std::istringstream lines(public_key_file_text_);
  std::string line;
  std::getline(lines, line);  // untrusted comment
  std::getline(lines, public_key_);
}

std::string MinisignKeys::sign(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
  // The suffix is added to the full name, so "package" gives "package.minisig" in the same folder.
  // Signing the same file again writes to the same path, but the texts returned earlier are
  // unaffected.
  const fs::path signature = fs::path(file).concat(".minisig");
  std::vector<std::string> args = {"-S", "-s", folder_ / "key.sec", "-m", file, "-x", signature, "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  run_minisign(args);
  return read_text(signature);
}

}  // namespace corvane::updater::testing
