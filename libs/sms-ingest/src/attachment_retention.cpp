#include "corvane/sms_ingest/attachment_retention.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "encrypted_backup/fd_io.hpp"
#include "path_names.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using encrypted_backup::FileDescriptor;
using encrypted_backup::last_error;

constexpr std::string_view kStage = "importing_attachments";
constexpr std::string_view kLabel = "Retaining media locally";
constexpr double kStageStart = 0.8;
constexpr double kStageSpan = 0.17;
constexpr std::string_view kPreviewMimeType = "image/jpeg";

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Paths compared as the file they name: "a/./b" and "a/b" are one file.
std::string path_key(const fs::path& path) { return path.lexically_normal().native(); }

std::string source_key(const AttachmentRetentionSource& source) {
  if (const auto* plain = std::get_if<PlainAttachmentSource>(&source)) return path_key(plain->path);
  return path_key(std::get<encrypted_backup::PreparedEncryptedBackupFile>(source).source_path);
}

struct CopiedFile {
  std::uint64_t byte_count = 0;
  std::string sha256;
};

// Streams the source into the destination in chunks, hashing what is written: each file is read
// once and never held whole in memory.
IngestResult<CopiedFile> copy_with_hash(const fs::path& source, const fs::path& destination) {
  if (auto made = create_private_directories(destination.parent_path()); !made) {
    return std::unexpected(IngestError::filesystem(made.error(), destination.parent_path()));
  }
  // Read where it stands in the backup, never through a symbolic link (backup_files.hpp).
  auto opened = backup_probe::open_hashed_backup_file(source);
  if (!opened) return std::unexpected(IngestError::filesystem(opened.error(), source));
  FileDescriptor in(opened->release());
  FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (!out) return std::unexpected(IngestError::filesystem(last_error(), destination));

  std::vector<std::uint8_t> chunk(kAttachmentCopyChunk);
  Sha256 hash;
  CopiedFile copied;
  for (;;) {
    auto got = encrypted_backup::read_fully(in.get(), chunk.data(), chunk.size());
    if (!got) return std::unexpected(IngestError::filesystem(got.error(), source));
    if (*got == 0) break;
    if (auto put = encrypted_backup::write_fully(out.get(), chunk.data(), *got); !put) {
      return std::unexpected(IngestError::filesystem(put.error(), destination));
    }
    hash.update(std::span<const std::uint8_t>(chunk.data(), *got));
    copied.byte_count += *got;
    if (*got < chunk.size()) break;
  }
  if (auto closed = out.close(); !closed) return std::unexpected(IngestError::filesystem(closed.error(), destination));
  copied.sha256 = hash.finish_hex();
  return copied;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// What the worker pool carries out: one job per destination file, in plan order.
struct RetentionWork {
  std::deque<AttachmentRetentionJob> jobs;
  // The id of the job that writes a file -> every attachment that file serves (itself first).
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> served;
  std::size_t attachment_count = 0;  // plans with a job
  std::size_t settled = 0;           // of those, settled without running (their destination was taken)
};

RetentionWork plan_retention_work(const std::vector<AttachmentIngestPlan>& plans) {
  RetentionWork work;
  // destination -> (the job writing it, its source)
  std::unordered_map<std::string, std::pair<std::int64_t, std::string>> writers;
  for (const auto& plan : plans) {
    if (!plan.retention_job) continue;
    const AttachmentRetentionJob& job = *plan.retention_job;
    ++work.attachment_count;
    std::string destination = path_key(job.destination_path);
    std::string source = source_key(job.source);
    const auto writer = writers.find(destination);
    if (writer == writers.end()) {
      writers.emplace(std::move(destination), std::pair{job.attachment_id, std::move(source)});
      work.served[job.attachment_id].push_back(job.attachment_id);
      work.jobs.push_back(job);
    } else if (writer->second.second == source) {
      work.served[writer->second.first].push_back(job.attachment_id);
    } else {
      // Another file of the backup under the same name: sharing would show the wrong bytes.
      fmt::print(stderr,
                 "warning: could not retain attachment {} to {}: the file is already retained for attachment {}\n",
                 job.attachment_id, display_path(job.destination_path), writer->second.first);
      ++work.settled;
    }
  }
  // A preview is written beside its image; it must not be another job's file or preview.
  std::unordered_set<std::string> taken;
  for (const auto& [destination, writer] : writers) taken.insert(destination);
  for (auto& job : work.jobs) {
    if (!job.preview_hint) continue;
    if (!taken.insert(path_key(attachment_preview_path(job.destination_path))).second) job.preview_hint.reset();
  }
  return work;
}

// An unbounded channel from the workers to the collector. It is closed for the collector once
// every sender has gone; results sent after the collector stopped listening are dropped.
class ResultChannel {
 public:
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    --senders_;
    changed_.notify_all();
  }
  // False when the collector is gone.
  bool send(AttachmentRetentionResult result) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    items_.push_back(std::move(result));
    changed_.notify_all();
    return true;
  }
  // The next result; absent once the channel is empty and has no sender left.
  std::optional<AttachmentRetentionResult> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    AttachmentRetentionResult result = std::move(items_.front());
    items_.pop_front();
    return result;
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<AttachmentRetentionResult> items_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

