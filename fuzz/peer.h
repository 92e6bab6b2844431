#pragma once
// A hostile server for the socket targets, on 127.0.0.1 with plain blocking sockets: it answers
// HTTP requests and WebSocket upgrades with bytes from the input and reads what the client sends
// back. Writes go out at once (no Nagle delay), since each input is one short exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzz/fuzz.h"

namespace fuzz {

class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd_ >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    FUZZ_CHECK(listen(fd_, 16) == 0);
    socklen_t len = sizeof a;
    FUZZ_CHECK(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }

  // Accept takes the next connection; -1 once stop is set or after 10 s without one.
  int Accept(const std::atomic<bool>& stop) const {
    for (int waited = 0; !stop && waited < 10000; waited += 20) {
      if (!Readable(fd_, 20)) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return -1;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return c;
    }
    return -1;
  }

  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  // ReadHead reads a request's head and its body of Content-Length bytes; "" when the client
  // went away first.
  static std::string ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 65536 || !Readable(fd, 5000)) return "";
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t want = end + 4 + static_cast<std::size_t>(std::atoll(Header(in, "content-length").c_str()));
    while (in.size() < want && Readable(fd, 5000)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  }

  static std::string Header(std::string_view head, std::string_view name) {
    std::string lower = base::AsciiLower(head);
    std::string key = "\r\n" + base::AsciiLower(name) + ":";
    auto at = lower.find(key);
    if (at == std::string::npos) return "";
    auto end = lower.find("\r\n", at + key.size());
    return std::string(base::TrimSpace(head.substr(at + key.size(), end - at - key.size())));
  }

  static void SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Upgrade is the answer that accepts the WebSocket upgrade of this request.
  static std::string Upgrade(std::string_view request) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           AcceptKey(Header(request, "sec-websocket-key")) + "\r\n\r\n";
  }

  static std::string AcceptKey(std::string_view key) {
    std::string k = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(k.data()), k.size(), digest);
    return base::Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }

  // Frame is one unmasked server-to-client WebSocket frame.
  static std::string Frame(int opcode, std::string_view payload) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    std::size_t n = payload.size();
    if (n < 126) {
      out += static_cast<char>(n);
    } else if (n < 65536) {
      out += static_cast<char>(126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
    } else {
      out += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
    }
    return out.append(payload);
  }

  // ReadMessage reads one frame the client sent (masked, as clients send them) and gives its
  // payload; false when the connection ended or stalled.
  static bool ReadMessage(int fd, std::string& buffered, std::string& payload) {
    for (;;) {
      if (buffered.size() >= 2) {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(buffered[i]); };
        std::size_t len = b(1) & 0x7f, at = 2;
        if (len == 126 && buffered.size() >= 4) {
          len = (std::size_t{b(2)} << 8) | b(3);
          at = 4;
        } else if (len == 127 && buffered.size() >= 10) {
          len = 0;
          for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
          at = 10;
        } else if (len >= 126) {
          len = ~std::size_t{0} >> 1;
        }
        bool masked = b(1) & 0x80;
        std::size_t total = at + (masked ? 4 : 0);
        if (len < (std::size_t{1} << 24) && buffered.size() >= total + len) {
          payload = buffered.substr(total, len);
          if (masked)
            for (std::size_t i = 0; i < len; ++i) payload[i] ^= buffered[at + i % 4];
          buffered.erase(0, total + len);
          return true;
        }
      }
      char buf[4096];
      // The client does not switch Nagle's algorithm off, so each of its writes waits for the
      // acknowledgement of the one before: acknowledge at once rather than after the usual delay.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      if (!Readable(fd, 5000)) return false;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace fuzz
