// The loopback server over real sockets: a Beast client plays the window (and the intruders).
#include <utility>
// Must be defined before the first Beast header is read, otherwise it has no effect. It makes
// Beast's string views std::string_view, which the code below uses for header values.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane/common/temp_dir.hpp"
#include "corvane/shell/blocking_pool.hpp"
#include "corvane/shell/embedded_assets.hpp"
#include "corvane/shell/facilities.hpp"
#include "corvane/shell/http_access.hpp"
#include "corvane/shell/server.hpp"

// Handed to posix_spawn further down. It is declared outside the namespaces because it names the C
// library's global variable.
extern char** environ;

namespace corvane::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// An application handle that does nothing. The unnamed namespace keeps it apart from the class of
// the same name in the access tests.
class NullApp : public app::AppHandle {
 public:
  std::expected<fs::path, std::string> app_data_dir() const override { return std::unexpected(std::string("none")); }
  std::expected<fs::path, std::string> resource_dir() const override { return std::unexpected(std::string("none")); }
  bool emit(std::string_view, const Json&) override { return true; }
  bool show_and_focus_window(std::string_view) override { return false; }
  void request_restart() override {}
};

// A response with its status taken out for short comparisons.
struct Reply {
  unsigned status = 0;
  http::response<http::string_body> message;
  // A missing field reads as an empty string, and of a repeated field this shows the first.
  // Set-Cookie is therefore read with equal_range instead.
  std::string header(http::field field) const { return std::string(message[field]); }
};

