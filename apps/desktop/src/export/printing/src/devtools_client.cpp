/*
 * Carries DevTools commands to the browser and their answers back over two non-blocking pipes. A
 * command is serialized, written with its closing NUL, and then messages are read one by one until
 * the answer with its id and session turns up; one deadline covers both halves. Bytes read past a
 * message stay in a buffer for the next read, so the calls share state and have to follow one
 * another. While waiting, crash events of the watched page and the end of the browser's process
 * cut the wait short. The browser's own ends must be closed here once it has them, or its exit
 * cannot show as end of file.
 */
#include "corvane/export_printing/devtools_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::report {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using exports::ExportError;

namespace {

// Room added to the buffer before a read; what the read did not fill is cut off again.
constexpr std::size_t kReadChunk = 1 << 20;
// How often a wait looks whether the watched browser's process has ended.
constexpr int kBrowserCheckMs = 250;

std::string timed_out(std::chrono::milliseconds deadline) {
  return fmt::format("no answer within {}", describe_deadline(deadline));
}

std::string system_text(int error) { return std::generic_category().message(error); }

// What is left until `deadline`, as poll() takes it: rounded up, so that a wait never ends early.
int poll_timeout(Clock::time_point deadline) {
  // With 0.2 ms left this gives 1, and with two minutes left 60000. Because of that cap a poll
  // that returns 0 does not prove the deadline has passed, so callers compare the clock as well.
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end this process. While
// an instance lives the signal is blocked in this thread; one raised meanwhile is taken back
// (unless one was pending already), and the write fails with EPIPE instead.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // Has to be noted before any write: a signal that was already pending belongs to someone else
    // and must survive the destructor.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  // A copy would restore the signal mask a second time.
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        // Takes the pending signal without waiting. This must come before the old mask is
        // restored, because unblocking would deliver the signal at once.
        while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t sigpipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

void close_fd(int& fd) {
  // The field becomes -1 together with the close, so a second call does nothing and cannot close a
  // descriptor number that has since been given to something else.
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

}  // namespace

std::string describe_deadline(std::chrono::milliseconds deadline) {
  const auto ms = deadline.count();
  // 1500 ms reads "1500 ms", since only whole seconds are written as seconds; 30000 ms reads "30
  // seconds".
  if (ms % 1000 != 0) return fmt::format("{} ms", ms);
  return ms == 1000 ? std::string("1 second") : fmt::format("{} seconds", ms / 1000);
}

std::expected<std::vector<ChromeDevToolsTarget>, std::string> parse_devtools_targets(const json& result) {
  if (!result.is_object()) return std::unexpected(std::string("the target list is not a JSON object"));
  const auto infos = result.find("targetInfos");
  if (infos == result.end() || !infos->is_array()) {
    return std::unexpected(std::string("the target list has no array `targetInfos`"));
  }
  std::vector<ChromeDevToolsTarget> targets;
  targets.reserve(infos->size());
  for (const json& entry : *infos) {
    if (!entry.is_object()) return std::unexpected(std::string("a target is not a JSON object"));
    ChromeDevToolsTarget target;
    // Pairs each member name with the field it fills, so that the three get the same check. A
    // missing member and one that is not text give the same error.
    const std::pair<const char*, std::string*> required[] = {
        {"targetId", &target.id}, {"type", &target.type}, {"url", &target.url}};
    for (const auto& [name, field] : required) {
      const auto member = entry.find(name);
      if (member == entry.end() || !member->is_string()) {
        return std::unexpected(fmt::format("a target lacks the text member `{}`", name));
      }
      *field = member->get<std::string>();
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

// --- The pipes ---

DevToolsPipe::DevToolsPipe(int commands, int answers, int browser_commands, int browser_answers)
    : commands_(commands), answers_(answers), browser_commands_(browser_commands), browser_answers_(browser_answers) {}

// The source is left with -1 in its descriptors, so its destructor closes nothing. scanned_ goes
// back to 0 with the buffer it describes, because read_message starts its search at that offset
// and it must not lie beyond the buffer's end.
DevToolsPipe::DevToolsPipe(DevToolsPipe&& other) noexcept
    : commands_(std::exchange(other.commands_, -1)),
      answers_(std::exchange(other.answers_, -1)),
      browser_commands_(std::exchange(other.browser_commands_, -1)),
      browser_answers_(std::exchange(other.browser_answers_, -1)),
      pending_(std::move(other.pending_)),
      scanned_(std::exchange(other.scanned_, 0)),
      next_ids_(std::move(other.next_ids_)),
      last_command_refused_(other.last_command_refused_),
      closed_by_browser_(other.closed_by_browser_),
      watched_target_(std::move(other.watched_target_)),
      watched_session_(std::move(other.watched_session_)),
      browser_ended_(std::move(other.browser_ended_)) {}

DevToolsPipe& DevToolsPipe::operator=(DevToolsPipe&& other) noexcept {
  if (this != &other) {
    // The ends held so far are closed first, since overwriting their numbers would leak them.
    // Without the check for self-assignment this would close the very ends being moved.
    close();
    close_browser_ends();
    commands_ = std::exchange(other.commands_, -1);
    answers_ = std::exchange(other.answers_, -1);
    browser_commands_ = std::exchange(other.browser_commands_, -1);
    browser_answers_ = std::exchange(other.browser_answers_, -1);
    pending_ = std::move(other.pending_);
    scanned_ = std::exchange(other.scanned_, 0);
    next_ids_ = std::move(other.next_ids_);
    last_command_refused_ = other.last_command_refused_;
    closed_by_browser_ = other.closed_by_browser_;
    watched_target_ = std::move(other.watched_target_);
    watched_session_ = std::move(other.watched_session_);
    browser_ended_ = std::move(other.browser_ended_);
  }
  return *this;
}

DevToolsPipe::~DevToolsPipe() {
  close();
  close_browser_ends();
}

std::expected<DevToolsPipe, std::string> DevToolsPipe::create() {
  // Close-on-exec from the start: no other program started meanwhile may hold an end, or the
  // browser would never see ours close.
  int commands[2] = {-1, -1};
  int answers[2] = {-1, -1};
  if (::pipe2(commands, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    // Saved because the two closes may change errno.
    const int error = errno;
    ::close(commands[0]);
    ::close(commands[1]);
    return std::unexpected(system_text(error));
  }
  // Index 0 of a pipe is its read end and index 1 its write end, so we keep the write end for
  // commands and the read end for answers. From here the object owns the four descriptors, and an
  // early return below closes them.
  DevToolsPipe pipe(commands[1], answers[0], commands[0], answers[1]);
  // Only our ends wait with deadlines; the browser's stay blocking, as it expects.
  for (const int fd : {pipe.commands_, pipe.answers_}) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Without this flag a full or empty pipe would block inside write or read, where no deadline
    // applies. The flag belongs to one end of a pipe, so the browser's ends are unaffected.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(system_text(errno));
  }
  return pipe;
}

// As long as this process holds these copies, the pipes still have a writer and a reader: a read
// would not report end of file and a write would not fail with EPIPE, even after the browser has
// gone.
void DevToolsPipe::close_browser_ends() {
  close_fd(browser_commands_);
  close_fd(browser_answers_);
}

void DevToolsPipe::close() {
  close_fd(commands_);
  close_fd(answers_);
}

exports::ExportResult<void> DevToolsPipe::write_message(std::string_view method, const std::string& text,
                                                        Clock::time_point deadline, std::chrono::milliseconds timeout) {
  const auto failed = [&](const std::string& why) -> exports::ExportResult<void> {
    return std::unexpected(
        ExportError::renderer(fmt::format("Could not send the PDF renderer command {}: {}", method, why)));
  };
  if (commands_ < 0) return failed("the connection is closed");
  // Lives for the whole loop, so it covers every write of this message.
  SigpipeBlock no_sigpipe;
  // The message and its NUL, which ends it.
  const std::size_t total = text.size() + 1;
  std::size_t sent = 0;
  while (sent < total) {
    // The last round sends the NUL of the empty literal, which saves copying the message just to
    // append one byte. For a text of 5 bytes total is 6, and the literal is used once sent is 5.
    const char* from = sent < text.size() ? text.data() + sent : "";
    const std::size_t length = sent < text.size() ? text.size() - sent : 1;
    // The pipe may take only part of the message; sent keeps the place from which the next round
    // goes on.
    const ssize_t wrote = ::write(commands_, from, length);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    // Only notes the reason; the next line returns the failure.
    if (wrote < 0 && errno == EPIPE) closed_by_browser_ = true;
    if (wrote < 0 && errno != EAGAIN) return failed(system_text(errno));
    // The browser has not read what was sent before.
    pollfd ready{commands_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, poll_timeout(deadline));
    if (polled < 0 && errno != EINTR) return failed(system_text(errno));
    if (polled == 0 && Clock::now() >= deadline) return failed(timed_out(timeout));
  }
  return {};
}

std::expected<std::string, std::string> DevToolsPipe::read_message(Clock::time_point deadline,
                                                                   std::chrono::milliseconds timeout, WaitEnd& end_of_wait) {
  end_of_wait = WaitEnd::Failed;
  for (;;) {
    // Starts after the bytes already searched, so a large message that arrives in many pieces is
    // not scanned again from the start with each piece.
    const auto end = std::find(pending_.begin() + static_cast<std::ptrdiff_t>(scanned_), pending_.end(), '\0');
    if (end != pending_.end()) {
      const auto length = static_cast<std::size_t>(end - pending_.begin());
      std::string message;
      // Whatever follows this message has not been searched yet.
      scanned_ = 0;
      if (length + 1 == pending_.size()) {
        // The usual case, and the one of the large printed document: the message is all that was
        // read, and it is handed on without a copy.
        pending_.pop_back();
        message = std::move(pending_);
        // A moved-from string has no specified content, and leftover bytes would be taken for the
        // start of the next message.
        pending_ = std::string();
      } else {
        message.assign(pending_.data(), length);
        // With "{a}", NUL, "{b}", NUL in the buffer, length is 3 and four bytes go. The next call
        // then finds "{b}" without reading from the pipe.
        pending_.erase(0, length + 1);
      }
      return message;
    }
    scanned_ = pending_.size();
    // Checked before more is read, so an unfinished message can outgrow the limit by at most one
    // read chunk.
    if (pending_.size() > kDevToolsMessageLimit) {
      return std::unexpected(fmt::format("the answer is larger than {} MiB", kDevToolsMessageLimit >> 20));
    }
    if (answers_ < 0) return std::unexpected(std::string("the connection is closed"));

    const std::size_t before = pending_.size();
    pending_.resize(before + kReadChunk);
    const ssize_t got = ::read(answers_, pending_.data() + before, kReadChunk);
    // Kept at once, because the resize below may change errno before it is looked at.
    const int error = errno;
    // A failed read returns -1, which counts as 0 here and puts the buffer back to its former
    // size.
    pending_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0) continue;
    if (got == 0) {
      end_of_wait = WaitEnd::Closed;
      closed_by_browser_ = true;
      return std::unexpected(std::string("the browser closed its end"));
    }
    if (error == EINTR) continue;
    if (error != EAGAIN) return std::unexpected(system_text(error));
    // A browser whose process ended is looked for between short waits: a helper of it that still
    // holds its end of the pipe would keep the pipe from ever reporting the end.
    if (browser_ended_ && browser_ended_()) {
      end_of_wait = WaitEnd::BrowserEnded;
      return std::unexpected(std::string("the browser process ended"));
    }
    pollfd ready{answers_, POLLIN, 0};
    // Without a watched browser the wait may last until the deadline, or the cap of poll_timeout.
    // With one it is cut to 250 ms, so a poll that returns 0 usually just leads to another round.
    const int wait = browser_ended_ ? std::min(poll_timeout(deadline), kBrowserCheckMs) : poll_timeout(deadline);
    const int polled = ::poll(&ready, 1, wait);
    if (polled < 0 && errno != EINTR) return std::unexpected(system_text(errno));
    if (polled == 0 && Clock::now() >= deadline) return std::unexpected(timed_out(timeout));
  }
}

// An empty session switches crash detection off. The target id should not be empty either:
// crash_in reads a missing targetId as empty text, and the two would match.
void DevToolsPipe::watch_page(std::string target_id, std::string session) {
  watched_target_ = std::move(target_id);
  watched_session_ = std::move(session);
}

void DevToolsPipe::watch_browser(std::function<bool()> has_ended) { browser_ended_ = std::move(has_ended); }

std::optional<std::string> DevToolsPipe::crash_in(const json& event) const {
  // Past this line the watched session is not empty, so an event without a sessionId, read as
  // empty text, cannot match it.
  if (watched_session_.empty() || !event.is_object()) return std::nullopt;
  const auto method = event.find("method");
  if (method == event.end() || !method->is_string()) return std::nullopt;
  const auto text_of = [](const json& object, const char* key) -> std::string {
    if (!object.is_object()) return {};
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
  };
  const std::string& name = method->get_ref<const std::string&>();
  const json params = event.contains("params") ? event["params"] : json::object();
  // The Inspector events name their session beside the method, while the Target events carry their
  // ids inside params. Hence the two places looked at.
  if (name == "Inspector.targetCrashed" && text_of(event, "sessionId") == watched_session_) {
    return std::string("its page crashed");
  }
  if (name == "Target.targetCrashed" && text_of(params, "targetId") == watched_target_) {
    return std::string("its page crashed");
  }
  if (name == "Inspector.detached" && text_of(event, "sessionId") == watched_session_) {
    return std::string("its page went away");
  }
  if (name == "Target.detachedFromTarget" &&
      (text_of(params, "sessionId") == watched_session_ || text_of(params, "targetId") == watched_target_)) {
    return std::string("its page went away");
  }
  return std::nullopt;
}

exports::ExportResult<json> DevToolsPipe::send_command(std::string_view method, json params,
                                                       std::chrono::milliseconds timeout, const std::string& session) {
  // The first command of a session gets 1, the next 2. An id is used up even when its command
  // fails, so a late answer to a command that timed out carries an older id and is skipped.
  std::uint64_t& next_id = next_ids_.try_emplace(session, 1).first->second;
  const std::uint64_t id = next_id++;
  last_command_refused_ = false;
  // Shared by sending and waiting: if a 30-second command needs 2 seconds to be written, 28 remain
  // for the answer.
  const auto deadline = Clock::now() + timeout;

  json request = json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  if (!session.empty()) request["sessionId"] = session;
  if (auto sent =
          write_message(method, request.dump(-1, ' ', false, json::error_handler_t::replace), deadline, timeout);
      !sent) {
    return std::unexpected(sent.error());
  }

  for (;;) {
    WaitEnd end_of_wait = WaitEnd::Failed;
    auto message = read_message(deadline, timeout, end_of_wait);
    if (!message) {
      if (end_of_wait == WaitEnd::BrowserEnded) {
        return std::unexpected(ExportError::renderer(fmt::format(
            "The PDF renderer crashed while printing the report: its process ended while waiting for {}.", method)));
      }
      if (end_of_wait == WaitEnd::Closed) {
        return std::unexpected(
            ExportError::renderer(fmt::format("PDF renderer closed the DevTools pipe while waiting for {}.", method)));
      }
      return std::unexpected(ExportError::renderer(
          fmt::format("Could not read the PDF renderer response for {}: {}", method, message.error())));
    }
    // Checked before parsing so that the error can name the byte offset, taken as the first place
    // where the repaired text differs from the received one.
    if (!is_valid_utf8(*message)) {
      const std::string repaired = to_valid_utf8(*message);
      const auto at = std::mismatch(message->begin(), message->end(), repaired.begin(), repaired.end()).first;
      return std::unexpected(ExportError::renderer(
          fmt::format("PDF renderer returned invalid UTF-8 for {}: invalid byte sequence at offset {}", method,
                      at - message->begin())));
    }
    json response;
    try {
      response = json::parse(*message);
    } catch (const json::exception& error) {
      return std::unexpected(
          ExportError::renderer(fmt::format("PDF renderer returned malformed JSON for {}: {}", method, error.what())));
    }
    // A printed document can be large: its raw text is not kept beside the parsed one.
    *message = std::string();

    // Comes before the id check, which would drop these events because they have no id. A crash
    // event still in the buffer from earlier is noticed here too.
    if (auto crash = crash_in(response)) {
      return std::unexpected(ExportError::renderer(
          fmt::format("The PDF renderer crashed while printing the report: {} while waiting for {}.", *crash, method)));
    }
    // Events carry no id; answers to other ids, or to the same id in another session, are not ours.
    if (!response.is_object()) continue;
    const auto answer_id = response.find("id");
    // The parser stores a non-negative integer as unsigned, so an id sent as text, as a fraction
    // or as a negative number is not accepted as ours.
    if (answer_id == response.end() || !answer_id->is_number_unsigned() || answer_id->get<std::uint64_t>() != id) {
      continue;
    }
    const auto answer_session = response.find("sessionId");
    // Ids repeat across sessions, so the session has to match as well. An answer without a
    // sessionId fits only a command sent to the browser itself.
    const bool same_session =
        answer_session == response.end()
            ? session.empty()
            : answer_session->is_string() && answer_session->get_ref<const std::string&>() == session;
    if (!same_session) continue;
    if (const auto error = response.find("error"); error != response.end()) {
      std::string text = "Unknown PDF renderer error";
      if (error->is_object()) {
        if (const auto inner = error->find("message"); inner != error->end() && inner->is_string()) {
          text = inner->get<std::string>();
        }
      }
      // Set only here, so a caller can tell a refusal, after which the pipe still works, from a
      // failed exchange.
      last_command_refused_ = true;
      return std::unexpected(ExportError::renderer(fmt::format("PDF renderer command {} failed: {}", method, text)));
    }
    const auto result = response.find("result");
    if (result == response.end()) return json();
    // Moved out of the response, so a large piece of the document is not copied.
    return std::move(*result);
  }
}

}  // namespace corvane::report
