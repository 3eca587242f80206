#pragma once
// The simulated token: one smart-card chip with its on-card file system, PINs, keys, session keys and
// cipher and digest commands. Bytes in, bytes out: a command APDU (CLA INS P1 P2 P3 [data]) goes in,
// the answer (data followed by SW1 SW2) comes out. Front ends (in-process, vpcd) wrap this class.
//
// The engine is not thread-safe: a front end serialises the calls into one engine.
//
// Card behaviours that the host leaves to the card, as this card has them (the command families'
// headers give the details):
// - 80 CA 03 00 00, the private-key result without input, computes over the input blocks already
//   in the card's block buffer (P2 00 and 01 without a last block); a select empties the buffer, so
//   a select followed directly by it answers 67 00.
// - 80 E8 00 00 with Lc 0B, 13 or 1B imports a session key under a card key: the first 16 bytes of
//   the transparent EF named by the fid, a two-key triple-DES key (ECB). Other Lc are SM2.
// - Type-39 key records are external-authentication keys by identifier: 00 82 00 id (cryptogram
//   and MAC, like VERIFY) and 80 82 00 id (cryptogram alone) authenticate with them; the erase
//   80 0E 00 00 00 needs that and removes every file under the master file except 0001 and 000A.
// - 80 D4 3F id (plain) and 80 D4 3C id (enciphered under the maker's key-write key) replace the
//   key of the external-authentication record (39, id) of the current DF.
// - A master file comes with the card maker's keys, derived from the built-in key string of the
//   settings: the external-authentication key (39, 01) of the erase and the key-write key (34, 00).
// - The stand-in ciphers of the card codes 03, 04 and 05 are in CardCrypto.h.
// - Only select by file identifier (00 A4 00 00) is offered; other P1 P2 answer 6A 86, and so do
//   file-information selectors other than 00, 01 and 02.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tokensim {

// How a fresh card is made and how the engine behaves. Persisted cards keep their own contents; the
// behaviour switches (strict, t0Mode, fillFF, keepSessionKeysOnReset) always come from these options.
struct CardOptions {
  // A card as manufactured has the master file 3F00 with its format-information (0001) and
  // application-entry (000A) files and no application DF. With noMasterFile the card has no file at
  // all, for the master-file creation path.
  bool noMasterFile = false;
  // New files are filled with FF instead of 00, to catch reads of files that were never zeroed.
  bool fillFF = false;
  // Strict access: an SM update of a private-key file and on-card key generation need the user PIN;
  // emptying the current DF needs the SO PIN.
  bool strict = true;
  // T=0 behaviour: case-4 commands answer 61 xx (data through GET RESPONSE), and so do commands
  // without data whose answer differs from their Le but which do not take Le as a length (the last
  // block "80 CA 00 02 00" of a private-key operation); reads past the end of a file answer 6C xx.
  // Off: the data comes directly and a short read returns the rest with 90 00.
  bool t0Mode = false;
  // Session keys survive a reset and a power cycle (they are dropped when this is false).
  bool keepSessionKeysOnReset = true;
  // The key-pair export keeps the private exponent: part 1 ('d') always answers 6A 86, the other
  // parts are handed out as usual.
  bool exportKeepsD = false;
  // Card-wide capacity in bytes for file contents; 0 takes the default (256 KiB).
  uint32_t capacity = 0;
  // Serial number, 8 or 16 bytes; empty makes a random 8-byte serial.
  std::vector<uint8_t> serial;
  // Label, at most 32 bytes.
  std::string label;
  // A fresh card personalised as the host's application creation leaves it, when both PINs are
  // given: DF01 "ZRKEY" with the key file 0000 (the seven key records of the two PINs and of the line
  // keys derived from the built-in key string of the settings), EF60 and EF02.
  std::string soPin;
  std::string userPin;
  uint8_t soTries = 8;
  uint8_t userTries = 8;
};

// One exchange as the card saw it.
struct LogEntry {
  std::vector<uint8_t> command;
  std::vector<uint8_t> response;  // empty when the card was absent or removed by a fault
};

// A scripted fault: applies to the n-th command (counted from 1, after the fault was added) whose
// first bytes equal `match` (an empty match matches every command).
enum class FaultKind {
  StatusWord,   // answer only the status word `sw`, the command is not executed
  ShortAnswer,  // execute, then drop `count` bytes of data before the status word
  LongAnswer,   // execute, then append `count` extra bytes (value 0xEE) before the status word
  Endless61,    // answer 61 xx (xx = sw & 0xFF, 00 standing for 256) without executing the command;
                // every GET RESPONSE then answers xx bytes of 0xEE and 61 xx again, until another
                // command comes
  ResetBefore,  // reset the card (volatile state) before executing the command
  Remove,       // the card is removed: no answer, and the engine stays absent until Insert()
};

struct Fault {
  FaultKind kind = FaultKind::StatusWord;
  std::vector<uint8_t> match;
  uint32_t nth = 1;
  uint16_t sw = 0x6D00;
  uint32_t count = 0;
};

class CardEngineImpl;

class CardEngine {
 public:
  // A fresh card as the options describe it. With an image path the card is persisted there (an
  // existing image at that path is replaced).
  CardEngine(const CardOptions& options, const std::string& imagePath = std::string());
  ~CardEngine();
  CardEngine(const CardEngine&) = delete;
  CardEngine& operator=(const CardEngine&) = delete;

  // Loads the card image at `imagePath`, or makes a fresh card there when the file does not exist.
  // A corrupt or truncated image is refused: the result is null and `error` tells why.
  static std::unique_ptr<CardEngine> Open(const std::string& imagePath, const CardOptions& options, std::string* error);

  // Sends one command APDU; the answer is data followed by SW1 SW2. An absent card answers an empty
  // vector. A command that is shorter than 4 bytes answers 67 00.
  std::vector<uint8_t> Transmit(const uint8_t* apdu, size_t len);
  std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu) { return Transmit(apdu.data(), apdu.size()); }

  // The answer to reset (T=0 only: 3B 02 14 50).
  std::vector<uint8_t> Atr() const;

  // Warm reset: the volatile state (current DF and EF, challenge, security flags, cipher and digest
  // contexts, pending data) is cleared; the card stays powered.
  void Reset();
  void PowerOn();
  void PowerOff();
  bool IsPowered() const;

  // Presence: a removed card answers nothing; inserting it powers it on with a clean volatile state.
  void Insert();
  void Remove();
  bool IsPresent() const;

  // The log of every exchange since the engine was made or the log was cleared.
  const std::vector<LogEntry>& Log() const;
  void ClearLog();

  // Behaviour switches.
  void SetT0Mode(bool on);
  bool T0Mode() const;
  void SetStrict(bool on);

  // Scripted faults, applied in the order they were added.
  void AddFault(const Fault& fault);
  void ClearFaults();

  // Persistence: the image path ("" for a card that lives in memory only) and the last save error.
  const std::string& ImagePath() const;
  const std::string& LastError() const;

 private:
  explicit CardEngine(std::unique_ptr<CardEngineImpl> impl);
  std::unique_ptr<CardEngineImpl> m_impl;
};

}  // namespace tokensim
