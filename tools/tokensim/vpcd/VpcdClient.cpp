/*
 * Connects a simulated card to a reader driver over TCP and relays traffic between them until told
 * to stop. The outer loop of Run handles one card insertion or connection per pass, and the inner
 * loop handles one message at a time, either changing card power or passing a command to the
 * engine and sending back its answer. Reads poll the stop and removal flags, so a request breaks
 * the inner loop, and the code after it decides whether the card leaves or merely reconnects.
 */
#include "vpcd/VpcdClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/CommandLog.h"

namespace tokensim {
namespace {

// The largest length the two-byte prefix can carry.
constexpr size_t kMaxMessage = 0xFFFF;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

VpcdClient::VpcdClient(CardEngine& card, std::string host, uint16_t port)
    : m_card(card), m_host(std::move(host)), m_port(port) {}

VpcdClient::~VpcdClient() { Disconnect(); }

bool VpcdClient::Connect() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(m_port);
  if (getaddrinfo(m_host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  // A host can resolve to several addresses, so each is tried until one connects; if none does,
  // m_fd stays -1.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      // Without these the round trip waits for delayed acknowledgements (tens of milliseconds).
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
      m_fd = fd;
      break;
    }
    close(fd);
  }
  freeaddrinfo(res);
  return m_fd >= 0;
}

void VpcdClient::Disconnect() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

// Waits at most 100 ms per poll so that a quiet connection still notices the flags. On false, part
// of the data may already be consumed, so the caller has to drop the connection rather than read
// on.
bool VpcdClient::ReadExact(uint8_t* p, size_t n, const std::atomic<bool>& stop, std::atomic<bool>& removeRequest) {
  while (n > 0) {
    if (stop || removeRequest) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    int r = poll(&pfd, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    ssize_t got = read(m_fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // Quick acknowledgements fall back to delayed ones after a while: arm them again on every read.
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool VpcdClient::ReadMessage(std::vector<uint8_t>& msg, const std::atomic<bool>& stop,
                             std::atomic<bool>& removeRequest) {
  uint8_t len[2];
  if (!ReadExact(len, 2, stop, removeRequest)) return false;
  // High byte first: 01 04 gives 1 * 256 + 4 = 260 bytes.
  const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
  msg.assign(n, 0);
  return n == 0 || ReadExact(msg.data(), n, stop, removeRequest);
}

bool VpcdClient::WriteMessage(const std::vector<uint8_t>& msg) {
  if (msg.size() > kMaxMessage) return false;
  std::vector<uint8_t> out = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process. A short send resumes at done.
    ssize_t n = send(m_fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void VpcdClient::LogLine(char dir, const std::vector<uint8_t>& bytes) {
  if (!m_log) return;
  // Built before m_lastCommand is updated, so a command is formatted against the state left by
  // earlier traffic and its answer against the state that includes it.
  const std::string line = CommandLog::Line(dir, bytes, m_lastCommand);
  if (dir == '>') m_lastCommand = CommandLog::Answered(m_lastCommand, bytes);
  fprintf(m_log, "%s\n", line.c_str());
  fflush(m_log);
}

void VpcdClient::Run(const std::atomic<bool>& stop, std::atomic<bool>& removeRequest, std::atomic<bool>& insertRequest,
                     int reinsertMs) {
  while (!stop) {
    if (!m_card.IsPresent()) {
      // Out of the reader until an insert request or the reinsert delay.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reinsertMs);
      while (!stop && !insertRequest && (reinsertMs <= 0 || std::chrono::steady_clock::now() < until)) Sleep(20);
      insertRequest = false;
      if (stop) break;
      m_card.Insert();
    }
    insertRequest = false;  // an insert request for a card that is in changes nothing
    if (!Connect()) {
      Sleep(100);  // the driver is not listening (pcscd not running yet, or restarting)
      continue;
    }
    m_card.PowerOn();
    std::vector<uint8_t> msg;
    while (ReadMessage(msg, stop, removeRequest)) {
      if (msg.size() == 1) {
        switch (msg[0]) {
          case 0x00:
            m_card.PowerOff();
            break;
          case 0x01:
            m_card.PowerOn();
            break;
          case 0x02:
            m_card.Reset();
            break;
          case 0x04:
            WriteMessage(m_card.Atr());
            break;
          default:
            break;
        }
        continue;
      }
      if (msg.empty()) continue;
      LogLine('>', msg);
      std::vector<uint8_t> answer = m_card.Transmit(msg);
      LogLine('<', answer);
      // Tested before the empty-answer fallback below, which would otherwise send a status for a
      // card that is gone.
      if (!m_card.IsPresent()) break;  // removed by a scripted fault: no answer, the socket closes
      if (answer.empty()) answer = {0x6F, 0x00};
      if (!WriteMessage(answer)) break;
    }
    Disconnect();
    if (removeRequest) {
      removeRequest = false;
      m_card.Remove();
    } else if (m_card.IsPresent()) {
      // The connection ended but the card stays in. The pause keeps a driver that accepts and
      // closes at once from causing a tight reconnect loop.
      m_card.PowerOff();
      Sleep(50);
    }
  }
  Disconnect();
}

}  // namespace tokensim
