// PIN commands and secure messaging. The card never receives a PIN: each PIN becomes a 16-byte key
// (the first 16 bytes of its SHA-1 digest, as the card protocol requires), and knowledge of it is
// proven through cryptograms over a fresh card challenge, protected by a 4-byte MAC. PINs, PIN keys,
// line keys and cryptograms are never logged.
#include <cstring>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCommon/CVLog.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/BuiltinSecrets.h"
#include "CVCrypto/SymmCipher.h"
#include "CVKeyMgr/Device/CApdu.h"
#include "CVKeyMgr/Device/CDevice.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceCrypto.h"

using namespace cvdevcrypto;

namespace {

// Status 69 83 says that the PIN is blocked. MapBlocked turns it into CVR_PIN_LOCKED, so callers
// need not know the card's code.
constexpr CVRV kSwBlocked = CVR_CARD_STATUS(0x69, 0x83);
// 56 bytes are seven whole DES blocks, so the unblock data can be enciphered without further
// padding.
constexpr DWORD kUnblockBlockLen = 56;
constexpr DWORD kUnblockPadAt = 50;

// Any type other than CV_PIN_TYPE_SO counts as the user PIN. _VerifyPIN applies the same rule when
// it decides whether to touch the login record.
BYTE PinP2(DWORD dwPINType) { return dwPINType == CV_PIN_TYPE_SO ? 0x01 : 0x00; }

CVRV MapBlocked(CVRV rv) { return rv == kSwBlocked ? CVR_PIN_LOCKED : rv; }

// Does not accept null, so callers check the pointer first. The terminating zero is not counted
// and stays out of the PIN digest.
DWORD TextLen(const char* sz) { return static_cast<DWORD>(std::strlen(sz)); }

}  // namespace

// ---- Challenge ------------------------------------------------------------------------------------

CVRV CDevice::GetChallenge(BYTE* pbChallenge, BYTE bLen) {
  // Each protected command in this file starts with a call to this and uses the same challenge for
  // its MAC. The caller's buffer is written after the full length has arrived, so a failure leaves
  // it as it was.
  if (pbChallenge == nullptr || bLen == 0) return CVR_INVALID_PARAMETER;
  BYTE answer[256];
  DWORD len = bLen;
  const CVRV rv = _Exchange(CApdu(0x00, 0x84, 0x00, 0x00, bLen), answer, &len);
  if (rv != CVR_OK) return rv;
  // A short answer must not pass uninitialised bytes off as random ones.
  if (len != bLen) {
    CVLOG_ERR("CDevice::GetChallenge: the card answered %u of %u bytes.", len, bLen);
    explicit_bzero(answer, sizeof(answer));
    return CVR_DATA_INVALID;
  }
  std::memcpy(pbChallenge, answer, len);
  explicit_bzero(answer, sizeof(answer));
  return CVR_OK;
}

// Appends MAC4 of the command built so far (header with its current P3, then the data).
CVRV CDevice::__AppendMac(CApdu* pApdu, const BYTE* pbKey, const BYTE* pbChallenge) {
  BYTE mac[CV_MAC_LEN];
  // The MAC covers the bytes present at this moment, so the data must be complete before the call
  // and nothing may be appended after it. The key and challenge have to be the ones used for the
  // rest of the command.
  const CVRV rv = Mac4(pbKey, pbChallenge, pApdu->Bytes(), pApdu->Size(), mac);
  if (rv != CVR_OK) return rv;
  pApdu->Append(mac, sizeof(mac));
  // Append reports no error of its own, so the command's validity is asked for once the MAC is in
  // place.
  return pApdu->IsValid() ? CVR_OK : CVR_INVALID_PARAMETER;
}

// ---- VERIFY ---------------------------------------------------------------------------------------

CVRV CDevice::VerifyPIN(const char* szPIN, DWORD dwPINType) { return _VerifyPIN(szPIN, dwPINType); }

