#pragma once
// The card side of the virtual reader driver of vsmartcard-vpcd: a TCP client of the driver's port.
// Every message both ways is a two-byte big-endian length and the payload. One-byte payloads from
// the driver are control messages (00 power off, 01 power on, 02 reset, 04 send the ATR); any longer
// payload is a command APDU, answered with data and SW1 SW2. The card is present while the socket
// is open: removing it is closing the socket, inserting it is connecting again.
#include <atomic>
#include <cstdio>
#include <string>

#include "engine/CardEngine.h"

namespace tokensim {

class VpcdClient {
 public:
  VpcdClient(CardEngine& card, std::string host, uint16_t port);
  ~VpcdClient();

  // Serves the driver until `stop` is set: connects (retrying while pcscd is away), answers, and
  // reconnects when the connection drops (pcscd restarted). `removeRequest` / `insertRequest` are
  // set by signal handlers; a removal keeps the card out until an insert or `reinsertMs` passed
  // (0: stays out until an insert request).
  void Run(const std::atomic<bool>& stop, std::atomic<bool>& removeRequest, std::atomic<bool>& insertRequest,
           int reinsertMs);

  // Each exchange is written there, when set, as CommandLog writes it (secrets left out).
  void SetLogFile(FILE* log) { m_log = log; }

 private:
  bool Connect();
  void Disconnect();
  // Reads one framed message; false when the connection ended or `stop` was set.
  bool ReadMessage(std::vector<uint8_t>& msg, const std::atomic<bool>& stop, std::atomic<bool>& removeRequest);
  bool WriteMessage(const std::vector<uint8_t>& msg);
  bool ReadExact(uint8_t* p, size_t n, const std::atomic<bool>& stop, std::atomic<bool>& removeRequest);
  void LogLine(char dir, const std::vector<uint8_t>& bytes);

  CardEngine& m_card;
  std::string m_host;
  uint16_t m_port;
  int m_fd = -1;
  FILE* m_log = nullptr;
  std::vector<uint8_t> m_lastCommand;
};

}  // namespace tokensim