// Runs a real server on a free port and talks to it with blocking client calls from the test's
// thread. A bridge call travels from the server through on_call and the router to the dispatcher
// or a facility, and the answer returns on the same connection. A test that needs other limits
// calls restart_with before it opens a session.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_data / "retained-media" / "imp1");
    std::ofstream(app_data / "retained-media" / "imp1" / "clip.mov", std::ios::binary) << media;
    // Exists so that a refusal to serve it is about its place and not about a missing file.
    std::ofstream(app_data / "app-install.json") << R"({"appInstallId":"x"})";

    dispatcher.set_body("list_ready_imports", [this](app::AppHandle&, const app::CommandArgs&) -> app::CommandResult {
      ++runs;
      return Json::array({Json{{"id", "imp1"}}});
    });
    register_facilities(router, nullptr, save_choices);
    restart_with([](ServerOptions&) {});
  }

  // Starts the server afresh with the options `adjust` leaves.
  void restart_with(const std::function<void(ServerOptions&)>& adjust) {
    // The old server is stopped first, so no call of its own is under way while it is replaced.
    if (server) server->stop();
    ServerOptions options;
    options.app_data_dir = app_data;
    options.on_call = [this](BridgeCall call) { router.route(std::move(call)); };
    adjust(options);
    // Each start may bring a new port, so host is worked out again on the next line. Requests with
    // the old value would be refused for their Host header.
    server = std::move(*Server::start(std::move(options)));
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  // Connects without sending a byte. The connection stays open for as long as the caller keeps the
  // socket.
  tcp::socket connect_raw() {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    return socket;
  }

  // Sends GET / on a connection that stays open, and answers the status.
  unsigned get_on(tcp::socket& socket, const std::string& cookie) {
    // Version 11 is HTTP/1.1, where a connection stays open by default; this lets a test ask again
    // on the same socket.
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, host);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(socket, buffer, reply);
    return reply.result_int();
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Sends one request on a connection of its own and reads the full reply. The Host header is a
  // separate argument so that tests can send a wrong one while still connecting to the right
  // address; empty cookie and range values leave their headers out.
  Reply request(http::verb verb, const std::string& target, const std::string& host_header,
                const std::string& cookie = {}, const std::string& range = {}, const Headers& extra = {}) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, host_header);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    if (!range.empty()) req.set(http::field::range, range);
    // Inserts and does not set, so a name listed twice goes out as two header lines. The test for
    // foreign origins depends on that.
    for (const auto& [name, value] : extra) req.insert(name, value);
    http::write(socket, req);
    beast::flat_buffer buffer;
    Reply reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // The reply to HEAD announces a length but has no body. Without this the read would wait for
    // bytes that never come.
    if (verb == http::verb::head) parser.skip(true);
    http::read(socket, buffer, parser);
    reply.message = parser.release();
    reply.status = reply.message.result_int();
    return reply;
  }

  Reply get(const std::string& target, const std::string& cookie = {}) {
    return request(http::verb::get, target, host, cookie);
  }

  // Redeems a start URL the way the window does and answers the session cookie ("name=value").
  std::string open_session() {
    std::string url = server->start_url("main");
    // Drops the scheme and host and keeps "/start?code=...", the form a request line needs.
    std::string target = url.substr(url.find("/start"));
    Reply reply = get(target);
    EXPECT_EQ(reply.status, 303u);
    auto cookies = reply.message.equal_range(http::field::set_cookie);
    for (auto field = cookies.first; field != cookies.second; ++field) {
      std::string value(field->value());
      // Cuts off attributes such as "; HttpOnly", which a browser keeps to itself and does not
      // send back.
      if (value.starts_with("corvane_session=")) return value.substr(0, value.find(';'));
    }
    // Records the failure without leaving the function, since gtest's ASSERT macros cannot be used
    // where a value is returned.
    ADD_FAILURE() << "no session cookie";
    return {};
  }

  // One bridge connection with blocking reads and writes, where each message is a single JSON
  // frame.
  struct Socket {
    websocket::stream<tcp::socket> ws;
    explicit Socket(asio::io_context& io) : ws(io) {}

    void send(const Json& frame) { ws.write(asio::buffer(frame.dump())); }
    Json receive() {
      beast::flat_buffer buffer;
      ws.read(buffer);
      return Json::parse(beast::buffers_to_string(buffer.data()));
    }
    // Returns the next frame that arrives, whatever its id. It fits only where no event or earlier
    // answer is still due; otherwise use send and receive and sort the frames by id.
    Json call(int id, const std::string& command, Json args = Json::object()) {
      send(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}});
      return receive();
    }
  };

  // The status of a WebSocket upgrade request for /bridge, sent by hand so refusals can be read.
  unsigned upgrade_status(const std::string& cookie, const std::string& origin) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::empty_body> req{http::verb::get, "/bridge", 11};
    req.set(http::field::host, host);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    // An empty argument leaves the header out altogether, which is a different case from sending a
    // wrong value.
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Only the status counts here. A refusal may bring a body and an accepted upgrade has none, so
    // reading stops after the header in both cases.
    parser.skip(true);
    http::read_header(socket, buffer, parser);
    return parser.get().result_int();
  }

  // Performs the full handshake with the cookie and the server's own origin. A refusal makes
  // handshake throw, so tests that expect one use upgrade_status.
  std::unique_ptr<Socket> connect_bridge(const std::string& cookie) {
    auto socket = std::make_unique<Socket>(io);
    beast::get_lowest_layer(socket->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    socket->ws.set_option(
        websocket::stream_base::decorator([cookie, origin = "http://" + host](websocket::request_type& req) {
          req.set(http::field::cookie, cookie);
          req.set(http::field::origin, origin);
        }));
    socket->ws.handshake(host, "/bridge");
    return socket;
  }

  TempDir temp = *TempDir::create("server-test-");
  // Built from temp, so it has to be declared after it.
  fs::path app_data = temp.path() / "com.corvane.desktop";
  // 36 bytes in which each offset has its own character: the digits are at 0 to 9 and "a" is at
  // 10. A shifted range therefore shows at once.
  const std::string media = "0123456789abcdefghijklmnopqrstuvwxyz";
  NullApp app_handle;
  // Runs a body inline on the thread that routed the call, which here is the server's.
  app::Dispatcher dispatcher{app_handle, [](std::function<void()> task) { task(); }};
  BridgeRouter router{&dispatcher};
  SaveDialogChoices save_choices;
  // Declared after the dispatcher and the router and so destroyed before them; its on_call reaches
  // into both.
  std::unique_ptr<Server> server;
  std::string host;
  asio::io_context io;
  // Atomic because bodies count on the server's thread while the test reads the value on its own.
  std::atomic<int> runs{0};
};

