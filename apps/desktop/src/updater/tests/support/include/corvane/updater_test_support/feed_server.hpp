// A loopback HTTPS server for the updater's tests, with a certificate authority made for the test:
// the client is told to trust that authority alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "corvane/common/temp_dir.hpp"

namespace corvane::updater::testing {

// A fresh authority and a server certificate it signed for 127.0.0.1, written with the openssl
// tool into a private folder. `ca_file` is what the client trusts.
struct TestCertificates {
  TempDir folder;
  std::filesystem::path ca_file;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};

// Aborts the test program with the tool's output when the openssl tool fails.
TestCertificates make_test_certificates();

// Serves fixed bodies at fixed paths over HTTPS on 127.0.0.1, one connection at a time, from a
// thread of its own; every other path answers 404. A body is sent from where it is kept, never
// copied per request.
class FeedServer {
 public:
  FeedServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  void serve(const std::string& path, std::string body);
  // Announces the whole body, then sends it one byte per `pause` until it is done, the client
  // goes or the server stops.
  void serve_slowly(const std::string& path, std::string body, std::chrono::milliseconds pause);
  std::string url(const std::string& path) const;
  // Requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  void run();
  void answer(int client);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  struct Body {
    std::shared_ptr<const std::string> bytes;
    std::chrono::milliseconds pause{0};  // between bytes; none when zero
  };
  mutable std::mutex mutex_;
  std::map<std::string, Body> bodies_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A loopback port that takes connections and never says anything: the kernel accepts them into
// its queue, nobody reads them.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url(const std::string& path) const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::updater::testing