// The challenge enciphered under the PIN key proves the PIN, and the same key makes the MAC. The
// command data are 8 + 4 = 12 bytes.
CVRV CDevice::_VerifyPIN(const char* szPIN, DWORD dwPINType) {
  if (szPIN == nullptr) return CVR_INVALID_PARAMETER;
  const bool bUser = dwPINType != CV_PIN_TYPE_SO;
  char serial[CV_SN_BUFFER] = {};
  // The serial is the key of the login record, which exists for the user PIN alone. Reading it
  // before the challenge keeps other card traffic from falling between challenge and VERIFY, and a
  // failure ends the call before a PIN attempt is sent.
  if (bUser && GetSN(serial) != CVR_OK) return CVR_DEVICE_UNREACHABLE;

  CWipedBytes<CV_PIN_KEY_LEN> key;
  CWipedBytes<CV_CHALLENGE_LEN> challenge;
  CWipedBytes<8> cryptogram;
  CVRV rv = PinKey(reinterpret_cast<const BYTE*>(szPIN), TextLen(szPIN), key.get());
  if (rv == CVR_OK) rv = GetChallenge(challenge.get(), CV_CHALLENGE_LEN);
  if (rv == CVR_OK) rv = Des3Ecb(true, key.get(), challenge.get(), CV_CHALLENGE_LEN, cryptogram.get());
  if (rv != CVR_OK) return MapBlocked(rv);

  CApdu apdu(0x04, 0x20, 0x00, PinP2(dwPINType));
  apdu.Append(cryptogram.get(), cryptogram.size());
  rv = __AppendMac(&apdu, key.get(), challenge.get());
  if (rv != CVR_OK) return rv;
  rv = _Exchange(apdu);

  if (bUser) {
    // The login record follows the card: gone before every user VERIFY, set again on success.
    ICache* pCache = GetCachePIN();
    // A missing cache does not affect the result of VERIFY.
    if (pCache != nullptr) {
      uint32_t keyLen = TextLen(serial);
      // The delete happens whatever VERIFY returned, so a wrong PIN also drops an earlier login.
      // Returns before the exchange leave the record alone.
      pCache->Delete(serial, &keyLen);
      if (rv == CVR_OK) {
        const BYTE bLogin = 1;
        uint32_t field = CV_CACHEPIN_LOGIN;
        const CVRV rvCache = pCache->Set(serial, &keyLen, &bLogin, &field);
        // A cache failure is logged and not returned, because the card has accepted the PIN all
        // the same.
        if (rvCache != CVR_OK)
          CVLOG_ERR("CDevice::_VerifyPIN: the login record cannot be stored. rv = 0x%08x", rvCache);
      }
    }
  }
  return MapBlocked(rv);
}

// ---- Retry counters and the cached login -----------------------------------------------------------

CVRV CDevice::GetPINInfo(CV_PININFO* pPINInfo, DWORD dwPINType) {
  // A VERIFY without data asks for the PIN's state instead of presenting a PIN. The status is
  // returned unmapped, so a blocked PIN reported through it does not become CVR_PIN_LOCKED here.
  if (pPINInfo == nullptr) return CVR_INVALID_PARAMETER;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  const CVRV rv = _Exchange(CApdu(0x00, 0x20, 0x00, PinP2(dwPINType), 0x00), answer, &len);
  if (rv != CVR_OK) return rv;
  if (len < 2) return CVR_DATA_INVALID;
  pPINInfo->dwFlag = (answer[1] & 0x80) ? 1 : 0;
  // The first answer byte packs two counters: 0xA7 means at most 10 tries with 7 left.
  // _LoadSafeAppKeys writes its counters in the same form.
  pPINInfo->bMaxTries = static_cast<BYTE>(answer[0] >> 4);
  pPINInfo->bRemainTries = static_cast<BYTE>(answer[0] & 0x0F);
  return CVR_OK;
}

CVRV CDevice::GetUserPINRetry(DWORD* pdwRetry) {
  if (pdwRetry == nullptr) return CVR_INVALID_PARAMETER;
  CV_PININFO info = {};
  const CVRV rv = GetPINInfo(&info, CV_PIN_TYPE_USER);
  // *pdwRetry is left alone on failure, so the caller must look at the return code before trusting
  // the number.
  if (rv == CVR_OK) *pdwRetry = info.bRemainTries;
  return rv;
}

