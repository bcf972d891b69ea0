/*
 * Makes throwaway certificates with the openssl tool and runs a small HTTPS server on one
 * background thread. That thread waits on the listening socket and on a pipe; a connection is
 * answered in full before the next is taken, and a byte in the pipe ends the loop. Test threads
 * change the served bodies while it runs, so the map is guarded by a mutex and each answer holds
 * its own share of the bytes it sends. The silent server uses the same listener but has no thread
 * to answer.
 */
#include "corvane/updater_test_support/feed_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/process.hpp"
#include "run_tool.hpp"

namespace corvane::updater::testing {
namespace {

namespace fs = std::filesystem;

void run_openssl(const std::vector<std::string>& args) { run_tool("openssl", args); }

std::pair<int, std::uint16_t> loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so test programs running side by side do not collide.
  // The number chosen is read back below.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    fail("bind/listen on loopback");
  }
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

TestCertificates make_test_certificates() {
  auto folder = TempDir::create("corvane-update-ca-");
  if (!folder) fail("temporary folder: " + folder.error().message());
  // The folder moves into the result first, so that the paths below are built from the place where
  // it stays and it lives as long as they are used.
  TestCertificates out{std::move(*folder), {}, {}, {}};
  const fs::path& dir = out.folder.path();
  out.ca_file = dir / "ca.pem";
  out.server_certificate = dir / "server.pem";
  out.server_key = dir / "server.key";
  const std::string ca_key = dir / "ca.key";
  const std::string request = dir / "server.csr";
  const std::string extensions = dir / "server.ext";
  std::ofstream(extensions) << "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=serverAuth\n"
                               "subjectAltName=IP:127.0.0.1\n";
  // Three steps that depend on each other: a self-signed authority, then a key and request for the
  // server, then the authority's signature on that request. -nodes leaves the keys without a
  // passphrase, so no step stops to ask for one.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
               "-out", out.ca_file, "-days", "2", "-subj", "/CN=Corvane update test authority", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               out.server_key, "-out", request, "-subj", "/CN=127.0.0.1"});
  // The extensions are given again from a file because this command does not take them from the
  // request by default. The subjectAltName matters most: clients reach the server by IP address
  // and match the certificate against that entry.
  run_openssl({"x509", "-req", "-in", request, "-CA", out.ca_file, "-CAkey", ca_key, "-CAcreateserial", "-out",
               out.server_certificate, "-days", "2", "-extfile", extensions});
  return out;
}

// Keeps the OpenSSL types out of the header. SSL_CTX_free accepts null, so a context that was
// never made needs no check.
struct FeedServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

FeedServer::FeedServer(const fs::path& certificate, const fs::path& key) : tls_(std::make_unique<Tls>()) {
  // A client that goes mid-answer (a download past its deadline) must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  tls_->context = SSL_CTX_new(TLS_server_method());
  if (!tls_->context || SSL_CTX_use_certificate_chain_file(tls_->context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail("TLS server set-up");
  }
  std::tie(listener_, port_) = loopback_listener();
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("pipe");
  // The thread starts last because run() uses the TLS context, the listener and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

// The byte is never read, so the pipe stays readable and wakes both waits: the one in run() and
// the pause between bytes in answer().
FeedServer::~FeedServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  // The thread must be over before the descriptors are closed and the members it uses are
  // destroyed.
  thread_.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// Replaces what the path served before. An answer already under way keeps sending the old bytes,
// which its shared pointer holds alive.
void FeedServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[path] = Body{std::make_shared<const std::string>(std::move(body)), std::chrono::milliseconds(0)};
}

void FeedServer::serve_slowly(const std::string& path, std::string body, std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  bodies_[path] = Body{std::make_shared<const std::string>(std::move(body)), pause};
}

std::string FeedServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

void FeedServer::run() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // There is no timeout: the thread sleeps until a client or the stop byte comes. A failed wait,
    // such as one interrupted by a signal, is simply tried again.
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listener, so clients waiting in the queue cannot delay the stop.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that stops talking must not hold the server for ever.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    answer(client);
    ::close(client);
  }
}

// Answers one request and ends the connection. A client that refuses the certificate fails the
// handshake, so it gets no answer and is not counted in requests_.
void FeedServer::answer(int client) {
  SSL* ssl = SSL_new(tls_->context);
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers. The loop also ends when the client goes,
    // times out or has sent 64 KiB; whatever has arrived is then used as the request.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int got = SSL_read(ssl, buffer, sizeof(buffer));
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    // "GET /path HTTP/1.1"
    const std::size_t start = request.find(' ');
    // For "GET /feed.json HTTP/1.1" the spaces are at 3 and 14, so the path is the 10 characters
    // from 4. If either space is missing, the path is empty.
    const std::size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    const std::string path = end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
    // Only the pointer and the pause are copied under the lock. Sending happens after it is
    // released, so a slow answer does not block a test that calls serve().
    Body body;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = bodies_.find(path); found != bodies_.end()) body = found->second;
    }
    const std::string head =
        body.bytes ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                 body.bytes->size())
                   : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Counted before anything is sent, so a client that has its answer also finds it in
    // requests(). Answers with 404 count too.
    ++requests_;
    const auto send = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        // SSL_write takes its length as an int, so a large body goes out in pieces of at most 64
        // KiB. The first failed write ends the answer.
        const int wrote = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 64 << 10)));
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
      }
      return true;
    };
    bool sent = send(head);
    if (sent && body.bytes && body.pause.count() == 0) {
      sent = send(*body.bytes);
    } else if (sent && body.bytes) {
      for (std::size_t at = 0; sent && at < body.bytes->size(); ++at) {
        // The pause, cut short when the server is asked to stop.
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        // Zero means the pause ran out and the next byte is due; anything else ends the body
        // early. The wait comes before the first byte as well.
        if (::poll(&stop, 1, static_cast<int>(body.pause.count())) != 0) break;
        sent = send(std::string_view(*body.bytes).substr(at, 1));
      }
    }
    SSL_shutdown(ssl);
  }
  // OpenSSL keeps its error queue per thread, and this thread serves every connection, so errors
  // left here would still be there for the next client. SSL_free does not close the socket given
  // by SSL_set_fd; run() does that.
  ERR_clear_error();
  SSL_free(ssl);
}

// Nothing calls accept, so a client connects and sends its TLS greeting but gets no reply. Only
// its own timeout ends the wait.
SilentServer::SilentServer() { std::tie(listener_, port_) = loopback_listener(); }

SilentServer::~SilentServer() { ::close(listener_); }

std::string SilentServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

}  // namespace corvane::updater::testing
