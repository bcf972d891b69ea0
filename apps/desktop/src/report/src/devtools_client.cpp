// The one translation unit of the report module that uses Boost.Beast: it compiles slowly, so
// everything that can be decided without a socket lives elsewhere.
//
// Every operation runs asynchronously on a private io_context that the calling thread drives
// until the operation completes or its deadline passes; at the deadline the socket is closed,
// which ends the pending operation. Beast's own stream time-outs would not cover the synchronous
// calls, and a browser that stops answering must never hold an export forever.
#include <utility>  // before Boost.Asio, whose awaitable header uses std::exchange without it

// Makes Beast's own string_view type std::string_view, which the control callback in open() takes.
// It has to stand before the first Beast header.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "corvane/report/devtools_client.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane/common/text.hpp"

namespace corvane::report {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The printed document arrives Base64-encoded in one message; Beast's default cap of 16 MiB
// would refuse any report of some length. The cap stays finite so that a runaway peer cannot take
// all memory.
constexpr std::uint64_t kMessageLimit = std::uint64_t{2} << 30;
// 16 MiB, counted on the body alone; a longer answer ends the read in fetch_target_list with an
// error.
constexpr std::uint64_t kTargetListLimit = 16u << 20;
constexpr auto kCloseWait = std::chrono::seconds(2);

// Drives `io` until `done` is set or the deadline passes. At the deadline `cancel` closes the
// socket, the aborted operation's handler runs, and false is answered.
bool run_until(asio::io_context& io, const bool& done, Clock::time_point deadline,
               const std::function<void()>& cancel) {
  // An io_context that has run out of work stays stopped, and after each finished operation it
  // has. Without the restart the next operation on the same context would not be driven at all.
  io.restart();
  while (!done && Clock::now() < deadline) {
    // One handler at a time, so `done` is looked at after each step of a composed operation. A
    // result of 0 has two meanings: the deadline came, which the loop condition catches, or no
    // work is left, which would make the loop spin.
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  // Checked before the deadline is considered, so an operation that completed in the last step
  // counts as a success even if the clock has passed the deadline meanwhile.
  if (done) return true;
  cancel();
  io.restart();
  // The handlers write to locals of the caller, such as `done` and `failure`. They must have run
  // before this returns, or they would later write to a stack frame that is gone.
  io.run();
  return false;
}

struct WsUrl {
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  // Without a slash `slash` is npos, and substr then takes the whole rest as the authority; the
  // target becomes "/".
  const std::string_view authority = url.substr(0, slash);
  WsUrl parsed;
  parsed.host_header = std::string(authority);
  parsed.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view host = authority;
  std::string_view port = "80";
  if (authority.starts_with('[')) {
    // An IPv6 address has colons of its own, so the port is looked for only behind the closing
    // bracket. Nothing there means port 80; text that does not start with a colon makes the URL
    // unreadable.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  parsed.host = std::string(host);
  parsed.port = std::string(port);
  return parsed;
}

// The byte offset of the first ill-formed UTF-8 sequence, if any: where the text and its repaired
// form first differ.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::nullopt;
  const std::string repaired = to_valid_utf8(text);
  // Both ends are passed because the repaired text can differ in length from the original.
  const auto [at, unused] = std::mismatch(text.begin(), text.end(), repaired.begin(), repaired.end());
  return static_cast<std::size_t>(at - text.begin());
}

std::string timed_out(std::chrono::milliseconds deadline) {
  return fmt::format("no answer within {}", describe_deadline(deadline));
}

}  // namespace

std::string describe_deadline(std::chrono::milliseconds deadline) {
  const auto ms = deadline.count();
  // Whole seconds are named as seconds, anything else in milliseconds: 1500 gives "1500 ms", 30000
  // gives "30 seconds" and 0 gives "0 seconds".
  if (ms % 1000 != 0) return fmt::format("{} ms", ms);
  return ms == 1000 ? std::string("1 second") : fmt::format("{} seconds", ms / 1000);
}

std::expected<std::vector<ChromeDevToolsTarget>, std::string> parse_devtools_targets(std::string_view body) {
  json parsed;
  try {
    // The parser throws on malformed text; the exception ends here and its text becomes the error,
    // since callers treat an unreadable list as an ordinary failed look.
    parsed = json::parse(body);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!parsed.is_array()) return std::unexpected(std::string("the target list is not a JSON array"));
  std::vector<ChromeDevToolsTarget> targets;
  targets.reserve(parsed.size());
  for (const json& entry : parsed) {
    if (!entry.is_object()) return std::unexpected(std::string("a target is not a JSON object"));
    ChromeDevToolsTarget target;
    // Pairs each required member with the field it fills. The pointers lead into this round's
    // `target`, so they must not be used after it is moved into the list. The table's order
    // decides which member an error names when several are missing.
    const std::pair<const char*, std::string*> required[] = {
        {"id", &target.id}, {"type", &target.type}, {"url", &target.url}};
    for (const auto& [name, field] : required) {
      const auto member = entry.find(name);
      if (member == entry.end() || !member->is_string()) {
        return std::unexpected(fmt::format("a target lacks the text member `{}`", name));
      }
      *field = member->get<std::string>();
    }
    // A JSON null counts as absent and leaves the optional empty; a number or an object here
    // rejects the whole list.
    if (const auto socket = entry.find("webSocketDebuggerUrl"); socket != entry.end() && !socket->is_null()) {
      if (!socket->is_string()) return std::unexpected(std::string("a target's `webSocketDebuggerUrl` is not a text"));
      target.web_socket_debugger_url = socket->get<std::string>();
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

// --- The HTTP client ---

struct DevToolsHttpClient::Impl {
  // The hint 1 tells Asio that a single thread drives this context.
  asio::io_context io{1};
};

DevToolsHttpClient::DevToolsHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DevToolsHttpClient::DevToolsHttpClient(DevToolsHttpClient&&) noexcept = default;
DevToolsHttpClient& DevToolsHttpClient::operator=(DevToolsHttpClient&&) noexcept = default;
// The destructor and the moves are defined here, after Impl, because unique_ptr needs the complete
// type to delete it; in the header Impl is only declared.
DevToolsHttpClient::~DevToolsHttpClient() = default;

std::expected<DevToolsHttpClient, std::string> DevToolsHttpClient::create() {
  try {
    return DevToolsHttpClient(std::make_unique<Impl>());
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<std::string, std::string> DevToolsHttpClient::fetch_target_list(std::uint16_t port,
                                                                              std::chrono::milliseconds timeout) {
  asio::io_context& io = impl_->io;
  // One deadline for connecting, sending and reading together. With a timeout of 500 ms, a connect
  // that takes 200 ms leaves 300 ms for the rest.
  const auto deadline = Clock::now() + timeout;
  // Each call has its own socket, so a failed look leaves no half-used connection to the next one.
  // Only the io_context is kept between calls.
  tcp::socket socket(io);
  auto cancel = [&socket] {
    beast::error_code ignored;
    socket.close(ignored);
  };
  beast::error_code failure;
  bool done = false;

  socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code error) {
    failure = error;
    done = true;
  });
  if (!run_until(io, done, deadline, cancel)) return std::unexpected(timed_out(timeout));
  if (failure) return std::unexpected(failure.message());

  // 11 stands for HTTP/1.1. The write only refers to the request, which therefore has to live
  // until its handler has run; run_until sees to that on both of its outcomes.
  http::request<http::empty_body> request{http::verb::get, "/json/list", 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::connection, "close");
  done = false;
  http::async_write(socket, request, [&](beast::error_code error, std::size_t) {
    failure = error;
    done = true;
  });
  if (!run_until(io, done, deadline, cancel)) return std::unexpected(timed_out(timeout));
  if (failure) return std::unexpected(failure.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before the read starts, as the parser applies it while the body comes in.
  parser.body_limit(kTargetListLimit);
  done = false;
  http::async_read(socket, buffer, parser, [&](beast::error_code error, std::size_t) {
    failure = error;
    done = true;
  });
  if (!run_until(io, done, deadline, cancel)) return std::unexpected(timed_out(timeout));
  if (failure) return std::unexpected(failure.message());
  cancel();

  auto response = parser.release();
  const unsigned status = response.result_int();
  // Looked at only once the whole answer has been read. Redirects are not followed: a 302 is an
  // error like a 404.
  if (status < 200 || status > 299) return std::unexpected(fmt::format("HTTP status {}", status));
  return std::move(response.body());
}

// --- The websocket ---

struct DevToolsConnection::Impl {
  // Declared before the stream so that it is destroyed after it; the stream's socket refers to
  // this context.
  asio::io_context io{1};
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  // Set when the peer's close frame arrived. A peer that drops the connection right after it makes
  // the read fail with a transport error instead of `closed`; it still closed the websocket.
  bool peer_closed = false;

  // Closes the TCP socket under the websocket, which aborts a pending read or write. Errors are
  // ignored, so calling it again on a closed socket does nothing more.
  void drop() {
    beast::error_code ignored;
    ws.next_layer().close(ignored);
  }
};

DevToolsConnection::DevToolsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DevToolsConnection::DevToolsConnection(DevToolsConnection&&) noexcept = default;
DevToolsConnection& DevToolsConnection::operator=(DevToolsConnection&&) noexcept = default;

DevToolsConnection::~DevToolsConnection() {
  // impl_ is null once the connection was moved from or close() has run.
  if (impl_) impl_->drop();
}

std::expected<DevToolsConnection, std::string> DevToolsConnection::open(const std::string& url,
                                                                        std::chrono::milliseconds timeout) {
  const auto parsed = parse_ws_url(url);
  if (!parsed) return std::unexpected(fmt::format("{} is not a ws:// URL", url));
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  Impl& state = *impl;
  // Shared by resolving, connecting and the websocket handshake; none of them gets the full
  // timeout anew.
  const auto deadline = Clock::now() + timeout;
  beast::error_code failure;
  bool done = false;

  tcp::resolver resolver(state.io);
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(parsed->host, parsed->port, [&](beast::error_code error, tcp::resolver::results_type results) {
    failure = error;
    endpoints = std::move(results);
    done = true;
  });
  // No socket is open yet, so at the deadline it is the resolver that is cancelled.
  if (!run_until(state.io, done, deadline, [&] { resolver.cancel(); })) return std::unexpected(timed_out(timeout));
  if (failure) return std::unexpected(failure.message());

  done = false;
  // Tries the resolved addresses in turn until one accepts, which matters for a name that has both
  // an IPv6 and an IPv4 address.
  asio::async_connect(state.ws.next_layer(), endpoints, [&](beast::error_code error, const tcp::endpoint&) {
    failure = error;
    done = true;
  });
  if (!run_until(state.io, done, deadline, [&] { state.drop(); })) return std::unexpected(timed_out(timeout));
  if (failure) return std::unexpected(failure.message());

  state.ws.read_message_max(kMessageLimit);
  // The callback stays with the stream after open() returns. Its reference remains valid because
  // Impl lives on the heap: moving the connection moves the pointer, not the object.
  state.ws.control_callback([&state](websocket::frame_type kind, std::string_view) {
    if (kind == websocket::frame_type::close) state.peer_closed = true;
  });
  // Sends each command as a single frame instead of splitting long ones.
  state.ws.auto_fragment(false);
  done = false;
  state.ws.async_handshake(parsed->host_header, parsed->target, [&](beast::error_code error) {
    failure = error;
    done = true;
  });
  if (!run_until(state.io, done, deadline, [&] { state.drop(); })) return std::unexpected(timed_out(timeout));
  if (failure) return std::unexpected(failure.message());
  return DevToolsConnection(std::move(impl));
}

exports::ExportResult<json> DevToolsConnection::send_command(std::string_view method, json params,
                                                             std::chrono::milliseconds timeout) {
  using exports::ExportError;
  // The number is used up even when the command fails, so a late answer to an earlier command
  // cannot match a later one.
  const std::uint64_t id = next_id_++;
  // Reset ahead of every return, so that the flag speaks of this command alone.
  last_command_refused_ = false;
  if (!impl_) {
    return std::unexpected(ExportError::renderer(
        fmt::format("Could not send the PDF renderer command {}: the connection is closed", method)));
  }
  Impl& state = *impl_;
  // Covers the sending and all the reads below. A steady stream of events therefore cannot prolong
  // the wait.
  const auto deadline = Clock::now() + timeout;
  auto cancel = [&state] { state.drop(); };
  beast::error_code failure;
  bool done = false;

  json request = json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  // Ill-formed UTF-8 in the parameters is replaced, where the default handler would throw. The
  // text is a named local because asio::buffer only refers to it during the write.
  const std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
  state.ws.text(true);
  state.ws.async_write(asio::buffer(text), [&](beast::error_code error, std::size_t) {
    failure = error;
    done = true;
  });
  const bool sent = run_until(state.io, done, deadline, cancel);
  // After a missed deadline `failure` holds just the abort caused by closing the socket, so the
  // message names the deadline instead.
  if (!sent || failure) {
    return std::unexpected(ExportError::renderer(fmt::format("Could not send the PDF renderer command {}: {}", method,
                                                             sent ? failure.message() : timed_out(timeout))));
  }

  for (;;) {
    // A read appends to the buffer, so leftovers would end up in front of the next message.
    state.buffer.clear();
    done = false;
    // Beast answers pings with pongs of the same payload, and skips pongs, while it reads.
    state.ws.async_read(state.buffer, [&](beast::error_code error, std::size_t) {
      failure = error;
      done = true;
    });
    if (!run_until(state.io, done, deadline, cancel)) {
      return std::unexpected(ExportError::renderer(
          fmt::format("Could not read the PDF renderer response for {}: {}", method, timed_out(timeout))));
    }
    if (failure == websocket::error::closed || (failure && state.peer_closed)) {
      return std::unexpected(
          ExportError::renderer(fmt::format("PDF renderer closed the websocket while waiting for {}.", method)));
    }
    if (failure) {
      return std::unexpected(ExportError::renderer(
          fmt::format("Could not read the PDF renderer response for {}: {}", method, failure.message())));
    }

    // flat_buffer keeps its bytes in one piece, which allows this view without a copy. The view is
    // dead as soon as the buffer is replaced below.
    const std::string_view message(static_cast<const char*>(state.buffer.data().data()), state.buffer.size());
    // Beast itself checks the UTF-8 of text messages but not of binary ones. For those the check
    // is made here, so that the error can name the offset.
    if (!state.ws.got_text()) {
      if (auto offset = first_invalid_utf8(message)) {
        return std::unexpected(ExportError::renderer(fmt::format(
            "PDF renderer returned invalid UTF-8 for {}: invalid byte sequence at offset {}", method, *offset)));
      }
    }
    json response;
    try {
      response = json::parse(message);
    } catch (const json::exception& error) {
      return std::unexpected(
          ExportError::renderer(fmt::format("PDF renderer returned malformed JSON for {}: {}", method, error.what())));
    }
    // A printed document can be large: its raw message is not kept beside the parsed one.
    state.buffer = beast::flat_buffer();

    // Events carry no id; answers to other ids are not ours.
    if (!response.is_object()) continue;
    const auto answer_id = response.find("id");
    // The JSON parser stores non-negative integers as unsigned. For command 7 only the number 7
    // matches; "7", 7.0 and -7 are skipped like events, and the loop reads on under the same
    // deadline.
    if (answer_id == response.end() || !answer_id->is_number_unsigned() || answer_id->get<std::uint64_t>() != id) {
      continue;
    }
    // Comes before `result`: a response that has both counts as refused. An error without a text
    // `message` keeps the general wording.
    if (const auto error = response.find("error"); error != response.end()) {
      std::string text = "Unknown PDF renderer error";
      if (error->is_object()) {
        if (const auto inner = error->find("message"); inner != error->end() && inner->is_string()) {
          text = inner->get<std::string>();
        }
      }
      // The one place that sets the flag. wait_for_pdf_page_ready relies on it to repeat a refused
      // script while not repeating after a broken exchange.
      last_command_refused_ = true;
      return std::unexpected(ExportError::renderer(fmt::format("PDF renderer command {} failed: {}", method, text)));
    }
    const auto result = response.find("result");
    if (result == response.end()) return json();
    // Moved out, since the result of a print holds the whole document as Base64.
    return std::move(*result);
  }
}

void DevToolsConnection::close() {
  // Makes a second close() do nothing.
  if (!impl_) return;
  Impl& state = *impl_;
  bool done = false;
  // No status code: close_code::none sends a close frame without a payload.
  state.ws.async_close(websocket::close_reason(), [&](beast::error_code) { done = true; });
  // The answer is ignored: whether the peer replied in time or not, the socket is dropped next.
  run_until(state.io, done, Clock::now() + kCloseWait, [&state] { state.drop(); });
  state.drop();
  // Comes last because `state` refers into it. From here on send_command answers that the
  // connection is closed, and the destructor has nothing left to drop.
  impl_.reset();
}

}  // namespace corvane::report
