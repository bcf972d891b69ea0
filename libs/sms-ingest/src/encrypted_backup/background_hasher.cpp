/*
 * Runs one helper thread that feeds queued chunks to the caller's hash in the order they were
 * submitted. One mutex and one condition variable guard the queue and the stop flag. The hash is
 * updated outside that lock, so the caller may touch it only once the queue has drained.
 */
#include "background_hasher.hpp"

#include <system_error>

namespace corvane::sms_ingest::encrypted_backup {

std::unique_ptr<BackgroundHasher> BackgroundHasher::start(Sha256& hash) {
  std::unique_ptr<BackgroundHasher> hasher(new BackgroundHasher(hash));
  try {
    hasher->thread_ = std::thread([raw = hasher.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return hasher;
}

BackgroundHasher::~BackgroundHasher() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty(); });
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundHasher::wait_below(std::size_t limit) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pending_.size() < limit; });
}

void BackgroundHasher::submit(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(bytes);
  }
  changed_.notify_all();
}

void BackgroundHasher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    const auto bytes = pending_.front();
    lock.unlock();
    hash_.update(bytes);
    lock.lock();
    // Removed only after hashing, so the queue size still counts the chunk in progress and
    // wait_below(1) cannot return while its bytes are being read.
    pending_.pop_front();
    changed_.notify_all();
  }
}

}  // namespace corvane::sms_ingest::encrypted_backup