// Looks the login up by serial, the key _VerifyPIN stores it under, and sends no PIN. An
// unreadable serial gives 0, the same answer as not being logged in.
DWORD CDevice::GetCachedLogin() {
  char serial[CV_SN_BUFFER] = {};
  if (GetSN(serial) != CVR_OK) return 0;
  return CDeviceLayer::GetLoginFlag(serial);
}

// ---- CHANGE and UNBLOCK ---------------------------------------------------------------------------

CVRV CDevice::ChangePIN(const char* szOldPIN, const char* szNewPIN, DWORD dwPINType) {
  // The old PIN both authorises the change and wraps the new key. The command data are the 8-byte
  // cryptogram, the 16-byte wrapped key and the MAC, 28 bytes in all.
  if (szOldPIN == nullptr || szNewPIN == nullptr) return CVR_INVALID_PARAMETER;
  CWipedBytes<CV_PIN_KEY_LEN> oldKey;
  CWipedBytes<CV_CHALLENGE_LEN> challenge;
  CWipedBytes<8 + CV_PIN_KEY_LEN> data;  // cryptogram, wrapped new key
  // The old key comes back from this call because the MAC needs it, together with the very
  // challenge that went into the cryptogram.
  CVRV rv = _ChangePINCryptograms(szOldPIN, szNewPIN, challenge.get(), data.get(), oldKey.get());
  if (rv != CVR_OK) return MapBlocked(rv);
  CApdu apdu(0x84, 0x5E, 0x01, PinP2(dwPINType));
  apdu.Append(data.get(), data.size());
  rv = __AppendMac(&apdu, oldKey.get(), challenge.get());
  if (rv != CVR_OK) return rv;
  return MapBlocked(_Exchange(apdu));
}

// Fills pbData with 24 bytes: the enciphered challenge at 0 and the new PIN's key, enciphered
// under the old one, at 8. pbOldKey receives a plain key, so the caller must wipe it, also after a
// failure, when it may already be filled.
CVRV CDevice::_ChangePINCryptograms(const char* szOldPIN, const char* szNewPIN, BYTE* pbChallenge, BYTE* pbData,
                                    BYTE* pbOldKey) {
  if (szOldPIN == nullptr || szNewPIN == nullptr || pbChallenge == nullptr || pbData == nullptr ||
      pbOldKey == nullptr) {
    return CVR_INVALID_PARAMETER;
  }
  CWipedBytes<CV_PIN_KEY_LEN> newKey;
  CVRV rv = PinKey(reinterpret_cast<const BYTE*>(szOldPIN), TextLen(szOldPIN), pbOldKey);
  if (rv == CVR_OK) rv = PinKey(reinterpret_cast<const BYTE*>(szNewPIN), TextLen(szNewPIN), newKey.get());
  // Both PIN keys are ready before the challenge is requested, so a failure in deriving them ends
  // the call without a challenge being drawn.
  if (rv == CVR_OK) rv = GetChallenge(pbChallenge, CV_CHALLENGE_LEN);
  if (rv == CVR_OK) rv = Des3Ecb(true, pbOldKey, pbChallenge, CV_CHALLENGE_LEN, pbData);
  if (rv == CVR_OK) rv = Des3Ecb(true, pbOldKey, newKey.get(), CV_PIN_KEY_LEN, pbData + 8);
  return rv;
}