struct SharedState {
  std::mutex queue_mutex;
  std::deque<AttachmentRetentionJob> queue;
  ResultChannel channel;
  // One flag per worker, written by that worker only and read after it has been joined.
  std::vector<char> ended_abnormally;
  // What ended each such worker, in the same way.
  std::vector<std::string> failure;
};

// What an exception that ended a worker says: a filesystem failure in its own words and with its
// path (a full disk reads "No space left on device"), anything else by its text.
std::string describe_exception() {
  try {
    throw;
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.path1().empty()) return error.code().message();
    return fmt::format("{}: {}", error.code().message(), display_path(error.path1()));
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& error) {
    return to_valid_utf8(error.what());
  } catch (...) {
    return "an unknown error";
  }
}

void run_worker(SharedState& shared, std::size_t index, const ImagePreviewMaker& previews,
                const std::atomic<bool>& cancel) {
  // An exception must not leave the thread (that would end the process): the worker stops, and
  // the collector reports it as a worker that ended abnormally.
  try {
    for (;;) {
      if (cancel.load()) break;
      std::optional<AttachmentRetentionJob> job;
      {
        std::lock_guard lock(shared.queue_mutex);
        if (shared.queue.empty()) break;
        job.emplace(std::move(shared.queue.front()));
        shared.queue.pop_front();
      }
      if (!shared.channel.send(execute_attachment_retention_job(std::move(*job), previews))) break;
    }
  } catch (...) {
    shared.ended_abnormally[index] = 1;
    try {
      shared.failure[index] = describe_exception();
    } catch (...) {
    }
  }
  shared.channel.drop_sender();
}

// The started workers. Every way out of the collector passes through the destructor, which
// empties the queue (a running job still finishes) and waits for all of them.
class WorkerThreads {
 public:
  explicit WorkerThreads(SharedState& shared) : shared_(shared) { threads_.reserve(kMaxAttachmentWorkers); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() {
    {
      std::lock_guard lock(shared_.queue_mutex);
      shared_.queue.clear();
    }
    shared_.channel.drop_receiver();
    join_all();
  }

  void start(const ImagePreviewMaker& previews, const std::atomic<bool>& cancel) {
    const std::size_t index = threads_.size();
    shared_.channel.add_sender();
    try {
      threads_.emplace_back(run_worker, std::ref(shared_), index, std::cref(previews), std::cref(cancel));
    } catch (...) {
      shared_.channel.drop_sender();
      throw;
    }
  }

  // In start order.
  void join_all() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  bool any_ended_abnormally() const {
    return std::ranges::any_of(shared_.ended_abnormally, [](char flag) { return flag != 0; });
  }
  // What ended the first worker that ended abnormally.
  std::string first_failure() const {
    for (std::size_t i = 0; i < shared_.ended_abnormally.size() && i < shared_.failure.size(); ++i) {
      if (shared_.ended_abnormally[i] != 0 && !shared_.failure[i].empty()) return shared_.failure[i];
    }
    return "an unknown error";
  }

 private:
  SharedState& shared_;
  std::vector<std::thread> threads_;
};

IngestError worker_panicked(const WorkerThreads& workers) {
  return IngestError::filesystem(fmt::format("an attachment could not be kept: {}", workers.first_failure()));
}

}  // namespace

std::size_t attachment_worker_count(std::size_t jobs, std::size_t available) {
  const std::size_t parallelism = available == 0 ? 2 : available;
  return std::clamp<std::size_t>(std::min(jobs, parallelism), 1, kMaxAttachmentWorkers);
}

std::size_t attachment_worker_count(std::size_t jobs) {
  return attachment_worker_count(jobs, std::thread::hardware_concurrency());
}

fs::path attachment_preview_path(const fs::path& destination) {
  const std::string name = to_valid_utf8(destination.filename().native());
  std::string stem(detail::file_name_stem(name));
  if (stem.empty()) stem = "attachment";
  return destination.parent_path() / (stem + ".preview.jpg");
}

