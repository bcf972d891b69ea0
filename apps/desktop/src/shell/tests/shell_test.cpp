// The shell in headless mode, driven over its bridge by a Beast client that plays the page.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane/common/temp_dir.hpp"
#include "corvane/shell/shell.hpp"
#include "corvane/test_support/scoped_env.hpp"

namespace corvane::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Opens a session with a start URL of the server, then its bridge, as the window's page does.
class PageClient {
 public:
  PageClient(Server& server) : socket_(io_) {
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());
    const std::string url = server.start_url("main");
    std::string cookie;
    {
      tcp::socket http_socket(io_);
      http_socket.connect(endpoint);
      http::request<http::empty_body> request{http::verb::get, url.substr(url.find("/start")), 11};
      request.set(http::field::host, host);
      http::write(http_socket, request);
      beast::flat_buffer buffer;
      http::response<http::string_body> reply;
      http::read(http_socket, buffer, reply);
      for (const auto& field : reply) {
        const std::string value(field.value());
        if (field.name() == http::field::set_cookie && value.starts_with("corvane_session=")) {
          cookie = value.substr(0, value.find(';'));
        }
      }
    }
    socket_.next_layer().connect(endpoint);
    socket_.set_option(websocket::stream_base::decorator([cookie, origin = "http://" + host](websocket::request_type& req) {
      req.set(http::field::cookie, cookie);
      req.set(http::field::origin, origin);
    }));
    socket_.handshake(host, "/bridge");
  }

  void send(int id, const std::string& command, Json args = Json::object()) {
    socket_.write(asio::buffer(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump()));
  }
  Json receive() {
    beast::flat_buffer buffer;
    socket_.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> socket_;
};

// The window loads the page before the setup hook runs (and a browser may open a headless start
// URL at once), so a command can arrive while the start-up sweeps are still to come. It waits for
// them: its answer comes only once the hook has returned, while facility commands are served
// meanwhile. A facility call sent after it and answered first proves it had arrived.
TEST(HeadlessShell, CommandsThatArriveBeforeTheSetupHookHasRunWaitForIt) {
  TempDir dir = TempDir::create("shell-test-").value();
  test_support::ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data").string());
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  int argc = 1;
  char program[] = "shell_tests";
  char* args[] = {program, nullptr};
  char** argv = args;
  auto created = Shell::create({.headless = true}, &argc, &argv);
  ASSERT_TRUE(created.has_value()) << created.error();
  std::unique_ptr<Shell> shell = std::move(*created);

  std::atomic<bool> setup_done{false};
  app::Dispatcher dispatcher(*shell, shell->blocking_spawner());
  dispatcher.set_body("list_ready_imports", [&](app::AppHandle&, const app::CommandArgs&) -> app::CommandResult {
    return Json{{"setupDone", setup_done.load()}};
  });
  shell->set_dispatcher(&dispatcher);

  std::mutex mutex;
  std::condition_variable changed;
  bool setup_entered = false;
  bool may_finish = false;
  std::thread loop([&] {
    auto outcome = shell->run([&]() -> std::expected<void, std::string> {
      std::unique_lock lock(mutex);
      setup_entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return may_finish; });
      setup_done = true;
      return {};
    });
    EXPECT_TRUE(outcome.has_value());
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return setup_entered; });
  }

  PageClient page(shell->server());
  page.send(1, "list_ready_imports");
  page.send(2, "event.listen", {{"event", "ingest-progress"}});
  const Json first = page.receive();
  EXPECT_EQ(first["id"], 2) << "answered before the setup hook had run: " << first.dump();
  {
    std::lock_guard lock(mutex);
    may_finish = true;
  }
  changed.notify_all();
  const Json second = page.receive();
  EXPECT_EQ(second["id"], 1) << second.dump();
  EXPECT_EQ(second["value"], Json({{"setupDone", true}})) << second.dump();
  // Later commands run at once.
  page.send(3, "list_ready_imports");
  EXPECT_EQ(page.receive()["value"], Json({{"setupDone", true}}));

  shell->quit();
  loop.join();
  shell.reset();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace corvane::shell