CVRV CDevice::UnblockPIN(const char* szSOPIN, const char* szNewUserPIN) {
  // The SO PIN stands in for the forgotten user PIN: its key enciphers the block and makes the
  // MAC. There is no separate cryptogram, so the challenge enters through the MAC alone. The data
  // are 56 + 4 = 60 bytes.
  if (szSOPIN == nullptr || szNewUserPIN == nullptr) return CVR_INVALID_PARAMETER;
  CWipedBytes<CV_PIN_KEY_LEN> soKey;
  CWipedBytes<CV_CHALLENGE_LEN> challenge;
  CWipedBytes<kUnblockBlockLen> block;
  // The plain block: 11 00, the new user PIN's digest, 80 at offset 50, zero bytes.
  block[0] = 0x11;
  block[1] = 0x00;
  CVRV rv = PinDigest(reinterpret_cast<const BYTE*>(szNewUserPIN), TextLen(szNewUserPIN), block.get() + 2);
  // The marker has a fixed place and does not follow the end of the digest. What the digest leaves
  // free of bytes 2 to 49 must be zero, as must 51 to 55, so the block has to start out zeroed.
  block[kUnblockPadAt] = 0x80;
  if (rv == CVR_OK) rv = PinKey(reinterpret_cast<const BYTE*>(szSOPIN), TextLen(szSOPIN), soKey.get());
  if (rv == CVR_OK) rv = GetChallenge(challenge.get(), CV_CHALLENGE_LEN);
  // The block is enciphered in place, and from here on it holds cipher text that can go into the
  // command.
  if (rv == CVR_OK) rv = Des3Ecb(true, soKey.get(), block.get(), block.size(), block.get());
  if (rv != CVR_OK) return MapBlocked(rv);
  CApdu apdu(0x84, 0x24, 0x00, 0x01);
  apdu.Append(block.get(), block.size());
  rv = __AppendMac(&apdu, soKey.get(), challenge.get());
  if (rv != CVR_OK) return rv;
  return MapBlocked(_Exchange(apdu));
}

CVRV CDevice::ClearSecurityState() {
  const CVRV rv = _Exchange(CApdu(0x80, 0xC2, 0x00, 0x00, 0x00));
  // The cached login goes even when the command failed. The cache then errs towards asking for the
  // PIN again, while the caller still gets the card's result.
  _ClearCachedLogin();
  return rv;
}

// ---- Secure messaging (mode 2 of the file commands) -----------------------------------------------

CVRV CDevice::_ReadBinarySM(WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe) {
  CWipedBytes<CV_LINE_KEY_LEN> line;
  // The line key is derived for this call and wiped with it. The rest is shared with
  // _ReadBinaryBuiltinKey, which differs in its key and in the code returned for a wrong MAC.
  const CVRV rv = LineKey(CV_LINEKEY_SM, line.get());
  if (rv != CVR_OK) return rv;
  return __SecureRead(line.get(), CVR_DATA_INVALID, wOffset, pbBuffer, pdwLe);
}

CVRV CDevice::_ReadBinaryBuiltinKey(WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe) {
  CWipedBytes<BUILTIN_SECRET_LEN> key;
  const CVRV rv = GetBuiltinSecret(BuiltinSecret::KeyString, key.get());
  if (rv != CVR_OK) return rv;
  return __SecureRead(key.get(), CVR_DATA_LEN_INVALID, wOffset, pbBuffer, pdwLe);
}

