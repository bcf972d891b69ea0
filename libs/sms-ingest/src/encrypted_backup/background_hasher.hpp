// SHA-256 of a stream of chunks, computed on a helper thread while the caller produces the next
// chunks. SHA-256 runs several times slower than AES-CBC decryption; overlapping the two makes
// decrypting and hashing a large file cost about as much as decrypting it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "corvane/common/hash.hpp"

namespace corvane::sms_ingest::encrypted_backup {

class BackgroundHasher {
 public:
  // Nothing when no thread can be started; the caller then hashes on its own thread.
  static std::unique_ptr<BackgroundHasher> start(Sha256& hash);

  // Waits for every submitted chunk, then ends the thread.
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // Blocks until fewer than `limit` chunks wait to be hashed: with `limit` buffers taking turns,
  // the buffer about to be refilled has then been hashed.
  void wait_below(std::size_t limit);
  // The bytes must stay untouched until wait_below or finish says they are done.
  void submit(std::span<const std::uint8_t> bytes);
  // Blocks until every submitted chunk is hashed.
  void finish() { wait_below(1); }

 private:
  explicit BackgroundHasher(Sha256& hash) : hash_(hash) {}
  void run();

  Sha256& hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const std::uint8_t>> pending_;  // the front one is being hashed
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::sms_ingest::encrypted_backup