TEST_F(ServerTest, StartCodeSetsAStrictSessionCookieOnce) {
  std::string url = server->start_url("main");
  ASSERT_TRUE(url.starts_with("http://" + host + "/start?code="));
  std::string target = url.substr(url.find("/start"));
  // Goes before the good request on purpose: a refused Host must not use up the code, or the next
  // request would fail.
  EXPECT_EQ(request(http::verb::get, target, "localhost:" + std::to_string(server->port())).status, 403u)
      << "wrong Host";
  Reply first = get(target);
  ASSERT_EQ(first.status, 303u);
  EXPECT_EQ(first.header(http::field::location), "/");
  bool session_cookie = false;
  auto cookies = first.message.equal_range(http::field::set_cookie);
  // The reply may set more than one cookie, so the loop looks for the session's and checks its
  // attributes there.
  for (auto field = cookies.first; field != cookies.second; ++field) {
    std::string value(field->value());
    if (!value.starts_with("corvane_session=")) continue;
    session_cookie = true;
    EXPECT_NE(value.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(value.find("; SameSite=Strict"), std::string::npos);
    EXPECT_NE(value.find("; Path=/"), std::string::npos);
  }
  EXPECT_TRUE(session_cookie);
  EXPECT_EQ(get(target).status, 403u) << "the code was burnt";
  EXPECT_EQ(get("/start?code=" + std::string(64, '0')).status, 403u);
}

// Both conditions are tested on the entry page, on an inner page and on a file that exists, so a
// 403 cannot come from an unknown target.
TEST_F(ServerTest, NothingWithoutTheCookieOrTheExactHost) {
  const std::string cookie = open_session();
  const std::string asset = "/asset/" + (app_data / "retained-media/imp1/clip.mov").string();
  for (const std::string& target : {std::string("/"), std::string("/settings"), asset}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).status, 403u);
    EXPECT_EQ(get(target, "corvane_session=" + std::string(64, 'a')).status, 403u);
    // The name instead of the address, the address without its port, the neighbouring port, and a
    // foreign name: the header must equal host exactly, even with a valid cookie.
    for (const std::string& wrong_host :
         {"localhost:" + std::to_string(server->port()), std::string("127.0.0.1"),
          "127.0.0.1:" + std::to_string(server->port() + 1), std::string("evil.test")}) {
      EXPECT_EQ(request(http::verb::get, target, wrong_host, cookie).status, 403u) << wrong_host;
    }
    // The counterpart to the refusals above: the same target is served once both the cookie and
    // the Host are right.
    EXPECT_EQ(get(target, cookie).status, 200u);
  }
}

TEST_F(ServerTest, BridgeRefusesWrongOriginOrMissingCookieAndRunsNothing) {
  const std::string cookie = open_session();
  const std::string origin = "http://" + host;
  EXPECT_EQ(upgrade_status("", origin), 403u);
  // A foreign site, the same machine by name, the same address under another scheme, the "null"
  // that browsers send for opaque origins, and no Origin header at all. The cookie is valid each
  // time, so the origin alone decides.
  for (const std::string& wrong :
       {std::string("http://evil.test"), "http://localhost:" + std::to_string(server->port()), "https://" + host,
        std::string("null"), std::string()}) {
    EXPECT_EQ(upgrade_status(cookie, wrong), 403u) << wrong;
  }
  EXPECT_EQ(runs, 0);
  // Shows that the handwritten upgrade request is well formed, so the 403 answers above were not
  // caused by a faulty request.
  EXPECT_EQ(upgrade_status(cookie, origin), 101u);

  auto socket = connect_bridge(cookie);
  Json answer = socket->call(1, "list_ready_imports");
  EXPECT_EQ(answer, Json::parse(R"({"id":1,"ok":true,"value":[{"id":"imp1"}]})"));
  EXPECT_EQ(runs, 1);
  // One, although several connections were opened: upgrades are not counted, answered calls are.
  EXPECT_EQ(server->answered_calls("main"), 1u);
}

TEST_F(ServerTest, BridgeAnswersErrorsAndCarriesEvents) {
  const std::string cookie = open_session();
  auto socket = connect_bridge(cookie);

  // An error travels in an ordinary answer frame under the id of its call, and the connection
  // stays usable for the calls after it.
  EXPECT_EQ(socket->call(1, "no_such_command"),
            Json::parse(R"({"id":1,"ok":false,"error":"Command no_such_command not found"})"));
  EXPECT_EQ(socket->call(2, "window.close")["error"], "Command window.close not allowed by ACL");
  EXPECT_EQ(socket->call(3, "list_ready_imports")["ok"], true);

  Json listened = socket->call(4, "event.listen", Json{{"event", "export-progress"}});
  ASSERT_EQ(listened["ok"], true);
  // Emitted first on purpose. If events were sent without a listener, this one would be the next
  // frame and the comparison below would fail.
  server->emit("ingest-progress", Json{{"stage", "not listened to"}});
  server->emit("export-progress", Json{{"stage", "planning"}, {"progress", 0.5}});
  EXPECT_EQ(socket->receive(),
            Json::parse(R"({"event":"export-progress","payload":{"stage":"planning","progress":0.5}})"));

  // Malformed frames are ignored; the connection goes on.
  socket->ws.write(asio::buffer(std::string("not json")));
  // Valid JSON, but without an id there is nothing to answer under. Had the server replied to
  // either bad frame, that reply would be read as the answer to call 5.
  socket->ws.write(asio::buffer(std::string(R"({"cmd":"list_ready_imports"})")));
  EXPECT_EQ(socket->call(5, "os.platform"), Json::parse(R"({"id":5,"ok":true,"value":"linux"})"));
}