// Reads cipher text and MAC, checks the MAC, then deciphers. *pdwLe is the length asked for on
// entry and the deciphered length on return. pbBuffer is written last, so a failure leaves it
// untouched.
CVRV CDevice::__SecureRead(const BYTE* pbKey, CVRV rvBadMac, WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe) {
  if (pbBuffer == nullptr || pdwLe == nullptr || *pdwLe == 0 || *pdwLe > 256) return CVR_INVALID_PARAMETER;
  CWipedBytes<CV_CHALLENGE_LEN> challenge;
  CVRV rv = GetChallenge(challenge.get(), CV_CHALLENGE_LEN);
  if (rv != CVR_OK) return rv;

  // The offset is split into P1 and P2, high byte first. A length of 256 is sent as 00, the usual
  // short form for it.
  CApdu apdu(0x04, 0xB0, static_cast<BYTE>(wOffset >> 8), static_cast<BYTE>(wOffset & 0xFF),
             static_cast<BYTE>(*pdwLe & 0xFF));
  // The answer (cipher text and MAC) is bounded by what the caller's buffer takes.
  CWipedBytes<256 + CV_MAC_LEN> answer;
  DWORD len = *pdwLe + CV_MAC_LEN;
  rv = _Exchange(apdu, answer.get(), &len);
  if (rv != CVR_OK) return rv;
  // The MAC is the last four bytes, and what precedes it must be whole 8-byte blocks for the
  // decryption. Testing len first keeps the subtraction from wrapping.
  if (len < CV_MAC_LEN || (len - CV_MAC_LEN) % 8 != 0) return CVR_DATA_INVALID;
  const DWORD cipherLen = len - CV_MAC_LEN;
  BYTE mac[CV_MAC_LEN];
  // The MAC is taken over the cipher text and this call's challenge, so an answer made for another
  // challenge does not match. It is checked before decryption, so unverified data do not reach the
  // caller.
  rv = Mac4(pbKey, challenge.get(), answer.get(), cipherLen, mac);
  if (rv != CVR_OK) return rv;
  // The comparison takes the same time wherever the first difference lies.
  if (!EqualConstTime(mac, answer.get() + cipherLen, CV_MAC_LEN)) {
    CVLOG_ERR("CDevice: the MAC of a secure read does not match.");
    return rvBadMac;
  }
  rv = Des3Ecb(false, pbKey, answer.get(), cipherLen, answer.get());
  if (rv != CVR_OK) return rv;
  // The deciphered blocks are handed over whole; no length byte or padding is taken off here.
  std::memcpy(pbBuffer, answer.get(), cipherLen);
  *pdwLe = cipherLen;
  return CVR_OK;
}

CVRV CDevice::_UpdateBinarySM(WORD wOffset, const BYTE* pbData, DWORD dwLen) {
  // Enciphers [length][data][80 00...] and sends it with a MAC. Ten bytes make 11, padded to 16:
  // 0A, the data, 80 and four zeros, so 20 bytes go out with the MAC. With 7 bytes the block is
  // exactly 8 and takes no 80.
  if (dwLen > 255 || (pbData == nullptr && dwLen != 0)) return CVR_INVALID_PARAMETER;
  // The cipher text and the MAC must fit one command: at most 247 data bytes.
  const DWORD cipherLen = PaddedLenIfNeeded(dwLen + 1);
  // 247 bytes give a block of 248 and 252 with the MAC, while 248 bytes would need 256 before the
  // MAC. Checking this first also keeps the writes below inside block.
  if (cipherLen + CV_MAC_LEN > CApdu::MAX_DATA_LEN) return CVR_INVALID_PARAMETER;
  CWipedBytes<256> block;
  block[0] = static_cast<BYTE>(dwLen);
  if (dwLen) std::memcpy(block.get() + 1, pbData, dwLen);
  if (cipherLen != dwLen + 1) block[dwLen + 1] = 0x80;

  CWipedBytes<CV_CHALLENGE_LEN> challenge;
  CWipedBytes<CV_LINE_KEY_LEN> line;
  CVRV rv = GetChallenge(challenge.get(), CV_CHALLENGE_LEN);
  if (rv == CVR_OK) rv = LineKey(CV_LINEKEY_SM, line.get());
  if (rv == CVR_OK) rv = Des3Ecb(true, line.get(), block.get(), cipherLen, block.get());
  if (rv != CVR_OK) return rv;
  CApdu apdu(0x04, 0xD6, static_cast<BYTE>(wOffset >> 8), static_cast<BYTE>(wOffset & 0xFF));
  apdu.Append(block.get(), cipherLen);
  // The MAC covers the header with the offset as well as the cipher text, so the data cannot be
  // applied to another offset.
  rv = __AppendMac(&apdu, line.get(), challenge.get());
  if (rv != CVR_OK) return rv;
  return _Exchange(apdu);
}

// ---- Key records and key writing ------------------------------------------------------------------

