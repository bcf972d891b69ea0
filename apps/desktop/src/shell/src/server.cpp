// The loopback HTTP + WebSocket server. This is the one translation unit that uses Boost.Beast:
// it compiles slowly, so everything that can be decided without a socket (access, routes, ranges,
// the bridge) lives in files of its own.
#include <utility>  // before Boost.Asio, whose awaitable header uses std::exchange without it

// Beast takes std::string_view for its string views, as the rest of the code does.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "corvane/shell/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane/shell/asset_route.hpp"
#include "corvane/shell/embedded_assets.hpp"
#include "corvane/shell/http_access.hpp"

namespace corvane::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr std::size_t kRequestBodyLimit = 64 * 1024;
constexpr std::size_t kFileChunk = 256 * 1024;
// When the process runs out of descriptors, accepting pauses this long at first, twice as long
// each time it is still out of them, at most kLongestAcceptPause.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);
// Connections taken from the queue in one go before other work gets its turn.
constexpr int kAcceptBatch = 16;

// What outlives the server thread: pool threads may still answer calls after the server stopped.
struct Shared {
  std::mutex mutex;
  asio::io_context* io = nullptr;  // null once stopped
  std::map<std::string, std::uint64_t, std::less<>> answered;

  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (io == nullptr) return false;
    asio::post(*io, std::move(task));
    return true;
  }
};

std::string answer_frame(const Json& id, const app::CommandResult& result) {
  Json frame = Json::object();
  frame["id"] = id;
  if (result) {
    frame["ok"] = true;
    frame["value"] = *result;
  } else {
    frame["ok"] = false;
    frame["error"] = result.error();
  }
  return to_json_text(frame);
}

}  // namespace

class WsSession;
class HttpSession;

struct Server::Impl {
  ServerOptions options;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;
  std::chrono::milliseconds next_accept_pause = kFirstAcceptPause;
  std::thread thread;
  std::atomic<bool> stopped{false};
  std::uint16_t port = 0;
  std::string host;
  std::string origin;
  std::string csp;
  SessionRegistry sessions;
  std::set<WsSession*> sockets;       // server thread only
  app::CallerId last_connection = 0;  // server thread only
  // Connections that have not shown a session yet, the oldest first (server thread only).
  std::list<HttpSession*> unauthenticated;

  void accept();
  void take_connections();
  void admit(int fd);
  void pause_accepting();
  // Closes the oldest connection without a session; false when there is none.
  bool drop_oldest_unauthenticated();
  void broadcast(const std::string& event, const std::string& frame);

  template <class Body>
  void add_common_headers(http::response<Body>& response) const {
    response.set(http::field::server, "Corvane");
    response.set("Content-Security-Policy", csp);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    // No page of another origin (another port of 127.0.0.1 included) may embed what we serve.
    response.set("Cross-Origin-Resource-Policy", "same-origin");
    response.set(http::field::cache_control, "no-store");
  }
};