TEST_F(ServerTest, EntryPageCarriesThePolicyAndTheAssetsFollow) {
  const std::string cookie = open_session();
  // The table entry in plain form is the yardstick: each of the three paths must return exactly
  // these bytes.
  const std::string entry = *decompress_asset(*find_embedded_asset("/index.html"));
  for (const char* target : {"/", "/settings", "/index.html"}) {
    SCOPED_TRACE(target);
    Reply page = get(target, cookie);
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.message.body(), entry);
    EXPECT_EQ(page.header(http::field::content_type), "text/html");
    // The policy names the port in connect-src, so it has to be built with the port the server
    // really got.
    EXPECT_EQ(page.message["Content-Security-Policy"], content_security_policy(server->port()));
    EXPECT_EQ(page.header(http::field::access_control_allow_origin), "http://" + host);
    EXPECT_EQ(page.message["X-Content-Type-Options"], "nosniff");
  }
  for (const EmbeddedAsset& asset : embedded_assets()) {
    Reply reply = get(std::string(asset.key), cookie);
    EXPECT_EQ(reply.status, 200u) << asset.key;
    // Compares with the plain size, so the body must arrive decompressed.
    EXPECT_EQ(reply.message.body().size(), asset.plain_size) << asset.key;
  }
}

// Covers the asset route over HTTP: whole file, part, tail, HEAD, a range past the end, and paths
// outside the media folder. The clip is 36 bytes long, with offsets 0 to 35.
TEST_F(ServerTest, AssetRouteServesRangesOfRetainedFilesAndNothingElse) {
  const std::string cookie = open_session();
  const std::string clip = "/asset/" + (app_data / "retained-media/imp1/clip.mov").string();

  Reply whole = get(clip, cookie);
  ASSERT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.message.body(), media);
  EXPECT_EQ(whole.header(http::field::content_type), "video/quicktime");
  EXPECT_EQ(whole.header(http::field::accept_ranges), "bytes");

  // Both ends count, so 10-19 is ten bytes: "abcdefghij".
  Reply part = request(http::verb::get, clip, host, cookie, "bytes=10-19");
  ASSERT_EQ(part.status, 206u);
  EXPECT_EQ(part.message.body(), media.substr(10, 10));
  EXPECT_EQ(part.header(http::field::content_range), "bytes 10-19/36");

  Reply tail = request(http::verb::get, clip, host, cookie, "bytes=-4");
  EXPECT_EQ(tail.message.body(), "wxyz");

  // From 30 to the end leaves 36 - 30 = 6 bytes. HEAD must announce them as GET would, but send
  // none.
  Reply head = request(http::verb::head, clip, host, cookie, "bytes=30-");
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head.header(http::field::content_length), "6");

  // 36 is one past the last offset. The 416 answer still gives the size, so a client can ask again
  // properly.
  Reply beyond = request(http::verb::get, clip, host, cookie, "bytes=36-");
  EXPECT_EQ(beyond.status, 416u);
  EXPECT_EQ(beyond.header(http::field::content_range), "bytes */36");

  const std::string media_dir = (app_data / "retained-media/imp1").string();
  // Two steps up from imp1 lead to the application data folder. No library.sqlite3 is created in
  // this fixture, yet the answer is 403 and not 404: outside the media folders the route does not
  // reveal what exists.
  for (const std::string& target :
       {"/asset/" + media_dir + "/../../app-install.json", "/asset/" + media_dir + "/%2e%2e/%2e%2e/app-install.json",
        "/asset/" + (app_data / "app-install.json").string(), "/asset/" + (app_data / "library.sqlite3").string()}) {
    EXPECT_EQ(get(target, cookie).status, 403u) << target;
  }
  EXPECT_EQ(get("/asset/" + media_dir + "/gone.mov", cookie).status, 404u);
}