RetainedAttachmentFile build_retained_attachment_file(std::uint64_t byte_count, const fs::path& destination,
                                                      std::string sha256,
                                                      const std::optional<std::string>& preview_hint,
                                                      const ImagePreviewMaker& previews) {
  RetainedAttachmentFile file{destination, std::move(sha256), std::nullopt, std::nullopt, byte_count};
  const std::string hint = ascii_lowercase(trim(preview_hint.value_or("")));
  if (hint != "image/heic" && hint != "image/heif") return file;

  // A preview is a convenience: whatever keeps it from being made, the retained copy stands.
  const fs::path preview = attachment_preview_path(destination);
  if (auto made = create_private_directories(preview.parent_path()); !made) {
    fmt::print(stderr, "warning: could not make a preview of {}: {}\n", display_path(destination),
               IngestError::filesystem(made.error(), preview.parent_path()).display());
    return file;
  }
  auto made = previews.make_jpeg_preview(destination, preview, kPreviewMaxSide);
  if (!made) {
    remove_quietly(preview);
    fmt::print(stderr, "warning: could not make a preview of {}: {}\n", display_path(destination), made.error());
    return file;
  }
  file.preview_disk_path = preview;
  file.preview_mime_type = std::string(kPreviewMimeType);
  return file;
}

AttachmentRetentionResult execute_attachment_retention_job(AttachmentRetentionJob job,
                                                           const ImagePreviewMaker& previews) {
  const fs::path& destination = job.destination_path;
  (void)create_private_directories(destination.parent_path());

  if (const auto* plain = std::get_if<PlainAttachmentSource>(&job.source)) {
    auto copied = copy_with_hash(plain->path, destination);
    if (!copied) {
      fmt::print(stderr, "warning: could not retain attachment {} to {}: {}\n", job.attachment_id,
                 display_path(destination), copied.error().display());
      remove_quietly(destination);
      return {job.attachment_id, std::nullopt};
    }
    return {job.attachment_id, build_retained_attachment_file(copied->byte_count, destination,
                                                              std::move(copied->sha256), job.preview_hint, previews)};
  }

  const auto& prepared = std::get<encrypted_backup::PreparedEncryptedBackupFile>(job.source);
  auto decrypted = encrypted_backup::decrypt_prepared_file_to_path(prepared, destination);
  if (!decrypted) {
    fmt::print(stderr, "warning: could not retain encrypted attachment {} to {}: {}\n", job.attachment_id,
               display_path(destination), decrypted.error().display());
    remove_quietly(destination);
    return {job.attachment_id, std::nullopt};
  }
  return {job.attachment_id,
          build_retained_attachment_file(decrypted->written_bytes, destination, std::move(decrypted->sha256_hex),
                                         job.preview_hint, previews)};
}

IngestResult<RetainedAttachmentMap> retain_attachments_in_parallel(const std::vector<AttachmentIngestPlan>& plans,
                                                                   const ImagePreviewMaker& previews,
                                                                   const std::atomic<bool>& cancel,
                                                                   const ProgressCallback& callback) {
  RetentionWork work = plan_retention_work(plans);
  RetainedAttachmentMap retained;
  if (work.jobs.empty()) return retained;

  const std::size_t total = work.attachment_count;
  SharedState shared;
  shared.ended_abnormally.assign(attachment_worker_count(work.jobs.size()), 0);
  shared.failure.assign(shared.ended_abnormally.size(), std::string());
  shared.queue = std::move(work.jobs);
  WorkerThreads workers(shared);
  for (std::size_t i = 0; i < shared.ended_abnormally.size(); ++i) {
    try {
      workers.start(previews, cancel);
    } catch (const std::exception& error) {
      // The destructor empties the queue and waits for the workers already running.
      return std::unexpected(
          IngestError::filesystem(fmt::format("attachment worker thread could not be started: {}", error.what())));
    }
  }

  std::size_t received = work.settled;
  while (received < total) {
    if (cancel.load()) {
      workers.join_all();
      if (workers.any_ended_abnormally()) return std::unexpected(worker_panicked(workers));
      return std::unexpected(IngestError::cancelled());
    }
    auto result = shared.channel.receive();
    if (!result) {
      // Every worker ended before all results came.
      workers.join_all();
      if (workers.any_ended_abnormally()) return std::unexpected(worker_panicked(workers));
      if (cancel.load()) return std::unexpected(IngestError::cancelled());
      return std::unexpected(
          IngestError::filesystem("attachment worker channel closed unexpectedly: receiving on a closed channel"));
    }
    const auto& served = work.served[result->attachment_id];
    received += served.size();
    if (result->file) {
      for (const std::int64_t id : served) retained.insert_or_assign(id, *result->file);
    }
    const double done = std::min(static_cast<double>(received) / static_cast<double>(total), 1.0);
    if (auto reported =
            report_progress(cancel, callback, kStage, kLabel, fmt::format("{} of {} attachments", received, total),
                            kStageStart + kStageSpan * done);
        !reported) {
      return std::unexpected(reported.error());
    }
  }
  workers.join_all();
  if (workers.any_ended_abnormally()) return std::unexpected(worker_panicked(workers));
  return retained;
}

}  // namespace corvane::sms_ingest