// One WebSocket of the bridge: calls in, answers and events out, in order.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, Server::Impl& server, std::string window_label)
      : ws_(std::move(stream)),
        server_(server),
        window_label_(std::move(window_label)),
        connection_(++server.last_connection) {}
  ~WsSession() { server_.sockets.erase(this); }

  void run(Request request) {
    request_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "Corvane"); }));
    ws_.async_accept(request_, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  void send(std::string frame) {
    if (closed_) return;
    outbox_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  const EventSubscriptions& subscriptions() const { return subscriptions_; }

 private:
  void on_accept(beast::error_code error) {
    if (error) return;
    server_.sockets.insert(this);
    read_next();
  }

  void read_next() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this())); }

  void on_read(beast::error_code error, std::size_t) {
    if (error) {
      closed_ = true;
      return;
    }
    if (ws_.got_text()) handle(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    read_next();
  }

  void handle(const std::string& text) {
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    auto id_field = message.find("id");
    if (id_field == message.end() || !(id_field->is_number_integer() || id_field->is_string())) return;
    auto command = message.find("cmd");
    auto args = message.find("args");

    std::weak_ptr<WsSession> self = weak_from_this();
    std::shared_ptr<Shared> shared = server_.shared;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    app::Resolver resolve = [self, shared, answered, id = *id_field, label = window_label_](app::CommandResult result) {
      if (answered->exchange(true)) return;  // one answer per call, whatever a handler does
      std::string frame = answer_frame(id, result);
      {
        std::lock_guard lock(shared->mutex);
        ++shared->answered[label];
      }
      shared->post([self, frame = std::move(frame)]() mutable {
        if (auto session = self.lock()) session->send(std::move(frame));
      });
    };
    if (command == message.end() || !command->is_string()) {
      resolve(std::unexpected(std::string("the call names no command")));
      return;
    }
    BridgeCall call;
    call.window_label = window_label_;
    call.connection = connection_;
    call.command = command->get<std::string>();
    call.args = args == message.end() ? Json() : *args;
    call.resolve = std::move(resolve);
    call.subscriptions = &subscriptions_;
    if (server_.options.on_call) {
      server_.options.on_call(std::move(call));
    } else {
      call.resolve(std::unexpected(app::command_not_found_text(call.command)));
    }
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code error, std::size_t) {
    if (error) {
      closed_ = true;
      writing_ = false;
      outbox_.clear();
      return;
    }
    outbox_.pop_front();
    if (outbox_.empty()) {
      writing_ = false;
    } else {
      write_next();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  Server::Impl& server_;
  std::string window_label_;
  app::CallerId connection_;
  Request request_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
  EventSubscriptions subscriptions_;
};

// One HTTP connection: requests one after the other; an upgrade to /bridge hands the connection
// over to a WsSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Server::Impl& server)
      : stream_(std::move(socket)),
        server_(server),
        session_deadline_(std::chrono::steady_clock::now() + server.options.unauthenticated_time_limit) {}
  ~HttpSession() {
    close_file();
    forget_unauthenticated();
  }

  void run() {
    server_.unauthenticated.push_back(this);
    place_ = std::prev(server_.unauthenticated.end());
    listed_ = true;
    read_next();
  }

  // Ends the connection at once; its pending operations end with an error.
  void drop() {
    forget_unauthenticated();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void forget_unauthenticated() {
    if (!listed_) return;
    server_.unauthenticated.erase(place_);
    listed_ = false;
  }

  // A connection that has shown a session gets the usual time for each read and write; one that
  // has not gets a fixed time from its start, however busy it keeps the server meanwhile.
  void arm_timer(std::chrono::steady_clock::duration usual) {
    if (listed_) {
      stream_.expires_at(std::min(session_deadline_, std::chrono::steady_clock::now() + usual));
    } else {
      stream_.expires_after(usual);
    }
  }

  void read_next() {
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    arm_timer(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code error, std::size_t) {
    if (error == http::error::end_of_stream) return close();
    if (error) return;
    handle(parser_->release());
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class Body>
  void send(http::response<Body>&& response) {
    auto message = std::make_shared<http::response<Body>>(std::move(response));
    arm_timer(kWriteTimeout);
    http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code error, std::size_t) {
      if (error) return;
      if (message->need_eof()) return self->close();
      self->read_next();
    });
  }

  // An answer with a body held in memory (none on the wire for HEAD).
  void send_bytes(const Request& request, http::status status, std::string_view content_type, std::string body,
                  const std::function<void(http::fields&)>& extra = {}) {
    if (request.method() == http::verb::head) {
      http::response<http::empty_body> response{status, request.version()};
      server_.add_common_headers(response);
      response.set(http::field::content_type, content_type);
      if (extra) extra(response.base());
      response.content_length(body.size());
      response.keep_alive(request.keep_alive());
      return send(std::move(response));
    }
    http::response<http::string_body> response{status, request.version()};
    server_.add_common_headers(response);
    response.set(http::field::content_type, content_type);
    if (extra) extra(response.base());
    response.body() = std::move(body);
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    send(std::move(response));
  }

  void refuse(const Request& request, http::status status = http::status::forbidden) {
    send_bytes(request, status, "text/plain; charset=utf-8", std::string(http::obsolete_reason(status)) + "\n");
  }

  void handle(Request&& request) {
    // The exact Host: a page of another origin that resolves its name to 127.0.0.1 (DNS
    // rebinding) gets nothing.
    if (request[http::field::host] != server_.host) return refuse(request);
    std::string_view target = request.target();
    if (!target.starts_with('/')) return refuse(request);
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};

    if (path == "/start") return start_session(request, query);

    std::optional<std::string> window_label;
    auto cookies = request.equal_range(http::field::cookie);
    for (auto field = cookies.first; field != cookies.second; ++field) {
      if (auto token = cookie_value(field->value(), kSessionCookie)) {
        window_label = server_.sessions.window_for(*token);
        if (window_label) break;
      }
    }
    if (!window_label) return refuse(request);
    forget_unauthenticated();

    if (path == "/bridge") {
      if (!websocket::is_upgrade(request)) return refuse(request, http::status::bad_request);
      if (request[http::field::origin] != server_.origin) return refuse(request);
      std::make_shared<WsSession>(std::move(stream_), server_, std::move(*window_label))->run(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return send_bytes(request, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method Not Allowed\n",
                        [](http::fields& f) { f.set(http::field::allow, "GET, HEAD"); });
    }
    if (path.starts_with("/asset/")) {
      // Before the path is even looked at: whether an attachment exists, and its size, is no
      // business of a page of another origin that happens to hold our cookie.
      auto marks = request.equal_range("Sec-Fetch-Site");
      for (auto field = marks.first; field != marks.second; ++field) {
        if (is_cross_origin_fetch(field->value())) return refuse(request);
      }
      return serve_asset(request, path.substr(7));
    }
    serve_page(request, path);
  }

  void start_session(const Request& request, std::string_view query) {
    if (request.method() != http::verb::get) return refuse(request);
    auto code = query_value(query, "code");
    if (!code) return refuse(request);
    auto session = server_.sessions.redeem(*code);
    if (!session) return refuse(request);
    forget_unauthenticated();
    http::response<http::string_body> response{http::status::see_other, request.version()};
    server_.add_common_headers(response);
    response.set(http::field::location, "/");
    response.insert(http::field::set_cookie,
                    fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, session->token));
    response.insert(http::field::set_cookie, fmt::format("{}=1; Path=/; SameSite=Strict", kBridgeMarkerCookie));
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    send(std::move(response));
  }

  void serve_page(const Request& request, std::string_view path) {
    auto page = answer_page_request(path);
    if (!page) return refuse(request, http::status::not_found);
    send_bytes(request, http::status::ok, page->content_type, std::move(page->body),
               [this](http::fields& fields) { fields.set(http::field::access_control_allow_origin, server_.origin); });
  }

  void serve_asset(const Request& request, std::string_view encoded) {
    if (!server_.options.app_data_dir) return refuse(request);
    auto resolved = resolve_asset_path(encoded, *server_.options.app_data_dir);
    if (!resolved) {
      return refuse(request,
                    resolved.error() == AssetRefusal::NotFound ? http::status::not_found : http::status::forbidden);
    }
    int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) ::close(fd);
      return refuse(request, http::status::not_found);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    const std::string media_type(media_type_for(*resolved));
    RangeDecision range = decide_range(request[http::field::range], size);
    if (std::holds_alternative<Unsatisfiable>(range)) {
      ::close(fd);
      return send_bytes(request, http::status::range_not_satisfiable, "text/plain; charset=utf-8",
                        "Range Not Satisfiable\n", [size](http::fields& fields) {
                          fields.set(http::field::content_range, fmt::format("bytes */{}", size));
                          fields.set(http::field::accept_ranges, "bytes");
                        });
    }
    std::uint64_t first = 0;
    std::uint64_t length = size;
    http::status status = http::status::ok;
    std::string content_range;
    if (const ByteRange* part = std::get_if<ByteRange>(&range)) {
      first = part->first;
      length = part->last - part->first + 1;
      status = http::status::partial_content;
      content_range = fmt::format("bytes {}-{}/{}", part->first, part->last, size);
    }
    auto headers = [&](http::fields& fields) {
      fields.set(http::field::content_type, media_type);
      fields.set(http::field::accept_ranges, "bytes");
      if (!content_range.empty()) fields.set(http::field::content_range, content_range);
    };

    if (request.method() == http::verb::head) {
      ::close(fd);
      http::response<http::empty_body> response{status, request.version()};
      server_.add_common_headers(response);
      headers(response.base());
      response.content_length(length);
      response.keep_alive(request.keep_alive());
      return send(std::move(response));
    }

    file_fd_ = fd;
    file_offset_ = first;
    file_remaining_ = length;
    file_response_.emplace(status, request.version());
    server_.add_common_headers(*file_response_);
    headers(file_response_->base());
    file_response_->content_length(length);
    file_response_->keep_alive(request.keep_alive());
    file_response_->body().data = nullptr;
    file_response_->body().more = true;
    file_serializer_.emplace(*file_response_);
    stream_.expires_after(kWriteTimeout);
    http::async_write_header(stream_, *file_serializer_,
                             beast::bind_front_handler(&HttpSession::on_file_written, shared_from_this()));
  }

  // Streams the file in chunks, so a large video is never held in memory.
  void on_file_written(beast::error_code error, std::size_t) {
    if (error == http::error::need_buffer) error = {};
    if (error) return close_file();
    if (file_serializer_->is_done()) {
      bool keep_alive = file_response_->keep_alive();
      close_file();
      return keep_alive ? read_next() : close();
    }
    auto& body = file_response_->body();
    if (file_remaining_ == 0) {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    } else {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_remaining_, chunk_.size()));
      ssize_t got = ::pread(file_fd_, chunk_.data(), want, static_cast<off_t>(file_offset_));
      if (got <= 0) {
        // The file shrank or failed under us; the promised length cannot be kept, so the
        // connection ends and the client sees a truncated answer rather than wrong bytes.
        close_file();
        beast::error_code ignored;
        stream_.socket().close(ignored);
        return;
      }
      file_offset_ += static_cast<std::uint64_t>(got);
      file_remaining_ -= static_cast<std::uint64_t>(got);
      body.data = chunk_.data();
      body.size = static_cast<std::size_t>(got);
      body.more = true;
    }
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *file_serializer_,
                      beast::bind_front_handler(&HttpSession::on_file_written, shared_from_this()));
  }

  void close_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    file_serializer_.reset();
    file_response_.reset();
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  std::chrono::steady_clock::time_point session_deadline_;
  std::list<HttpSession*>::iterator place_;
  bool listed_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;

  int file_fd_ = -1;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;
  std::optional<http::response<http::buffer_body>> file_response_;
  std::optional<http::response_serializer<http::buffer_body>> file_serializer_;
  std::array<char, kFileChunk> chunk_{};
};

