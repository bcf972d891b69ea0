// Corvane end to end, as the interface drives it: `corvane --headless` is started with a private
// home and data folder, a client opens a session with the printed start URL and talks to the
// command bridge over its WebSocket, the way the window's page does: it scans a folder of
// generated backups, imports a plain and an encrypted one while their progress events arrive, and
// reads the conversations back.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/files.hpp"
#include "corvane/test_support/fixtures.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

// `corvane --headless` with its own HOME and XDG_DATA_HOME; stopped with SIGTERM when dropped.
class HeadlessCorvane {
 public:
  HeadlessCorvane(const fs::path& home, const fs::path& data_home, const std::vector<std::string>& extra_env = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text = *entry;
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_DATA_HOME=")) environment.emplace_back(text);
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back("XDG_DATA_HOME=" + data_home.string());
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = CORVANE_EXECUTABLE;
    std::string headless = "--headless";
    char* argv[] = {program.data(), headless.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    if (spawned != 0) throw std::runtime_error(std::string("could not start corvane: ") + std::strerror(spawned));
  }

  ~HeadlessCorvane() {
    if (pid_ > 0) stop();
    if (output_ >= 0) ::close(output_);
  }

  // Sends SIGTERM (or `signal`) and waits for the program to end; answers its wait status.
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }

  // The first line the program prints: its one-time start URL.
  std::string start_url(std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return {};
      line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

// The page's side of the bridge.
class BridgeClient {
 public:
  explicit BridgeClient(const std::string& start_url) : socket_(io_) {
    // http://127.0.0.1:<port>/start?code=...
    const std::string rest = start_url.substr(std::string("http://").size());
    host_ = rest.substr(0, rest.find('/'));
    port_ = static_cast<unsigned short>(std::stoi(host_.substr(host_.find(':') + 1)));
    const std::string cookie = redeem(rest.substr(rest.find('/')));

    beast::get_lowest_layer(socket_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    socket_.set_option(
        websocket::stream_base::decorator([cookie, origin = "http://" + host_](websocket::request_type& req) {
          req.set(http::field::cookie, cookie);
          req.set(http::field::origin, origin);
        }));
    socket_.read_message_max(0);
    socket_.handshake(host_, "/bridge");
  }

  struct Answer {
    Json frame;                // {"id","ok","value"|"error"}
    std::vector<Json> events;  // {"event","payload"} frames that arrived before the answer
  };

  // Sends a call without waiting for its answer; answers its id.
  int send(const std::string& command, Json args = Json::object()) {
    const int id = ++next_id_;
    socket_.write(asio::buffer(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump()));
    return id;
  }

  // The next frame, an answer or an event.
  Json next_frame() {
    beast::flat_buffer buffer;
    socket_.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

  Answer call(const std::string& command, Json args = Json::object()) {
    const int id = send(command, std::move(args));
    Answer answer;
    while (true) {
      Json frame = next_frame();
      if (frame.contains("event")) {
        answer.events.push_back(std::move(frame));
      } else if (frame["id"] == id) {
        answer.frame = std::move(frame);
        return answer;
      }
    }
  }

  // The value of a call that must succeed.
  Json value(const std::string& command, Json args = Json::object()) {
    Answer answer = call(command, std::move(args));
    EXPECT_EQ(answer.frame["ok"], true) << command << ": " << answer.frame.dump();
    return answer.frame.value("value", Json());
  }

 private:
  // Loads the start URL as the window does and answers the session cookie ("name=value").
  std::string redeem(const std::string& target) {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host_);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(socket, buffer, reply);
    for (const auto& field : reply) {
      if (field.name() != http::field::set_cookie) continue;
      std::string value(field.value());
      if (value.starts_with("corvane_session=")) return value.substr(0, value.find(';'));
    }
    ADD_FAILURE() << "no session cookie in the answer to the start URL";
    return {};
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> socket_;
  std::string host_;
  unsigned short port_ = 0;
  int next_id_ = 0;
};

void expect_progress_stream(const std::vector<Json>& events, const std::string& backup_path) {
  ASSERT_FALSE(events.empty()) << "no ingest-progress before the answer";
  double last = 0;
  for (const Json& event : events) {
    EXPECT_EQ(event["event"], "ingest-progress");
    EXPECT_EQ(event["payload"]["backupPath"], backup_path);
    const double progress = event["payload"]["progress"];
    EXPECT_GE(progress, last);
    last = progress;
  }
}

TEST(BridgeEndToEnd, ScanImportAndReadBackOverTheWebSocket) {
  TempDir dir = TempDir::create("bridge-e2e-").value();
  const fs::path home = dir.path() / "home";
  const fs::path data_home = dir.path() / "data";
  const fs::path root = dir.path() / "backups";
  fs::create_directories(home);
  fs::create_directories(root);

  const std::string password = "Geheim 7";
  ASSERT_TRUE(test_support::generate_fixture("make_ingest_fixtures.py", dir.path() / "plain", {"ios16"}));
  ASSERT_TRUE(test_support::generate_fixture("encrypted_backup.py", dir.path() / "encrypted",
                                             {"twin", "--password", password, "--only-sms", "--no-plain"}));
  fs::rename(dir.path() / "plain" / "ios16" / "backup", root / "plain-iphone");
  fs::rename(dir.path() / "encrypted" / "encrypted", root / "encrypted-iphone");

  HeadlessCorvane corvane(home, data_home);
  const std::string url = corvane.start_url(std::chrono::seconds(60));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << "start URL: " << url;
  BridgeClient bridge(url);
  ASSERT_EQ(bridge.call("event.listen", {{"event", "ingest-progress"}}).frame["ok"], true);

  // The scan finds both backups: one ready to import, one that needs its password.
  Json scan = bridge.value("list_backup_probes", {{"scanRoots", {root.string()}}});
  ASSERT_EQ(scan["rows"].size(), 2u) << scan.dump();
  std::map<std::string, Json> by_path;
  for (const Json& row : scan["rows"]) by_path[row["backupPath"]] = row;
  const std::string plain_path = (root / "plain-iphone").string();
  const std::string encrypted_path = (root / "encrypted-iphone").string();
  EXPECT_EQ(by_path[plain_path]["status"], "ready");
  EXPECT_EQ(by_path[encrypted_path]["status"], "encrypted");

  // Both imports stream their progress before they answer.
  auto plain = bridge.call("ingest_backup_to_store",
                           {{"backupPath", plain_path}, {"backupId", by_path[plain_path]["backupId"]}});
  ASSERT_EQ(plain.frame["ok"], true) << plain.frame.dump();
  expect_progress_stream(plain.events, plain_path);

  auto refused = bridge.call("ingest_backup_to_store", {{"backupPath", encrypted_path}});
  EXPECT_EQ(refused.frame["error"], "backup password is required to unlock " + encrypted_path);
  auto encrypted = bridge.call("ingest_backup_to_store", {{"backupPath", encrypted_path}, {"password", password}});
  ASSERT_EQ(encrypted.frame["ok"], true) << encrypted.frame.dump();
  expect_progress_stream(encrypted.events, encrypted_path);

  Json imports = bridge.value("list_ready_imports");
  ASSERT_EQ(imports.size(), 2u);
  for (const Json* summary : {&plain.frame["value"], &encrypted.frame["value"]}) {
    const std::string import_id = (*summary)["importId"];
    Json chats = bridge.value("list_review_chats", {{"importId", import_id}});
    ASSERT_FALSE(chats.empty()) << import_id;
    std::uint64_t listed = 0;
    for (const Json& chat : chats) {
      Json messages = bridge.value("list_review_messages", {{"importId", import_id}, {"chatId", chat["chatId"]}});
      EXPECT_EQ(bridge.value("count_review_messages", {{"importId", import_id}, {"chatId", chat["chatId"]}}),
                messages.size());
      listed += messages.size();
    }
    EXPECT_GT(listed, 0u) << import_id;
  }

  // The scan now shows each backup's import.
  scan = bridge.value("list_backup_probes", {{"scanRoots", {root.string()}}});
  for (const Json& row : scan["rows"]) {
    const Json& summary = row["backupPath"] == plain_path ? plain.frame["value"] : encrypted.frame["value"];
    EXPECT_EQ(row["latestImport"]["importId"], summary["importId"]) << row["backupPath"];
  }
}

// A quit must end the program promptly even while an import is in a step that cannot stop where
// it stands: here an unlock whose keybag asks for 100,000,000 iterations (the most it may ask for,
// tens of seconds of derivation; its keys come from a small count, so it would end by finding the
// password wrong). The program ends on SIGTERM without waiting for the derivation: the import never
// gets to log how it ended.
TEST(BridgeEndToEnd, SigtermDuringALongUnlockEndsTheProgramWithoutWaitingForIt) {
  TempDir dir = TempDir::create("bridge-e2e-").value();
  const fs::path home = dir.path() / "home";
  const fs::path data_home = dir.path() / "data";
  fs::create_directories(home);
  const std::string password = "Geheim 7";
  ASSERT_TRUE(test_support::generate_fixture(
      "encrypted_backup.py", dir.path() / "slow",
      {"twin", "--password", password, "--only-sms", "--no-plain", "--recorded-dpic", "100000000"}));
  const std::string backup = (dir.path() / "slow" / "encrypted").string();

  HeadlessCorvane corvane(home, data_home);
  const std::string url = corvane.start_url(std::chrono::seconds(60));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << "start URL: " << url;
  BridgeClient bridge(url);
  ASSERT_EQ(bridge.call("event.listen", {{"event", "ingest-progress"}}).frame["ok"], true);

  const int id = bridge.send("ingest_backup_to_store", {{"backupPath", backup}, {"password", password}});
  for (;;) {
    const Json frame = bridge.next_frame();
    ASSERT_FALSE(frame.contains("id") && frame["id"] == id) << "answered before unlocking: " << frame.dump();
    if (frame.contains("event") && frame["payload"]["stage"] == "unlocking_keybag") break;
  }
  const int status = corvane.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  std::vector<std::string> logs;
  for (const auto& entry : fs::recursive_directory_iterator(data_home)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ingest-") && name.ends_with(".log")) logs.push_back(test_support::read_file(entry.path()));
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("Starting ingest"), std::string::npos) << logs[0];
  EXPECT_EQ(logs[0].find("Ingest failed"), std::string::npos) << "the program waited for the unlock:\n" << logs[0];
}

// The soft and hard limits on open descriptors of a process, as /proc shows them.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
  std::istringstream limits(test_support::read_file(fs::path("/proc") / std::to_string(pid) / "limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// A second start on the same data folder finds the first one running and ends at once, without a
// server and without the start-up sweeps, which would take the first one's temporaries for a
// crash's leftovers. The first one goes on. Once it has gone, a start sweeps again.
TEST(BridgeEndToEnd, ASecondStartOnTheSameDataFolderLeavesTheFirstAlone) {
  TempDir dir = TempDir::create("bridge-e2e-").value();
  const fs::path home = dir.path() / "home";
  const fs::path data_home = dir.path() / "data";
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);
  const std::string tmp_env = "TMPDIR=" + tmp.string();

  // Started with a low soft limit on descriptors, which the program raises to the hard one.
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  rlimit lowered = inherited;
  lowered.rlim_cur = std::min<rlim_t>(inherited.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto first = std::make_unique<HeadlessCorvane>(home, data_home, std::vector<std::string>{tmp_env});
  ::setrlimit(RLIMIT_NOFILE, &inherited);
  const std::string url = first->start_url(std::chrono::seconds(60));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << "start URL: " << url;
  auto bridge = std::make_unique<BridgeClient>(url);
  // An application command is answered only once the start-up sweeps are done.
  EXPECT_EQ(bridge->value("list_ready_imports"), Json::array());
  const auto [soft, hard] = descriptor_limits(first->pid());
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);

  // A decrypted copy of a backup file, under the name the first one gives such a copy.
  const fs::path temporary = tmp / "corvane-decrypted-Ab12Cd";
  test_support::write_file(temporary, "the first one's");
  ProcessOptions limited;
  limited.timeout = std::chrono::seconds(60);
  auto second = run_process({"/usr/bin/env", "HOME=" + home.string(), "XDG_DATA_HOME=" + data_home.string(), tmp_env,
                             CORVANE_EXECUTABLE, "--headless"},
                            limited);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->end, ProcessOutcome::End::Exited);
  EXPECT_EQ(second->exit_code, 1);
  EXPECT_EQ(second->stderr_text, "Corvane is already running.\n");
  EXPECT_EQ(second->stdout_text, "") << "no server, no start URL";
  EXPECT_TRUE(fs::exists(temporary));
  EXPECT_EQ(bridge->value("list_ready_imports"), Json::array()) << "the first one goes on";

  bridge.reset();
  first.reset();
  HeadlessCorvane next(home, data_home, {tmp_env});
  BridgeClient next_bridge(next.start_url(std::chrono::seconds(60)));
  EXPECT_EQ(next_bridge.value("list_ready_imports"), Json::array());
  EXPECT_FALSE(fs::exists(temporary)) << "a start on its own sweeps what a crash left";
}

// Whether the process runs: gone, or ended and waiting to be reaped, is not running.
bool is_running(pid_t pid) {
  const std::string stat = test_support::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Everything the device-backup logs say, one text.
std::string device_backup_logs(const fs::path& data_home) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(data_home)) {
    if (entry.path().filename().string().starts_with("device-backup-")) text += test_support::read_file(entry.path());
  }
  return text;
}

// A device backup in progress when the program goes: its tool (a stand-in that keeps copying, with
// a helper process in its group) must not go on as an orphan. A SIGTERM stops it on the way out and
// leaves the next start nothing to stop; after a SIGKILL, which no program can act on, the next
// start ends the tool an earlier run recorded.
TEST(BridgeEndToEnd, NoBackupToolOutlivesTheProgram) {
  const std::string device_id = "00008110-001A2B3C4D5E801E";
  TempDir dir = TempDir::create("bridge-e2e-").value();
  const fs::path tools = dir.path() / "tools";
  fs::create_directories(tools);
  const auto script = [&](const char* name, const std::string& body) {
    test_support::write_file(tools / name, "#!/bin/sh\n" + body);
    fs::permissions(tools / name, fs::perms::owner_all);
  };
  script("idevice_id", "[ \"$1\" = --list ] && echo " + device_id + " && exit 0\necho \"Anna's iPhone\"\n");
  script("idevicepair", "echo \"SUCCESS: Validated pairing with device $2\"\n");
  script("ideviceinfo",
         "key=; while [ $# -gt 0 ]; do [ \"$1\" = -k ] && key=$2; shift; done\n"
         "case $key in DeviceLocked|WillEncrypt) echo false ;; DeviceName) echo \"Anna's iPhone\" ;;\n"
         "*) echo \"ERROR: Device " + device_id + " not found!\"; exit 255 ;; esac\n");
  script("idevicebackup2",
         "mkdir -p \"$5/$2\"; head -c 4096 /dev/zero > \"$5/$2/partial\"\n"
         "sleep 300 & echo \"$$ $!\" > \"$(dirname \"$0\")/tool.pids\"\n"
         "while true; do sleep 1; done\n");
  const std::vector<std::string> env = {"CORVANE_LIBIMOBILEDEVICE_BIN_DIR=" + tools.string()};
  const fs::path home = dir.path() / "home";
  const fs::path data_home = dir.path() / "data";
  fs::create_directories(home);

  // Starts a backup and answers the tool's process id and its helper's once both run.
  const auto start_backup = [&](BridgeClient& bridge) -> std::pair<pid_t, pid_t> {
    fs::remove(tools / "tool.pids");
    const Json started = bridge.value("start_connected_device_backup_import", {{"deviceId", device_id}});
    EXPECT_EQ(started["status"], "running") << started.dump();
    std::pair<pid_t, pid_t> pids{-1, -1};
    EXPECT_TRUE(wait_until(
        [&] {
          const std::string text = test_support::read_file(tools / "tool.pids");
          if (text.empty() || text.back() != '\n') return false;
          pids = {std::stoi(text), std::stoi(text.substr(text.find(' ') + 1))};
          return true;
        },
        std::chrono::seconds(30)));
    return pids;
  };

  {
    HeadlessCorvane corvane(home, data_home, env);
    BridgeClient bridge(corvane.start_url(std::chrono::seconds(60)));
    const auto [tool, helper] = start_backup(bridge);
    ASSERT_GT(helper, 0);
    const int status = corvane.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    // The group is killed as the program ends; on a loaded machine the kernel may take a moment
    // to finish the helper, which is the tool's child and not the program's to wait for.
    EXPECT_TRUE(wait_until([&] { return !is_running(tool) && !is_running(helper); }, std::chrono::seconds(5)));
  }
  {
    HeadlessCorvane corvane(home, data_home, env);
    BridgeClient bridge(corvane.start_url(std::chrono::seconds(60)));
    EXPECT_TRUE(bridge.value("list_connected_backup_devices").is_array());  // answered once start-up is done
    EXPECT_EQ(device_backup_logs(data_home).find("Stopped the iPhone backup tool"), std::string::npos);

    const auto [tool, helper] = start_backup(bridge);
    ASSERT_GT(helper, 0);
    // The record of the tool's group is written as the tool starts.
    EXPECT_TRUE(wait_until(
        [&] {
          for (const auto& entry : fs::recursive_directory_iterator(data_home)) {
            if (entry.path().filename() == "backup-tool-group") return true;
          }
          return false;
        },
        std::chrono::seconds(10)));
    corvane.stop(SIGKILL);
    EXPECT_TRUE(is_running(tool)) << "the stand-in ended with the program: nothing left to test";
  }
  {
    const std::string pids = test_support::read_file(tools / "tool.pids");
    const pid_t tool = std::stoi(pids);
    const pid_t helper = std::stoi(pids.substr(pids.find(' ') + 1));
    HeadlessCorvane corvane(home, data_home, env);
    BridgeClient bridge(corvane.start_url(std::chrono::seconds(60)));
    EXPECT_TRUE(wait_until([&] { return !is_running(tool) && !is_running(helper); }, std::chrono::seconds(20)));
    const std::string logs = device_backup_logs(data_home);
    EXPECT_NE(logs.find("Stopped the iPhone backup tool that an earlier run of Corvane left running (process group " +
                        std::to_string(tool) + ")"),
              std::string::npos)
        << logs;
  }
}

}  // namespace
}  // namespace corvane
