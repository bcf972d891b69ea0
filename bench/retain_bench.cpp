// corvane-bench retain: retaining attachment files, plain and encrypted, against the bare work on
// the same files in the same run:
//   - plain: the worker pool (copy + SHA-256 per file) against a bare loop that reads, writes and
//     hashes each file in turn in the same 1 MiB chunks; also the same jobs run one after another
//     on one thread, which shows the per-file cost without the pool;
//   - encrypted: the worker pool (AES-256-CBC decryption + SHA-256 per file) against a bare loop of
//     EVP decryption and hashing in the same chunks.
// Arguments: [MiB] [files] (default 2048 MiB in 32 files). Output goes to /dev/shm when it is there,
// so the disk's write-back does not drown the figures in noise.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/sms_ingest/attachment_retention.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = corvane::sms_ingest;
namespace eb = corvane::sms_ingest::encrypted_backup;
using corvane::bench::figure;
using corvane::bench::Stopwatch;

constexpr std::size_t kChunk = 1 << 20;

struct Sample {
  fs::path plain;
  eb::PreparedEncryptedBackupFile encrypted;
};

std::vector<unsigned char> key_for(std::size_t index) {
  std::vector<unsigned char> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(index * 31 + i * 7 + 1);
  return key;
}

// A file of `bytes` pseudo-random bytes (AES-CTR key stream) and its AES-256-CBC encryption with
// PKCS#7 padding and a zero IV, the way a backup stores it.
bool write_sample(const fs::path& plain, const fs::path& encrypted, std::size_t index, std::size_t bytes,
                  Sample& sample) {
  std::vector<unsigned char> chunk(kChunk), cipher(kChunk + 32);
  const auto key = key_for(index);
  unsigned char iv[16] = {};
  unsigned char counter[16] = {static_cast<unsigned char>(index)};
  EVP_CIPHER_CTX* stream = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(stream, EVP_aes_128_ctr(), nullptr, key.data(), counter);
  EVP_EncryptInit_ex(cbc, EVP_aes_256_cbc(), nullptr, key.data(), iv);
  std::FILE* p = std::fopen(plain.c_str(), "wb");
  std::FILE* e = std::fopen(encrypted.c_str(), "wb");
  bool ok = p != nullptr && e != nullptr;
  std::fill(chunk.begin(), chunk.end(), 0);
  for (std::size_t done = 0; ok && done < bytes;) {
    const int n = static_cast<int>(std::min(kChunk, bytes - done));
    int out = 0;
    EVP_EncryptUpdate(stream, chunk.data(), &out, chunk.data(), n);
    ok = std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), p) == static_cast<std::size_t>(n);
    EVP_EncryptUpdate(cbc, cipher.data(), &out, chunk.data(), n);
    ok = ok && std::fwrite(cipher.data(), 1, static_cast<std::size_t>(out), e) == static_cast<std::size_t>(out);
    done += static_cast<std::size_t>(n);
  }
  int out = 0;
  EVP_EncryptFinal_ex(cbc, cipher.data(), &out);
  ok = ok && std::fwrite(cipher.data(), 1, static_cast<std::size_t>(out), e) == static_cast<std::size_t>(out);
  EVP_CIPHER_CTX_free(stream);
  EVP_CIPHER_CTX_free(cbc);
  if (p != nullptr) ok = std::fclose(p) == 0 && ok;
  if (e != nullptr) ok = std::fclose(e) == 0 && ok;
  sample.plain = plain;
  sample.encrypted = eb::PreparedEncryptedBackupFile{encrypted, eb::SecretBytes(key), fs::file_size(encrypted), bytes};
  return ok;
}