// Connections are taken with accept4 rather than through Asio, so that each socket is close-on-exec
// from its first moment: no program that another thread starts meanwhile inherits one.
void Server::Impl::accept() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) {
    if (error == asio::error::operation_aborted) return;
    if (error) return pause_accepting();
    take_connections();
  });
}

void Server::Impl::take_connections() {
  for (int taken = 0; taken < kAcceptBatch;) {
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      next_accept_pause = kFirstAcceptPause;
      admit(fd);
      ++taken;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // The peer gave up while it waited in the queue: that one is gone, the next may be there.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
    // Out of descriptors (or memory). The connection stays queued; one that has shown no
    // session makes room for it, else accepting waits a while rather than being told again at
    // once that the queue is not empty.
    if ((errno == EMFILE || errno == ENFILE) && drop_oldest_unauthenticated()) continue;
    return pause_accepting();
  }
  accept();
}

void Server::Impl::admit(int fd) {
  tcp::socket socket(*io);
  beast::error_code error;
  socket.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return;
  }
  // Each connection without a session holds a descriptor: past the limit the oldest goes, so that
  // idle connections of another local account cannot use up the process's descriptors.
  while (unauthenticated.size() >= options.max_unauthenticated_connections && drop_oldest_unauthenticated()) {
  }
  // The bridge writes an answer of more than 4 KB as several frames. Left to Nagle's
  // algorithm, each frame after the first waits for the acknowledgement of the one before,
  // which the page's side delays by up to 40 ms: every larger answer would arrive that late.
  socket.set_option(tcp::no_delay(true), error);
  std::make_shared<HttpSession>(std::move(socket), *this)->run();
}