CVRV CDevice::_WriteKey(const CV_KEYRECORD* pRecord) {
  if (pRecord == nullptr) return CVR_INVALID_PARAMETER;
  // The record's ID travels in P2, and the data are its header followed by the key. The key bytes
  // are sent as they stand in the record.
  CApdu apdu(0x80, 0xD4, 0x01, pRecord->bID);
  apdu.Append(pRecord->header, sizeof(pRecord->header));
  apdu.Append(pRecord->key, sizeof(pRecord->key));
  const CVRV rv = _Exchange(apdu);
  if (rv != CVR_OK) {
    // The log names the ID and the first header byte and leaves the key out.
    CVLOG_ERR("_WriteKey[ID:0x%02x, KeyType:0x%02x] failed. rv = 0x%08x", pRecord->bID, pRecord->header[0], rv);
  }
  return rv;
}

// Writes the application's seven key records in table order. A failed record ends the run with the
// earlier ones already on the card, so a failure can leave the set incomplete.
CVRV CDevice::_LoadSafeAppKeys(const BYTE* pbSOPIN, DWORD dwSOLen, const BYTE* pbUserPIN, DWORD dwUserLen,
                               BYTE bSOTries, BYTE bUserTries) {
  if (pbSOPIN == nullptr || pbUserPIN == nullptr) return CVR_INVALID_PARAMETER;
  // Each try counter is a nibble: 16 would give a maximum of 1 and no tries left, and 0 a PIN that
  // is blocked from the start.
  if (!CVIsValidPinTries(bSOTries) || !CVIsValidPinTries(bUserTries)) return CVR_INVALID_PARAMETER;
  // These four keys are derived before the first write, so a failure in deriving one leaves the
  // card unchanged.
  CWipedBytes<CV_PIN_KEY_LEN> hSO, hUser, d40, d70;
  CVRV rv = PinKey(pbSOPIN, dwSOLen, hSO.get());
  if (rv == CVR_OK) rv = PinKey(pbUserPIN, dwUserLen, hUser.get());
  if (rv == CVR_OK) rv = LineKey(CV_LINEKEY_APP, d40.get());
  if (rv == CVR_OK) rv = LineKey(CV_LINEKEY_SM, d70.get());
  if (rv != CVR_OK) return rv;

  // Maximum and remaining tries start out equal, in the high and low nibble. 10 tries give 10 * 16
  // + 10 = 0xAA.
  const BYTE so = static_cast<BYTE>(bSOTries * 16 + bSOTries);
  const BYTE user = static_cast<BYTE>(bUserTries * 16 + bUserTries);
  // A row points to its key and does not copy it, so the four buffers above must outlive the
  // table. hSO serves three rows and hUser two.
  struct Row {
    BYTE id;
    BYTE header[5];
    const BYTE* key;
  } const rows[] = {
      {0x00, {0x39, 0xF0, 0x22, 0xFF, 0x12}, d40.get()},   {0x01, {0x3A, 0xF0, 0x55, so, 0x15}, hSO.get()},
      {0x01, {0x3B, 0xF0, 0x55, 0x00, 0x05}, hSO.get()},   {0x00, {0x3A, 0xF0, 0x54, user, 0x14}, hUser.get()},
      {0x00, {0x3B, 0xF0, 0x54, 0xFF, 0x10}, hUser.get()}, {0x00, {0x36, 0xF0, 0x22, 0xFF, 0x10}, d70.get()},
      {0x00, {0x38, 0x33, 0x33, 0xFF, 0x10}, hSO.get()},
  };
  for (const Row& row : rows) {
    CV_KEYRECORD record;
    record.bID = row.id;
    std::memcpy(record.header, row.header, sizeof(record.header));
    std::memcpy(record.key, row.key, sizeof(record.key));
    rv = _WriteKey(&record);
    // The record holds a plain copy of the key and does not wipe itself, so this comes before the
    // test of rv.
    explicit_bzero(&record, sizeof(record));
    if (rv != CVR_OK) return rv;
  }
  return CVR_OK;
}

