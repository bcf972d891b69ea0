// corvane-bench unlock: unlocking an encrypted backup whose keybag asks for the real iteration
// count (DPIC 10,000,000), and decrypting a 256 MiB file with its SHA-256, each against the bare
// library operation on the same input in the same run:
//   - unlock against PBKDF2-HMAC-SHA256 (DPIC) + PBKDF2-HMAC-SHA1 (ITER) of the same parameters;
//   - decryption + SHA-256 to a file against a bare EVP AES-256-CBC loop over the same bytes, read
//     and written in the same 1 MiB chunks.
// Arguments: [MiB] (default 256). The backup is written by tests/fixtures/encrypted_backup.py.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/sms_ingest/encrypted_backup/files.hpp"
#include "corvane/sms_ingest/encrypted_backup/unlock.hpp"

namespace {

namespace fs = std::filesystem;
namespace eb = corvane::sms_ingest::encrypted_backup;
using corvane::bench::figure;
using corvane::bench::Stopwatch;

constexpr const char* kPassword = "bench password";
constexpr std::uint32_t kDpic = 10'000'000;
constexpr std::uint32_t kIter = 10'000;

std::uint32_t be32(const std::vector<std::uint8_t>& v) {
  return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

double bare_pbkdf2(const eb::Keybag& keybag) {
  const auto& dpsl = keybag.attributes.at("DPSL");
  const auto& salt = keybag.attributes.at("SALT");
  unsigned char first[32], second[32];
  Stopwatch watch;
  PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(std::strlen(kPassword)), dpsl.data(), static_cast<int>(dpsl.size()),
                    static_cast<int>(be32(keybag.attributes.at("DPIC"))), EVP_sha256(), 32, first);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(first), 32, salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(be32(keybag.attributes.at("ITER"))), EVP_sha1(), 32, second);
  return watch.seconds();
}

// Read, decrypt and write in 1 MiB chunks, nothing else.
double bare_decrypt(const eb::PreparedEncryptedBackupFile& file, const fs::path& destination) {
  std::vector<unsigned char> chunk(1 << 20);
  Stopwatch watch;
  const int in = ::open(file.source_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, file.key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (;;) {
    std::size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n = ::read(in, chunk.data() + got, chunk.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) break;
    int written = 0;
    EVP_DecryptUpdate(ctx, chunk.data(), &written, chunk.data(), static_cast<int>(got));
    if (::write(out, chunk.data(), static_cast<std::size_t>(written)) != written) break;
  }
  EVP_CIPHER_CTX_free(ctx);
  ::close(out);
  ::close(in);
  return watch.seconds();
}

}  // namespace

CORVANE_BENCHMARK(unlock) {
  const int mib = args.empty() ? 256 : std::stoi(args[0]);
  auto dir = corvane::TempDir::create("corvane-bench-unlock-");
  if (!dir) return 1;
  corvane::ProcessOptions options;
  options.timeout = std::chrono::minutes(10);
  auto made = corvane::run_process(
      {"/usr/bin/python3", "-B", "-E", "-s", CORVANE_SOURCE_DIR "/tests/fixtures/encrypted_backup.py", dir->path(),
       "twin", "--password", kPassword, "--dpic", std::to_string(kDpic), "--iter", std::to_string(kIter), "--only-sms",
       "--no-plain", "--big-mib", std::to_string(mib)},
      options);
  if (!made || !made->succeeded()) {
    std::fprintf(stderr, "the fixture generator failed: %s\n", made ? made->stderr_text.c_str() : "not started");
    return 1;
  }
  const fs::path backup = *dir / "encrypted";

  // Best of three, alternating with the bare derivation (other work on the machine shifts single runs).
  double unlock_s = 1e9, pbkdf2_s = 1e9;
  std::optional<eb::UnlockedBackup> unlocked;
  for (int round = 0; round < 3; ++round) {
    Stopwatch watch;
    auto opened = eb::unlock_backup(backup, kPassword, nullptr);
    unlock_s = std::min(unlock_s, watch.seconds());
    if (!opened) {
      std::fprintf(stderr, "unlock failed: %s\n", opened.error().display().c_str());
      return 1;
    }
    unlocked.emplace(std::move(*opened));
    pbkdf2_s = std::min(pbkdf2_s, bare_pbkdf2(unlocked->keybag));
  }

  auto prepared = eb::prepare_backup_file_from_unlocked(*unlocked, nullptr, "Library/Fixture/bench.bin", "HomeDomain");
  if (!prepared) {
    std::fprintf(stderr, "prepare failed: %s\n", prepared.error().display().c_str());
    return 1;
  }
  // The decrypted copies go to memory (/dev/shm) when it is there: the disk's write-back would
  // otherwise drown both figures in noise from whatever else the machine is writing.
  std::optional<corvane::TempDir> in_memory;
  if (fs::is_directory("/dev/shm")) {
    if (auto made_shm = corvane::TempDir::create("corvane-bench-unlock-", "/dev/shm"))
      in_memory.emplace(std::move(*made_shm));
  }
  const fs::path out_dir = in_memory ? in_memory->path() : dir->path();
  const fs::path ours = out_dir / "decrypted.bin";
  const fs::path bare = out_dir / "bare.bin";
  // Best of five, alternating, once the file is in the page cache.
  bare_decrypt(*prepared, bare);
  double decrypt_s = 1e9, bare_s = 1e9;
  for (int round = 0; round < 5; ++round) {
    bare_s = std::min(bare_s, bare_decrypt(*prepared, bare));
    Stopwatch watch;
    auto copy = eb::decrypt_prepared_file_to_path(*prepared, ours);
    decrypt_s = std::min(decrypt_s, watch.seconds());
    if (!copy) {
      std::fprintf(stderr, "decryption failed: %s\n", copy.error().display().c_str());
      return 1;
    }
  }

  figure("dpic", kDpic);
  figure("iter", kIter);
  figure("file_mib", mib);
  figure("output_in_memory", in_memory ? 1 : 0);
  figure("unlock_s", unlock_s);
  figure("bare_pbkdf2_s", pbkdf2_s);
  figure("decrypt_sha256_s", decrypt_s);
  figure("bare_decrypt_s", bare_s);
  figure("decrypt_sha256_mib_per_s", mib / decrypt_s);
  figure("unlock_ratio", unlock_s / pbkdf2_s);
  figure("decrypt_ratio", decrypt_s / bare_s);
  return 0;
}
