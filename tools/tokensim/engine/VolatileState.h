#pragma once
// The card's volatile state: cleared by power-on, reset and the reset command.
#include "engine/CardCrypto.h"
#include "engine/CardFile.h"
#include "engine/CardImage.h"

namespace tokensim {

// The current key of an asymmetric channel: a selected key file or a key the host handed in.
struct AsymKey {
  enum Kind { NONE, RSA_PRIVATE, RSA_PUBLIC, SM2_PRIVATE, SM2_PUBLIC } kind = NONE;
  RsaKey rsa;
  Sm2Key sm2;
  Bytes keyBlocks;   // a host key being assembled
  Bytes dataBlocks;  // the input being assembled
  bool dataStarted = false;
  void Clear() {
    kind = NONE;
    rsa.Clear();
    Wipe(sm2.d);
    sm2.x.clear();
    sm2.y.clear();
    Wipe(keyBlocks);
    Wipe(dataBlocks);
    dataStarted = false;
  }
  void ClearData() {
    Wipe(dataBlocks);
    dataStarted = false;
  }
};

struct VolatileState {
  CardFile* currentDF = nullptr;
  CardFile* currentEF = nullptr;
  bool hasChallenge = false;
  Bytes challenge;
  bool userVerified = false;
  bool soVerified = false;
  // A successful external authentication (00 82 / 80 82) in the current DF; needed by the erase.
  bool externalAuth = false;

  // The one current cipher context of 80 A2.
  struct {
    bool active = false;
    uint16_t keyId = 0;
    bool encrypt = true;
    bool cbc = false;
    Bytes chain;
  } cipher;
  // OFB registers of 80 BC, one per session key.
  struct {
    bool valid = false;
    Bytes reg;
  } ofb[CardImage::kSessionKeys];
  // The digest of 80 C0: the algorithm and the data so far.
  struct {
    bool active = false;
    uint8_t alg = 0;
    Bytes data;
  } digest;

  AsymKey priv;      // 80 CA
  AsymKey pub;       // 80 C6
  AsymKey sm2Enc;    // 80 EA with a host key
  AsymKey sm2Dec;    // 80 E8 in two commands
  Bytes sm2DecHead;  // C1 || C3 of a two-command SM2 decryption

  // The key pair of 80 CE 00 i, and the next part expected.
  RsaKey exportKey;
  int exportNext = -1;

  // Data waiting for GET RESPONSE (T=0), and the fault of an endless 61 xx.
  Bytes pending;
  bool endless61 = false;
  uint8_t endless61Len = 0;

  void ClearSecurity() {
    userVerified = false;
    soVerified = false;
    externalAuth = false;
  }
  ~VolatileState() {
    Wipe(challenge);
    Wipe(cipher.chain);
    Wipe(digest.data);
    Wipe(sm2DecHead);
    exportKey.Clear();
    Wipe(pending);
  }
};

}  // namespace tokensim
