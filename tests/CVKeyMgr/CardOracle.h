#pragma once
// An independent recomputation of the card protocol with OpenSSL: PIN keys, two-key triple DES,
// MAC4 and the line keys derived from the built-in key string, for checking the bytes the device
// layer sends and the answers it accepts. Also a personalised card: a simulated card on which the
// host's own CreateApp has made the application DF with its key file and files.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "TestDevice.h"

namespace devtest {

// OpenSSL's cipher over whole blocks (no padding); iv only for the modes that take one.
Bytes Cipher(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& data, const Bytes* iv = nullptr);
Bytes Sha1(const std::string& text);
Bytes PinKey(const std::string& pin);  // first 16 bytes of SHA-1
Bytes Des3(bool encrypt, const Bytes& key16, const Bytes& data, const Bytes* iv = nullptr);
Bytes Mac4(const Bytes& key16, const Bytes& challenge, const Bytes& data);
// The 16-byte line key of a derivation selector (0x40, 0x50, 0x60, 0x70).
Bytes LineKey(uint32_t selector);

// The challenge the card answered last before the command at position `index` of the card's log.
Bytes ChallengeBefore(const tokensim::CardEngine& engine, size_t index);
// The last logged command whose first bytes equal the prefix; its index in *pIndex.
Bytes LastCommand(const tokensim::CardEngine& engine, const Bytes& prefix, size_t* pIndex = nullptr);

constexpr const char* kSOPIN = "87654321";
constexpr const char* kUserPIN = "12345678";
constexpr DWORD kSOTries = 5;
constexpr DWORD kUserTries = 3;

// A card personalised by CreateApp (DF01, SO and user PINs above); DF01 stays selected.
struct PersonalisedCard : CardFixture {
  explicit PersonalisedCard(const tokensim::CardOptions& options = DefaultOptions());
  CVRV createResult = 0;
};

}  // namespace devtest