// dwAlgID decides how much of pbKey is used: 8 bytes for DES, 16 for 3DES and the whole input
// otherwise. Further bytes are ignored, so a 24-byte 3DES key is written with its first 16.
CVRV CDevice::WriteKeyEncrypted(DWORD dwAlgID, const BYTE* pbKey, DWORD dwKeyLen) {
  if (pbKey == nullptr || dwKeyLen == 0) return CVR_INVALID_PARAMETER;
  DWORD encLen = dwKeyLen;
  if (dwAlgID == CV_ALGID_DES) encLen = 8;
  if (dwAlgID == CV_ALGID_3DES) encLen = 16;
  // A key shorter than its algorithm needs is refused here, since the cipher would otherwise read
  // past its end. The second test keeps the result within the cipher buffer and one command.
  if (encLen > dwKeyLen || encLen > CApdu::MAX_DATA_LEN) return CVR_INVALID_PARAMETER;
  CWipedBytes<CV_LINE_KEY_LEN> line;
  CWipedBytes<CApdu::MAX_DATA_LEN> cipher;
  CVRV rv = LineKey(CV_LINEKEY_WRITEKEY, line.get());
  if (rv != CVR_OK) return rv;
  const stdAlgID alg = dwAlgID;
  const uint32_t lineLen = CV_LINE_KEY_LEN;
  const uint32_t len = encLen;
  // dwAlgID also selects the cipher that is run under the line key, so one argument governs both
  // the length and the protection of the key.
  rv = SymmEncrypt(&alg, line.get(), &lineLen, pbKey, &len, cipher.get(), nullptr);
  if (rv != CVR_OK) return rv;
  // Lc is the length of the enciphered bytes that follow.
  CApdu apdu(0x80, 0xD4, 0x3C, 0x00);
  apdu.Append(cipher.get(), encLen);
  return _Exchange(apdu);
}

CVRV CDevice::WriteKeyPlain(const BYTE* pbData, DWORD dwLen) {
  if (pbData == nullptr || dwLen == 0) return CVR_INVALID_PARAMETER;
  // The same instruction as in WriteKeyEncrypted, with P1 3F in place of 3C and the bytes sent
  // unenciphered.
  CApdu apdu(0x80, 0xD4, 0x3F, 0x00);
  apdu.Append(pbData, dwLen);
  return _Exchange(apdu);
}

// Sends ready-made authentication data unchanged. No challenge is fetched and no MAC is added, so
// whatever the card expects of them must already be in pbData.
CVRV CDevice::ExternalAuthRaw(const BYTE* pbData, DWORD dwLen) {
  if (pbData == nullptr || dwLen == 0) return CVR_INVALID_PARAMETER;
  CApdu apdu(0x80, 0x82, 0x00, 0x00);
  apdu.Append(pbData, dwLen);
  return _Exchange(apdu);
}

// ---- Helpers without a caller in the system ---------------------------------------------------------

CVRV CDevice::_EraseAppArea() {
  // Selects the master file, authenticates with the external-authentication line key and then
  // sends the erase command. A failure at any step returns before the erase, which this method
  // cannot undo.
  CVRV rv = _SelectFile(FID_MF);
  if (rv != CVR_OK) return rv;
  CWipedBytes<CV_CHALLENGE_LEN> challenge;
  CWipedBytes<CV_LINE_KEY_LEN> line;
  CWipedBytes<8> cryptogram;
  rv = GetChallenge(challenge.get(), CV_CHALLENGE_LEN);
  if (rv == CVR_OK) rv = LineKey(CV_LINEKEY_EXTAUTH, line.get());
  // The proof has the same shape as in _VerifyPIN: 8 bytes of enciphered challenge and a MAC under
  // the same key, 12 bytes together.
  if (rv == CVR_OK) rv = Des3Ecb(true, line.get(), challenge.get(), CV_CHALLENGE_LEN, cryptogram.get());
  if (rv != CVR_OK) return rv;
  CApdu auth(0x00, 0x82, 0x00, 0x01);
  auth.Append(cryptogram.get(), cryptogram.size());
  rv = __AppendMac(&auth, line.get(), challenge.get());
  if (rv == CVR_OK) rv = _Exchange(auth);
  if (rv != CVR_OK) return rv;
  return _Exchange(CApdu(0x80, 0x0E, 0x00, 0x00, 0x00));
}