TEST_F(ServerTest, AssetRouteRefusesWhatABrowserFetchesForAnotherOrigin) {
  const std::string cookie = open_session();
  const std::string clip = "/asset/" + (app_data / "retained-media/imp1/clip.mov").string();
  const std::string gone = "/asset/" + (app_data / "retained-media/imp1/gone.mov").string();

  // A page on another port of 127.0.0.1 is "same-site" to a browser and sends our cookie along;
  // the refusal must not tell an existing attachment (or its size) from a missing one.
  const Headers foreign[] = {{{"Sec-Fetch-Site", "same-site"}},
                             {{"Sec-Fetch-Site", "cross-site"}},
                             {{"Sec-Fetch-Site", "an-unknown-mark"}},
                             {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-site"}}};
  // The last set sends two marks, of which the first alone would be accepted; the second must
  // still lead to a refusal.
  for (const Headers& headers : foreign) {
    SCOPED_TRACE(headers.back().second);
    // HEAD is tried as well because its headers alone could give away the length of a file.
    for (http::verb verb : {http::verb::get, http::verb::head}) {
      Reply existing = request(verb, clip, host, cookie, "bytes=0-3", headers);
      Reply missing = request(verb, gone, host, cookie, "bytes=0-3", headers);
      EXPECT_EQ(existing.status, 403u);
      EXPECT_EQ(missing.status, 403u);
      EXPECT_EQ(existing.header(http::field::content_length), missing.header(http::field::content_length));
      // The request asks for a range, and a Content-Range would carry the total size; an empty
      // string means the header is absent.
      EXPECT_EQ(existing.header(http::field::content_range), "");
      EXPECT_EQ(existing.message.body(), missing.message.body());
    }
  }

  // The window's own requests ("same-origin"), the user's own navigation ("none") and clients
  // that send no mark are served, and no other origin may embed the answer.
  for (const Headers& headers : {Headers{{"Sec-Fetch-Site", "same-origin"}}, Headers{{"Sec-Fetch-Site", "none"}},
                                 Headers{}}) {
    Reply reply = request(http::verb::get, clip, host, cookie, {}, headers);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.message.body(), media);
    EXPECT_EQ(reply.message["Cross-Origin-Resource-Policy"], "same-origin");
  }
  // For the window itself the difference stays visible: a missing file is a plain 404.
  EXPECT_EQ(request(http::verb::get, gone, host, cookie, {}, {{"Sec-Fetch-Site", "same-origin"}}).status, 404u);
  EXPECT_EQ(get("/", cookie).message["Cross-Origin-Resource-Policy"], "same-origin");
}

// Sends a file too big for a single small buffer, once in full and once as a range from its
// middle, and compares every byte.
TEST_F(ServerTest, LargeFileStreamsWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // 251 is prime, so the pattern repeats at a distance that does not divide any power of two. A
  // block that is lost, doubled or swapped at a usual buffer size then shows up as a difference.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  std::ofstream(app_data / "retained-media" / "imp1" / "big.mp4", std::ios::binary) << big;
  const std::string cookie = open_session();
  Reply reply = get("/asset/" + (app_data / "retained-media/imp1/big.mp4").string(), cookie);
  ASSERT_EQ(reply.status, 200u);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes on a failure.
  EXPECT_TRUE(reply.message.body() == big);
  // Starts six bytes before the first full mebibyte (1048576) and ends at offset 8 beyond the
  // second (2097152), so the range crosses both. It holds 2097160 - 1048570 + 1 = 1048591 bytes.
  Reply part = request(http::verb::get, "/asset/" + (app_data / "retained-media/imp1/big.mp4").string(), host, cookie,
                       "bytes=1048570-2097160");
  ASSERT_EQ(part.status, 206u);
  EXPECT_TRUE(part.message.body() == big.substr(1048570, 2097160 - 1048570 + 1));
}

TEST_F(ServerTest, APageThatReconnectsListensAgainOnItsNewConnection) {
  const std::string cookie = open_session();
  auto first = connect_bridge(cookie);
  ASSERT_EQ(first->call(1, "event.listen", Json{{"event", "menu-action"}})["ok"], true);
  // Ends the connection the way a browser does when its page goes away.
  first->ws.close(websocket::close_code::going_away);

  // The same session connects again and registers its listener anew, with an id of the new
  // connection, and the events follow it there.
  auto second = connect_bridge(cookie);
  // Call id 1 is used a second time: ids need to be distinct within one connection, not across a
  // session.
  Json listened = second->call(1, "event.listen", Json{{"event", "menu-action"}});
  ASSERT_EQ(listened["ok"], true);
  EXPECT_TRUE(listened["value"].is_number_unsigned());
  server->emit("menu-action", Json("open-settings"));
  EXPECT_EQ(second->receive(), Json::parse(R"({"event":"menu-action","payload":"open-settings"})"));
  EXPECT_EQ(second->call(2, "event.unlisten", Json{{"event", "menu-action"}, {"eventId", listened["value"]}}),
            Json::parse(R"({"id":2,"ok":true,"value":null})"));
  server->emit("menu-action", Json("after unlisten"));
  EXPECT_EQ(second->call(3, "os.platform")["value"], "linux") << "no event came before the answer";
}

// The conversation search runs on the blocking pool: while one is still running, short commands
// are answered at once, on its own connection and on another, and the same page's next search
// supersedes it. The search here waits until it is stopped (or, should the search ever hold up the
// server thread again, until a minute has passed, so that the test fails instead of hanging).
TEST_F(ServerTest, ShortCommandsAnswerWhileASearchRunsAndTheNextSearchSupersedesIt) {
  std::mutex mutex;
  // The _any variant is needed because plain condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any changed;
  bool slow_started = false;
  bool slow_stopped = false;
  BlockingPool pool;
  // Bodies run on the pool's threads here, unlike the fixture's dispatcher, which would hold up
  // the server until a body returns.
  app::Dispatcher pooled(app_handle, [&pool](std::function<void()> task) { pool.spawn(std::move(task)); });
  pooled.set_body("list_ready_imports",
                  [](app::AppHandle&, const app::CommandArgs&) -> app::CommandResult { return Json::array(); });
  pooled.set_body("list_review_chats", [&](app::AppHandle&, const app::CommandArgs& args) -> app::CommandResult {
    const std::string search = args.string("search");
    if (search == "slow") {
      std::unique_lock lock(mutex);
      slow_started = true;
      changed.notify_all();
      // The predicate is never true, so a notification does not end the wait; a stop request or
      // the full minute does. The next line records which of the two it was.
      changed.wait_for(lock, args.stop_token(), std::chrono::minutes(1), [] { return false; });
      slow_stopped = args.stop_token().stop_requested();
    }
    return Json::array({search});
  });
  // The server reaches the dispatcher through the router, so swapping it here takes effect without
  // a restart.
  router.set_dispatcher(&pooled);
  // Undoes the swap in its destructor, so it also happens when an ASSERT leaves the test early.
  struct Restore {
    std::function<void()> run;
    ~Restore() { run(); }
  } restore{[&] {
    // Joining comes first: a body still running uses the mutex, the condition and the flags on
    // this stack frame. After that the router must let go of the local dispatcher before it is
    // destroyed.
    pool.join();
    router.set_dispatcher(&dispatcher);
  }};

  const std::string cookie = open_session();
  auto page = connect_bridge(cookie);
  auto other = connect_bridge(cookie);
  // Sent without waiting for the answer, which does not come until the search is stopped.
  page->send(Json{{"id", 1}, {"cmd", "list_review_chats"}, {"args", {{"importId", "i"}, {"search", "slow"}}}});
  {
    std::unique_lock lock(mutex);
    // Waits until the search is really running; otherwise the short commands might simply be ahead
    // of it and prove nothing.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return slow_started; }));
  }
  EXPECT_EQ(other->call(1, "list_ready_imports"), Json::parse(R"({"id":1,"ok":true,"value":[]})"));
  EXPECT_EQ(page->call(2, "list_ready_imports"), Json::parse(R"({"id":2,"ok":true,"value":[]})"))
      << "the search answered before the short command that came after it";

  page->send(Json{{"id", 3}, {"cmd", "list_review_chats"}, {"args", {{"importId", "i"}, {"search", "quick"}}}});
  // Sorted by id because the superseded search and the new one may answer in either order.
  std::map<int, Json> answers;
  for (int i = 0; i < 2; ++i) {
    Json frame = page->receive();
    answers[frame["id"].get<int>()] = frame;
  }
  EXPECT_EQ(answers[1],
            Json::parse(R"({"id":1,"ok":false,"error":"Command list_review_chats was superseded by a newer call"})"));
  EXPECT_EQ(answers[3], Json::parse(R"({"id":3,"ok":true,"value":["quick"]})"));
  // The flag is written on a pool thread under this mutex, so it is read under it too.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(slow_stopped);
}

// Whether the server ends the connection (waiting for that up to half a minute).
bool ended_by_server(tcp::socket& socket) {
  // Bounds the blocking recv below, so a connection that is never closed fails the test and does
  // not hang it.
  timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, 0);
  // Zero is an orderly close, and an error such as a reset counts as an end too. EAGAIN or
  // EWOULDBLOCK means the time ran out with the connection still open, and a byte received means
  // it is alive.
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether the connection is still open and quiet right now.
bool still_open(tcp::socket& socket) {
  pollfd state{socket.native_handle(), POLLIN, 0};
  // With a timeout of zero, poll returns at once. Unread data or a close by the other side would
  // make it return 1, so 0 means open and quiet.
  return ::poll(&state, 1, 0) == 0;
}

// The inodes of the sockets on the far side of a "socket:[N]" line of `ls -l`.
std::set<std::string> socket_inodes(const std::string& listing) {
  std::set<std::string> inodes;
  for (std::size_t at = listing.find("socket:["); at != std::string::npos; at = listing.find("socket:[", at + 1)) {
    // "socket:[" is eight characters long; "socket:[123]" yields "123".
    const std::size_t start = at + 8;
    inodes.insert(listing.substr(start, listing.find(']', start) - start));
  }
  return inodes;
}

// A program started while the server listens and holds a live session, the way any part of the
// process (or a library) may start one: with nothing closed on purpose. It must get none of the
// server's sockets.
TEST_F(ServerTest, AProgramStartedMeanwhileHoldsNoneOfTheServersSockets) {
  auto bridge = connect_bridge(open_session());
  ASSERT_EQ(bridge->call(1, "os.platform")["ok"], true);
  tcp::socket idle = connect_raw();
  // The refusal is expected. Having an answer proves that the server has accepted this connection,
  // so its descriptor exists before the scan below.
  ASSERT_EQ(get_on(idle, ""), 403u);

  // The server's own sockets are the ones bound to its port.
  std::set<std::string> servers;
  // Server and test share one process, so this folder lists the sockets of both sides.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Skips files, pipes and descriptors closed since they were listed, such as the one the
    // iteration itself uses.
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    // Asks for the local address. The client ends have ports of their own and merely have the
    // server's port as their peer, so they do not match below.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family != AF_INET) continue;
    // The inode is the number shown in "socket:[N]", which makes it comparable with the child's
    // listing.
    if (ntohs(address.sin_port) == server->port()) servers.insert(std::to_string(info.st_ino));
  }
  ASSERT_GE(servers.size(), 3u) << "the listener, the bridge's connection and the idle one";

  int out[2];
  // Both pipe ends close on exec. The copy made by dup2 for standard output does not inherit that
  // mark, so it is the one the child keeps.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // "$$" is the shell's own process id, so the listing shows what the started program holds. The
  // closing ":" keeps ls from being the last command, which some shells replace themselves with.
  const char* argv[] = {"/bin/sh", "-c", "ls -l /proc/$$/fd; :", nullptr};
  pid_t child = -1;
  // No attributes are passed, so the child inherits each descriptor that is not marked
  // close-on-exec.
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  // Reads until the last writer has closed the pipe, which is why the parent gave up its own write
  // end first. Reading comes before waitpid, so the child cannot block on a full pipe.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Standard input must be in the listing. An empty or failed one would contain no sockets and
  // pass the check below without proving anything.
  ASSERT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
  for (const std::string& inode : socket_inodes(listing)) {
    EXPECT_EQ(servers.count(inode), 0u) << "the program holds the server's socket " << inode << "\n" << listing;
  }
}