bool Server::Impl::drop_oldest_unauthenticated() {
  if (unauthenticated.empty()) return false;
  unauthenticated.front()->drop();
  return true;
}

void Server::Impl::pause_accepting() {
  if (options.on_accept_paused) options.on_accept_paused();
  accept_pause->expires_after(next_accept_pause);
  next_accept_pause = std::min<std::chrono::milliseconds>(next_accept_pause * 2, kLongestAcceptPause);
  accept_pause->async_wait([this](beast::error_code error) {
    if (error == asio::error::operation_aborted) return;
    take_connections();
  });
}

void Server::Impl::broadcast(const std::string& event, const std::string& frame) {
  // Copy first: sending never changes the set, but a session may end while we walk it.
  std::vector<std::shared_ptr<WsSession>> targets;
  for (WsSession* session : sockets) {
    if (session->subscriptions().listens_to(event)) targets.push_back(session->shared_from_this());
  }
  for (auto& session : targets) session->send(frame);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  try {
    impl->acceptor.emplace(*impl->io);
    impl->accept_pause.emplace(*impl->io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    // Opened close-on-exec from the start (Asio would set nothing), so that no program we or a
    // library start can hold our port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
    boost::system::error_code assigned;
    impl->acceptor->assign(endpoint.protocol(), fd, assigned);
    if (assigned) {
      ::close(fd);
      throw boost::system::system_error(assigned, "assign");
    }
    impl->acceptor->bind(endpoint);
    impl->acceptor->listen(asio::socket_base::max_listen_connections);
    impl->port = impl->acceptor->local_endpoint().port();
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("could not listen on 127.0.0.1: {}", error.what()));
  }
  impl->host = fmt::format("127.0.0.1:{}", impl->port);
  impl->origin = fmt::format("http://{}", impl->host);
  impl->csp = content_security_policy(impl->port);
  impl->shared->io = impl->io.get();
  impl->work.emplace(impl->io->get_executor());
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::origin() const { return impl_->origin; }

std::string Server::start_url(std::string window_label) {
  return fmt::format("{}/start?code={}", impl_->origin, impl_->sessions.mint_start_code(std::move(window_label)));
}

bool Server::emit(std::string_view event, const Json& payload) {
  Json frame = Json::object();
  frame["event"] = event;
  frame["payload"] = payload;
  Impl* impl = impl_.get();
  return impl->shared->post(
      [impl, event = std::string(event), text = to_json_text(frame)] { impl->broadcast(event, text); });
}

bool Server::post(std::function<void()> task) { return impl_->shared->post(std::move(task)); }

std::uint64_t Server::answered_calls(std::string_view window_label) const {
  std::lock_guard lock(impl_->shared->mutex);
  auto found = impl_->shared->answered.find(window_label);
  return found == impl_->shared->answered.end() ? 0 : found->second;
}

void Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->io = nullptr;
  }
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->work.reset();
  impl_->accept_pause.reset();
  impl_->acceptor.reset();
  // Destroying the context destroys the sessions its pending handlers own, while the rest of the
  // server they refer to is still there.
  impl_->io.reset();
}

}  // namespace corvane::shell