CVRV CDevice::_PadAndEncrypt(DWORD dwAlgID, const BYTE* pbKey, DWORD dwKeyLen, const BYTE* pbData, DWORD dwLen,
                             BYTE* pbOut, DWORD* pdwOutLen) {
  if (pbKey == nullptr || pdwOutLen == nullptr || (pbData == nullptr && dwLen != 0)) return CVR_INVALID_PARAMETER;
  // The 80 marker is written unconditionally below, so this length must exceed dwLen even when
  // dwLen is already a multiple of the block. That sets it apart from PaddedLenIfNeeded.
  const DWORD padded = PaddedLen(dwLen);
  if (pbOut == nullptr) {
    *pdwOutLen = padded;
    return CVR_OK;
  }
  // Here *pdwOutLen is a real capacity on entry. The needed size is returned both for a null pbOut
  // and for a buffer that is too small, before any plain data are copied.
  if (*pdwOutLen < padded) {
    *pdwOutLen = padded;
    return CVR_BUFFER_TOO_SMALL;
  }
  CWipedBytes<CApdu::MAX_DATA_LEN + 8> block;
  // The padded data must fit the local block, which limits the input to about one command's worth.
  if (padded > block.size()) return CVR_INVALID_PARAMETER;
  if (dwLen) std::memcpy(block.get(), pbData, dwLen);
  block[dwLen] = 0x80;
  const stdAlgID alg = dwAlgID;
  const uint32_t keyLen = dwKeyLen;
  const uint32_t len = padded;
  const CVRV rv = SymmEncrypt(&alg, pbKey, &keyLen, block.get(), &len, pbOut, nullptr);
  if (rv == CVR_OK) *pdwOutLen = padded;
  return rv;
}

CVRV CDevice::_EncryptWithPINKey(const char* szPIN, const BYTE* pbData, DWORD dwLen, BYTE* pbOut) {
  if (szPIN == nullptr || pbData == nullptr || pbOut == nullptr) return CVR_INVALID_PARAMETER;
  CWipedBytes<CV_PIN_KEY_LEN> key;
  const CVRV rv = PinKey(reinterpret_cast<const BYTE*>(szPIN), TextLen(szPIN), key.get());
  if (rv != CVR_OK) return rv;
  // Nothing is padded here, so dwLen must be a multiple of 8, and pbOut must take dwLen bytes.
  return Des3Ecb(true, key.get(), pbData, dwLen, pbOut);
}

CVRV CDevice::_PadAndEncryptForKeyWrite(const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen) {
  // 238 bytes is the most whose padded form, 240, still fits one command; 239 would already give
  // 256.
  if (pdwOutLen == nullptr || (pbData == nullptr && dwLen != 0) || dwLen > 238) return CVR_INVALID_PARAMETER;
  // A length byte, the data, 80 and zero bytes up to a multiple of 16.
  const DWORD padded = ((dwLen + 1) / 16 + 1) * 16;
  if (pbOut == nullptr || *pdwOutLen < padded) {
    *pdwOutLen = padded;
    return pbOut == nullptr ? CVR_OK : CVR_BUFFER_TOO_SMALL;
  }
  CWipedBytes<256> block;
  block[0] = static_cast<BYTE>(dwLen);
  if (dwLen) std::memcpy(block.get() + 1, pbData, dwLen);
  block[dwLen + 1] = 0x80;
  CWipedBytes<CV_LINE_KEY_LEN> line;
  CVRV rv = LineKey(CV_LINEKEY_WRITEKEY, line.get());
  // The key is the one WriteKeyEncrypted uses, but the cipher is fixed to 3DES here and the length
  // byte and padding are part of what is enciphered.
  if (rv == CVR_OK) rv = Des3Ecb(true, line.get(), block.get(), padded, pbOut);
  if (rv == CVR_OK) *pdwOutLen = padded;
  return rv;
}