TEST_F(ServerTest, ConnectionsWithoutASessionAreBoundedInNumber) {
  // A small limit lets a handful of connections reach it.
  restart_with([](ServerOptions& options) { options.max_unauthenticated_connections = 4; });
  const std::string cookie = open_session();
  tcp::socket page = connect_raw();
  ASSERT_EQ(get_on(page, cookie), 200u);

  std::vector<tcp::socket> idle;
  // Seven connections with a limit of four: the last three push out the first three, and indexes 3
  // to 6 remain.
  for (int i = 0; i < 7; ++i) idle.push_back(connect_raw());
  // Each one past the fourth ended the oldest; the page's connection, which showed its session,
  // counts for nothing.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ended_by_server(idle[i])) << i;
  // This check does not wait, so it has to follow the loop above. The third eviction shows that
  // the server has already taken the seventh connection.
  for (int i = 3; i < 7; ++i) EXPECT_TRUE(still_open(idle[i])) << i;
  EXPECT_EQ(get_on(page, cookie), 200u);
  EXPECT_EQ(get("/", cookie).status, 200u) << "a new connection with the session is served";
}

TEST_F(ServerTest, AConnectionWithoutASessionEndsAfterItsTimeLimit) {
  // Short enough to wait out in a test.
  restart_with([](ServerOptions& options) { options.unauthenticated_time_limit = std::chrono::seconds(2); });
  const std::string cookie = open_session();
  tcp::socket page = connect_raw();
  ASSERT_EQ(get_on(page, cookie), 200u);
  // Sends nothing at all, whereas the next one sends a request and is refused; the limit must end
  // both.
  tcp::socket silent = connect_raw();
  tcp::socket refused = connect_raw();
  ASSERT_EQ(get_on(refused, ""), 403u) << "answered, but kept to the same limit";

  EXPECT_TRUE(ended_by_server(silent));
  EXPECT_TRUE(ended_by_server(refused));
  // Well past the limit: the connection that showed its session is served as before.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(get_on(page, cookie), 200u);
}

