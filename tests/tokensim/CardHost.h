#pragma once
// The host side of the card protocol, computed in the tests independently of the simulator's code:
// APDU helpers, the PIN key, two-key triple DES and the MAC4 of the PIN and secure-messaging
// commands, straight from OpenSSL.
#include <string>
#include <vector>

#include "engine/CardEngine.h"

namespace cardhost {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& b);
Bytes Cat(const Bytes& a, const Bytes& b);

// Answer data without the status word, and the status word.
uint16_t Sw(const Bytes& answer);
Bytes Data(const Bytes& answer);

Bytes Sha1(const std::string& text);
Bytes PinKey(const std::string& pin);  // SHA-1(pin)[0..15]
Bytes Des3(const Bytes& key16, bool encrypt, const Bytes& data);
Bytes Mac4(const Bytes& key16, const Bytes& r, const Bytes& data);
// Any OpenSSL cipher by name, without padding.
Bytes Evp(const char* name, const Bytes& key, const Bytes& iv, bool encrypt, const Bytes& data);
Bytes Digest(const char* name, const Bytes& data);
// The line key of a selector, derived from a 16-byte secret text with the constants of the settings:
// SM3(secret || selector (LE) || T), SM4-CBC under secret XOR T with the derivation IV, the last 16
// bytes.
Bytes Derive(const std::string& secretText, uint32_t selector);
// The same from the built-in key string of the settings.
Bytes BuiltinLineKey(uint32_t selector);

// A card session over the in-process engine.
class Host {
 public:
  explicit Host(tokensim::CardEngine& card) : m_card(card) {}
  Bytes Send(const Bytes& apdu) { return m_card.Transmit(apdu); }
  Bytes Send(const std::string& hex) { return Send(Hex(hex)); }
  uint16_t SendSw(const std::string& hex) { return Sw(Send(hex)); }
  uint16_t Select(uint16_t fid);
  Bytes Challenge();
  // VERIFY with the protocol: challenge, cryptogram, MAC.
  uint16_t Verify(uint8_t who, const std::string& pin);
  uint16_t Change(uint8_t who, const std::string& oldPin, const std::string& newPin);
  uint16_t Unblock(const std::string& soPin, const std::string& newUserPin);
  uint16_t SecureUpdate(const Bytes& lineKey, uint16_t offset, const Bytes& data);
  // The plain contents of a secure read, empty on failure; `sw` gets the status.
  Bytes SecureRead(const Bytes& lineKey, uint16_t offset, uint8_t le, uint16_t& sw);
  uint16_t CreateEF(uint8_t type, uint16_t fid, uint16_t size);
  // An application DF01 with its key file and the seven key records, as application creation
  // writes them (SO and user PIN, their tries, the line keys).
  void CreateApp(const std::string& soPin, uint8_t soTries, const std::string& userPin, uint8_t userTries,
                 const Bytes& lineKey);
  // Reads a whole EF by 128-byte reads.
  Bytes ReadAll(uint16_t fid);

 private:
  tokensim::CardEngine& m_card;
};

}  // namespace cardhost
