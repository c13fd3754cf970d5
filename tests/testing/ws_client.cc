/*
 * A blocking WebSocket client on one plain TCP socket. connect performs the HTTP upgrade and
 * leaves any bytes that came after the answer head in buf_; recv takes frames out of buf_ through
 * readExact, which refills it from the socket. fd_ is -1 while there is no connection, and close
 * also empties buf_, so leftovers of one connection never reach the next.
 */
#include "tests/testing/ws_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/base64.h"
#include "base/rand.h"

namespace lv::testing {

WsClient::~WsClient() { close(); }

void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

Error WsClient::connect(const std::string& url, const std::map<std::string, std::string>& headers) {
  close();
  status_ = 0;
  if (url.rfind("ws://", 0) != 0) return Error::msg("ws: only ws:// URLs");
  std::string rest = url.substr(5);
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon);
  std::string port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error::msg(std::string("ws: resolve: ") + gai_strerror(rc));
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // Saved first because freeaddrinfo and close may change errno.
    int e = errno;
    freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return Error::sys(e, "ws: connect");
  }
  freeaddrinfo(res);
  fd_ = fd;
  std::string key = base64Encode(std::string(reinterpret_cast<const char*>(randBytes(16).data()), 16));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + hostPort +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
  // test process.
  if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close();
    return Error::msg("ws: send handshake failed");
  }
  // Read the answer head.
  std::string head;
  // The 10 s cover the whole answer head, not each read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      close();
      return Error::msg("ws: handshake timeout");
    }
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      close();
      return Error::msg("ws: connection closed during handshake: " + head);
    }
    head.append(b, static_cast<size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  // The server may send its first frames together with the head; they are kept for recv.
  buf_ = head.substr(end + 4);
  head.resize(end);
  std::string statusLine = head.substr(0, head.find("\r\n"));
  // In "HTTP/1.1 101 Switching Protocols" the code occupies offsets 9 to 11, hence the minimum of
  // 12 characters. status_ keeps its value after a refusal, since close does not reset it.
  if (statusLine.size() >= 12) status_ = std::atoi(statusLine.substr(9, 3).c_str());
  if (status_ != 101) {
    close();
    return Error::msg("ws: handshake refused: " + statusLine);
  }
  return {};
}

Error WsClient::sendFrame(int opcode, const std::string& payload) {
  if (fd_ < 0) return Error::msg("ws: not connected");
  std::string f;
  // The top bit marks the frame as final: each call sends one complete, unfragmented message.
  f += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  // Lengths up to 125 fit in the second byte, whose top bit says the payload is masked. 126
  // announces a 2-byte length and 127 an 8-byte one, high byte first: 300 is sent as FE 01 2C.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  // The protocol requires client frames to be masked with a fresh random 4-byte key, which is sent
  // ahead of the payload.
  auto mask = randBytes(4);
  f.append(reinterpret_cast<const char*>(mask.data()), 4);
  for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  size_t done = 0;
  // send may accept only part of the frame, so it continues from where the last call stopped.
  while (done < f.size()) {
    ssize_t w = ::send(fd_, f.data() + done, f.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return Error::sys(errno, "ws: send");
    done += static_cast<size_t>(w);
  }
  return {};
}

Error WsClient::sendText(const std::string& msg) { return sendFrame(1, msg); }

// Leaves out untouched on failure, and bytes that did arrive stay in buf_. One deadline covers all
// the reads of a call; n = 0 succeeds at once.
Error WsClient::readExact(size_t n, std::string* out, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0) return Error::msg("timeout");
    int pr = poll(&p, 1, static_cast<int>(left));
    if (pr == 0) return Error::msg("timeout");
    if (pr < 0) return Error::sys(errno, "ws: poll");
    char b[65536];
    ssize_t r = ::recv(fd_, b, sizeof b, 0);
    if (r <= 0) return Error::msg("closed");
    buf_.append(b, static_cast<size_t>(r));
  }
  *out = buf_.substr(0, n);
  buf_.erase(0, n);
  return {};
}

// Returns one whole message, joining fragments until a final frame. timeoutMs applies to each
// readExact call, so a message of several frames can take longer in total.
Result<std::string> WsClient::recv(int timeoutMs) {
  if (fd_ < 0) return Error::msg("closed");
  std::string msg;
  for (;;) {
    std::string h;
    if (Error e = readExact(2, &h, timeoutMs)) return e;
    bool fin = (h[0] & 0x80) != 0;
    int opcode = h[0] & 0x0f;
    uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    bool masked = (h[1] & 0x80) != 0;
    std::string ext;
    if (len == 126) {
      if (Error e = readExact(2, &ext, timeoutMs)) return e;
      // The casts to unsigned char prevent sign extension: bytes 01 2C give 256 + 44 = 300, and a
      // byte above 127 would otherwise turn negative.
      len = (static_cast<uint64_t>(static_cast<unsigned char>(ext[0])) << 8) |
            static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
      if (Error e = readExact(8, &ext, timeoutMs)) return e;
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<unsigned char>(ext[i]);
    }
    std::string mask;
    if (masked && readExact(4, &mask, timeoutMs)) return Error::msg("closed");
    std::string payload;
    if (Error e = readExact(static_cast<size_t>(len), &payload, timeoutMs)) return e;
    if (masked) {
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    if (opcode == 8) {
      // A close frame gives the same "closed" text as a connection that ended.
      close();
      return Error::msg("closed");
    }
    if (opcode == 9) {
      // A ping is answered with a pong carrying the same payload. Control frames may arrive
      // between fragments, so msg is kept across the continue.
      sendFrame(10, payload);
      continue;
    }
    if (opcode == 10) continue;
    msg += payload;
    if (fin) return msg;
  }
}

}  // namespace lv::testing