// Out of descriptors, a queued connection cannot be taken: accepting waits, with growing pauses,
// instead of being told again and again that the queue is not empty. Once descriptors are free the
// connection is served. The number of pauses only shrinks on a busy machine.
TEST_F(ServerTest, OutOfDescriptorsAcceptingPausesInsteadOfSpinning) {
  // Shared with the callback, because the server outlives this function's locals and is destroyed
  // with the fixture.
  auto pauses = std::make_shared<std::atomic<int>>(0);
  restart_with([pauses](ServerOptions& options) { options.on_accept_paused = [pauses] { ++*pauses; }; });
  // Opened before descriptors run out; connecting it later needs no new one in this process.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Finds the highest descriptor in use. The new limit must lie close above it, so that a few
  // copies are enough to use up the rest.
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = original;
  // The limit is one more than the highest usable number. With 20 as the highest in use it becomes
  // 36, and 21 to 35 stay free. It never goes above the limit that was in force.
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, static_cast<rlim_t>(highest) + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  // Copies the client's descriptor until dup fails, which fills any gaps below the limit as well.
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server->port());
  // Succeeds although the server cannot accept: the kernel completes the connection and keeps it
  // in the listener's queue.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Waits at most 1000 times 20 ms, about twenty seconds, for the first pause.
  for (int i = 0; i < 1000 && *pauses == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int first = *pauses;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int after_a_second = *pauses;

  // Descriptors and limit are given back before anything is asserted. An ASSERT that failed
  // earlier would leave the function and starve the tests after it.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_EQ(connected, 0);
  EXPECT_GE(first, 1);
  // A steady 50 ms would allow about twenty pauses in a second, so staying at twelve or below
  // requires them to grow. A loop without pauses would run far past that.
  EXPECT_LE(after_a_second, 12) << "pauses of 50 ms and more, growing";

  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error result; without it SIGPIPE
  // would end the test program.
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval limit{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Zeroed, and filled with at most 63 bytes, so the text is terminated for the string_view below.
  char answer[64] = {};
  const ssize_t got = ::recv(client, answer, sizeof answer - 1, 0);
  ::close(client);
  ASSERT_GT(got, 0);
  // A 403 is the right answer without a cookie. It shows that the queued connection was accepted
  // and served after the shortage ended.
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 403")) << answer;
}

// After stop, emit and post report false, so callers learn that nothing was taken on. The second
// stop checks that stopping twice does no harm.
TEST_F(ServerTest, StoppedServerRefusesNewWork) {
  server->stop();
  EXPECT_FALSE(server->emit("x", Json()));
  EXPECT_FALSE(server->post([] {}));
  server->stop();
}

}  // namespace
}  // namespace corvane::shell