std::size_t read_chunk(int fd, unsigned char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Read, write and hash each file in turn; decrypt first when `key` is given.
double bare_pass(const std::vector<Sample>& samples, const fs::path& out_dir, bool encrypted) {
  std::vector<unsigned char> chunk(kChunk), plain(kChunk + 32);
  Stopwatch watch;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const fs::path source = encrypted ? samples[i].encrypted.source_path : samples[i].plain;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out =
        ::open((out_dir / fmt::format("bare-{}", i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
    EVP_CIPHER_CTX* cipher = nullptr;
    if (encrypted) {
      unsigned char iv[16] = {};
      cipher = EVP_CIPHER_CTX_new();
      EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, samples[i].encrypted.key.data(), iv);
    }
    for (;;) {
      const std::size_t got = read_chunk(in, chunk.data(), chunk.size());
      if (got == 0) break;
      const unsigned char* data = chunk.data();
      int size = static_cast<int>(got);
      if (cipher != nullptr) {
        EVP_DecryptUpdate(cipher, plain.data(), &size, chunk.data(), static_cast<int>(got));
        data = plain.data();
      }
      if (::write(out, data, static_cast<std::size_t>(size)) != size) break;
      EVP_DigestUpdate(hash, data, static_cast<std::size_t>(size));
    }
    if (cipher != nullptr) {
      int size = 0;
      EVP_DecryptFinal_ex(cipher, plain.data(), &size);
      if (size > 0 && ::write(out, plain.data(), static_cast<std::size_t>(size)) == size) {
        EVP_DigestUpdate(hash, plain.data(), static_cast<std::size_t>(size));
      }
      EVP_CIPHER_CTX_free(cipher);
    }
    unsigned char digest[32];
    EVP_DigestFinal_ex(hash, digest, nullptr);
    EVP_MD_CTX_free(hash);
    ::close(out);
    ::close(in);
  }
  return watch.seconds();
}

std::vector<si::AttachmentIngestPlan> plans_for(const std::vector<Sample>& samples, const fs::path& out_dir,
                                                bool encrypted) {
  std::vector<si::AttachmentIngestPlan> plans(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    plans[i].candidate.rowid = id;
    plans[i].retain = true;
    si::AttachmentRetentionSource source = si::PlainAttachmentSource{samples[i].plain};
    if (encrypted) source = samples[i].encrypted;
    plans[i].retention_job =
        si::AttachmentRetentionJob{id, out_dir / "Attachments" / fmt::format("{}.bin", i), std::nullopt, source};
  }
  return plans;
}

// The pool over every job; answers the seconds, or a negative number when a file was not kept.
double pool_pass(const std::vector<si::AttachmentIngestPlan>& plans) {
  std::atomic<bool> cancel{false};
  Stopwatch watch;
  auto retained = si::retain_attachments_in_parallel(plans, si::heif_jpeg_preview_maker(), cancel, nullptr);
  const double seconds = watch.seconds();
  if (!retained || retained->size() != plans.size()) {
    std::fprintf(stderr, "retention failed: %s\n", retained ? "files missing" : retained.error().display().c_str());
    return -1;
  }
  return seconds;
}

// The same jobs one after another on this thread.
double sequential_pass(const std::vector<si::AttachmentIngestPlan>& plans) {
  Stopwatch watch;
  for (const auto& plan : plans) {
    if (!si::execute_attachment_retention_job(*plan.retention_job, si::heif_jpeg_preview_maker()).file) return -1;
  }
  return watch.seconds();
}

void clear(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

CORVANE_BENCHMARK(retain) {
  const std::size_t mib = args.empty() ? 2048 : std::stoul(args[0]);
  const std::size_t files = args.size() < 2 ? 32 : std::max<std::size_t>(1, std::stoul(args[1]));
  auto dir = corvane::TempDir::create("corvane-bench-retain-");
  if (!dir) return 1;
  std::optional<corvane::TempDir> in_memory;
  if (fs::is_directory("/dev/shm")) {
    if (auto made = corvane::TempDir::create("corvane-bench-retain-", "/dev/shm")) in_memory.emplace(std::move(*made));
  }
  const fs::path out_dir = in_memory ? in_memory->path() : dir->path() / "out";
  fs::create_directories(out_dir);

  const std::size_t bytes_per_file = mib * 1024 * 1024 / files;
  std::vector<Sample> samples(files);
  for (std::size_t i = 0; i < files; ++i) {
    if (!write_sample(*dir / fmt::format("{}.plain", i), *dir / fmt::format("{}.enc", i), i, bytes_per_file,
                      samples[i])) {
      std::fprintf(stderr, "could not write the sample files\n");
      return 1;
    }
  }
  const double total_mib = static_cast<double>(bytes_per_file * files) / (1024.0 * 1024.0);

  // Best of three, alternating with the bare pass, once the sources are in the page cache.
  const auto plain_plans = plans_for(samples, out_dir, false);
  const auto encrypted_plans = plans_for(samples, out_dir, true);
  bare_pass(samples, out_dir, false);
  clear(out_dir);
  bare_pass(samples, out_dir, true);
  clear(out_dir);
  double bare_plain = 1e9, pool_plain = 1e9, one_plain = 1e9, bare_encrypted = 1e9, pool_encrypted = 1e9;
  for (int round = 0; round < 3; ++round) {
    bare_plain = std::min(bare_plain, bare_pass(samples, out_dir, false));
    clear(out_dir);
    const double pool = pool_pass(plain_plans);
    clear(out_dir);
    const double one = sequential_pass(plain_plans);
    clear(out_dir);
    bare_encrypted = std::min(bare_encrypted, bare_pass(samples, out_dir, true));
    clear(out_dir);
    const double pool_enc = pool_pass(encrypted_plans);
    clear(out_dir);
    if (pool < 0 || one < 0 || pool_enc < 0) return 1;
    pool_plain = std::min(pool_plain, pool);
    one_plain = std::min(one_plain, one);
    pool_encrypted = std::min(pool_encrypted, pool_enc);
  }

  figure("total_mib", total_mib);
  figure("files", static_cast<double>(files));
  figure("workers", static_cast<double>(si::attachment_worker_count(files)));
  figure("output_in_memory", in_memory ? 1 : 0);
  figure("bare_copy_sha256_s", bare_plain);
  figure("retain_plain_s", pool_plain);
  figure("retain_plain_one_thread_s", one_plain);
  figure("bare_copy_sha256_mib_per_s", total_mib / bare_plain);
  figure("retain_plain_mib_per_s", total_mib / pool_plain);
  figure("bare_decrypt_sha256_s", bare_encrypted);
  figure("retain_encrypted_s", pool_encrypted);
  figure("retain_encrypted_mib_per_s", total_mib / pool_encrypted);
  figure("one_thread_ratio", one_plain / bare_plain);
  figure("encrypted_ratio", pool_encrypted / bare_encrypted);
  figure("plain_ratio", pool_plain / bare_plain);
  return 0;
}
