// Asymmetric commands with keys the caller hands in (loaded into the card's work area in blocks),
// verification on the card, public-key encryption with a key file, and the SM2 encryption,
// decryption and signature commands. Blocks are at most 128 bytes: P2 00 marks the first, 01 a
// further and 02 the last block of a sequence.
#include <cstring>

#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CApdu.h"
#include "CVKeyMgr/Device/CDevice.h"
#include "CVKeyMgr/Device/DeviceCrypto.h"
#include "CVKeyMgr/Device/DeviceHelpers.h"

namespace {

// Runs RSA and SM2 operations on the card, with keys passed in by the caller or held in key files.
// A typical operation first loads or names the key, then sends the data, and takes the result from
// the closing command. The card keeps the state between these commands, so their order is fixed
// and a failed step ends the sequence. Lengths are checked before sending where they decide the
// command form, and results pass through local buffers, so the caller's output is written only
// after the card reported success. SM2SignDigest also remembers in m_nSignMode which signature
// command the card understands.
constexpr CVRV kSwUnknownInstruction = CVR_CARD_STATUS(0x6D, 0x00);
constexpr DWORD kBlock = 128;
// Two items of tag, length and 32-byte coordinate: 2 + 32 + 2 + 32 = 68, the form that
// _ECCPubKeyToTLV writes.
constexpr DWORD kSM2PubTLVLen = 68;
constexpr DWORD kSM2CoordLen = 32;
constexpr DWORD kSM2SigLen = 64;
constexpr DWORD kSM2DigestLen = 32;
constexpr DWORD kSM2C1Len = 64;
constexpr DWORD kSM2C3Len = 32;
constexpr DWORD kSM2MaxShortCipher = 32;
constexpr DWORD kSM2EncryptAnswer = 200;
constexpr DWORD kDigestCompareFrom = 11;

bool IsRSA(DWORD dwAlgID) { return dwAlgID == CV_ALGID_RSA1024 || dwAlgID == CV_ALGID_RSA2048; }

// The caller's buffer takes a whole signature: a shorter answer would leave part of it unwritten
// and pass as a signature.
CVRV CopySignature(CVRV rv, const BYTE* pbAnswer, DWORD dwLen, BYTE* pbOut) {
  // The card's status goes first, so after a failed command its error is returned and the length
  // is not looked at.
  if (rv != CVR_OK) return rv;
  if (dwLen != kSM2SigLen) return CVR_DATA_INVALID;
  std::memcpy(pbOut, pbAnswer, dwLen);
  return CVR_OK;
}

}  // namespace

// ---- Block sequences --------------------------------------------------------------------------

CVRV CDevice::__SendKeyBlocks(BYTE bCla, BYTE bIns, BYTE bP1, const BYTE* pbKey, DWORD dwKeyLen) {
  if (pbKey == nullptr || dwKeyLen == 0) return CVR_INVALID_PARAMETER;
  if (dwKeyLen < kBlock) {
    // A short key goes whole as the first block, then an empty last block.
    CApdu first(bCla, bIns, bP1, 0x00);
    first.Append(pbKey, dwKeyLen);
    const CVRV rv = _Exchange(first);
    if (rv != CVR_OK) return rv;
    return _Exchange(CApdu(bCla, bIns, bP1, 0x02, 0x00));
  }
  // A 260-byte key gives two full blocks, bytes 0 to 127 with P2 00 and 128 to 255 with 01, and
  // the remaining 4 bytes go out with P2 02. A key of exactly 128 bytes has no remainder, and the
  // closing block is then empty but still sent, since it is what ends the sequence.
  const DWORD full = dwKeyLen / kBlock;
  for (DWORD i = 0; i < full; ++i) {
    CApdu apdu(bCla, bIns, bP1, i == 0 ? 0x00 : 0x01);
    apdu.Append(pbKey + i * kBlock, kBlock);
    const CVRV rv = _Exchange(apdu);
    if (rv != CVR_OK) return rv;
  }
  CApdu last(bCla, bIns, bP1, 0x02, 0x00);
  last.Append(pbKey + full * kBlock, dwKeyLen % kBlock);
  return _Exchange(last);
}

CVRV CDevice::__SendDataBlocks(BYTE bCla, BYTE bIns, BYTE bP1, const BYTE* pbData, DWORD dwLen, BYTE* pbAnswer,
                               DWORD* pdwAnswerLen) {
  // With these two lengths the data always fits a first and a last block: 256 bytes split into 128
  // and 128, while 128 bytes leave the last block empty. The answer is taken from the last block
  // alone.
  if (pbData == nullptr || (dwLen != 128 && dwLen != 256)) return CVR_INVALID_PARAMETER;
  CApdu first(bCla, bIns, bP1, 0x00);
  first.Append(pbData, kBlock);
  const CVRV rv = _Exchange(first);
  if (rv != CVR_OK) return rv;
  CApdu last(bCla, bIns, bP1, 0x02, 0x00);
  last.Append(pbData + kBlock, dwLen - kBlock);
  return _Exchange(last, pbAnswer, pdwAnswerLen);
}

// ---- RSA with the caller's keys ----------------------------------------------------------------

CVRV CDevice::AsymOpOneShot(DWORD dwFlag, DWORD dwAlgID, WORD wFID, const BYTE* pbData, DWORD dwLen) {
  if (pbData == nullptr || dwLen == 0) return CVR_INVALID_PARAMETER;
  BYTE ins = 0, p1 = 0;
  // A nonzero dwFlag picks the instructions used elsewhere for public keys, C6 for RSA and EA for
  // SM2; zero picks the private-key ones, CA and E8. P1 differs as well, so the two values must be
  // changed together.
  if (IsRSA(dwAlgID)) {
    ins = dwFlag ? 0xC6 : 0xCA;
    p1 = dwFlag ? 0x80 : 0x81;
  } else if (dwAlgID == CV_ALGID_SM2) {
    ins = dwFlag ? 0xEA : 0xE8;
    p1 = dwFlag ? 0x00 : 0x81;
  } else {
    return CVR_INVALID_PARAMETER;
  }
  CApdu apdu(0x80, ins, p1, 0x00);
  // Key file and data travel in one command, which limits dwLen to what fits beside the two fid
  // bytes. No answer buffer is passed: the caller learns the status and nothing else.
  apdu.AppendWord(wFID).Append(pbData, dwLen);
  return _Exchange(apdu);
}

CVRV CDevice::__RSAPublicExt(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbData, DWORD dwDataLen,
                             BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  // Checked before the key is loaded, so an unsupported data length does not leave a key sequence
  // open on the card.
  if (pbData == nullptr || (dwDataLen != 128 && dwDataLen != 256)) return CVR_INVALID_PARAMETER;
  const CVRV rv = __SendKeyBlocks(0x80, 0xC6, 0x80, pbPubKey, dwPubKeyLen);
  if (rv != CVR_OK) return rv;
  // P1 80 loaded the key and P1 01 now applies it to the data. The two calls belong together with
  // no other command between them.
  return __SendDataBlocks(0x80, 0xC6, 0x01, pbData, dwDataLen, pbAnswer, pdwAnswerLen);
}

CVRV CDevice::VerifyWithExtPubKey(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbDigest, DWORD dwDigestLen,
                                  const BYTE* pbSig, DWORD dwSigLen) {
  if (pbPubKey == nullptr || pbDigest == nullptr || pbSig == nullptr) return CVR_INVALID_PARAMETER;
  // The signature length selects the algorithm. Below 128 bytes it must be SM2, with exactly 64
  // bytes of signature, 32 of digest and 68 of key, 164 bytes that fit one command; from 128 on it
  // is treated as RSA.
  if (dwSigLen < kBlock) {
    if (dwSigLen != kSM2SigLen || dwDigestLen != kSM2DigestLen || dwPubKeyLen != kSM2PubTLVLen) {
      return CVR_INVALID_PARAMETER;
    }
    CApdu apdu(0x80, 0xE6, 0x80, 0x00);
    apdu.Append(pbPubKey, dwPubKeyLen).Append(pbDigest, dwDigestLen).Append(pbSig, dwSigLen);
    return _Exchange(apdu);
  }
  BYTE answer[256];
  DWORD len = sizeof(answer);
  const CVRV rv = __RSAPublicExt(pbPubKey, dwPubKeyLen, pbSig, dwSigLen, answer, &len);
  if (rv != CVR_OK) return rv;
  // The recovered block from its byte 11 on must be the caller's digest.
  if (len < kDigestCompareFrom || len - kDigestCompareFrom != dwDigestLen ||
      !cvdevcrypto::EqualConstTime(answer + kDigestCompareFrom, pbDigest, dwDigestLen)) {
    return CVR_CARD_RESULT_MISMATCH;
  }
  return CVR_OK;
}

CVRV CDevice::VerifyWithStoredPubKey(WORD wFID, const BYTE* pbDigest, DWORD dwDigestLen, const BYTE* pbSig,
                                     DWORD dwSigLen) {
  if (pbSig == nullptr || (pbDigest == nullptr && dwDigestLen != 0)) return CVR_INVALID_PARAMETER;
  if (dwSigLen < kBlock) {
    CVRV rv = _SelectFile(wFID);
    if (rv != CVR_OK) return rv;
    // _ReadWholeFile reads the currently selected file, hence the select before it. It sets the
    // pointer on success only, so the early return after it has nothing to release.
    BYTE* pbFile = nullptr;
    DWORD fileLen = 0;
    rv = _ReadWholeFile(&pbFile, &fileLen);
    if (rv != CVR_OK) return rv;
    // A key file is larger than the key it holds (1024 bytes for the 68 of an SM2 key): the command
    // carries the key's two items, which the first length byte sizes as in a public-key read.
    DWORD keyLen = fileLen;
    if (fileLen > kSM2PubTLVLen && pbFile[1] == kSM2CoordLen) keyLen = kSM2PubTLVLen;
    CApdu apdu(0x80, 0xE6, 0x80, 0x00);
    apdu.Append(pbFile, keyLen).Append(pbDigest, dwDigestLen).Append(pbSig, dwSigLen);
    // Released before the exchange, so the single return below needs no clean-up.
    FreeBuffer(pbFile);
    // A key, digest and signature that do not fit one command are refused by the builder.
    return _Exchange(apdu);
  }
  if (dwSigLen != 128 && dwSigLen != 256) return CVR_NOT_SUPPORTED;
  CApdu select(0x80, 0xC6, 0x00, 0x00);
  select.AppendWord(wFID);
  CVRV rv = cvdevice::MapNotUsable(_Exchange(select), CVR_KEY_NOT_USABLE);
  if (rv != CVR_OK) return rv;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  return __SendDataBlocks(0x8C, 0xC6, 0x01, pbSig, dwSigLen, answer, &len);
}

CVRV CDevice::RSAPublicOpExtKey(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbData, DWORD dwDataLen,
                                BYTE* pbOut, DWORD* pdwOutLen) {
  if (pdwOutLen == nullptr) return CVR_INVALID_PARAMETER;
  // A null output buffer is a size query: it is answered with the input length, without contacting
  // the card and without checking key or data.
  if (pbOut == nullptr) {
    *pdwOutLen = dwDataLen;
    return CVR_OK;
  }
  BYTE answer[256];
  DWORD len = sizeof(answer);
  const CVRV rv = __RSAPublicExt(pbPubKey, dwPubKeyLen, pbData, dwDataLen, answer, &len);
  if (rv != CVR_OK) return rv;
  return cvdevice::CopyToCaller(answer, len, pbOut, pdwOutLen);
}

CVRV CDevice::RSAPublicOpExtKey2(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbData, DWORD dwDataLen,
                                 BYTE* pbOut, DWORD dwOutCapacity) {
  // Must be refused here, because the method below would take a null buffer for a size query and
  // return CVR_OK without computing anything.
  if (pbOut == nullptr) return CVR_INVALID_PARAMETER;
  // The capacity is passed by value, so the length of the result stays in this local variable and
  // does not reach the caller.
  DWORD len = dwOutCapacity;
  return RSAPublicOpExtKey(pbPubKey, dwPubKeyLen, pbData, dwDataLen, pbOut, &len);
}

CVRV CDevice::RSAPrivateOpExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbData, DWORD dwDataLen,
                                 BYTE* pbOut, DWORD dwOutCapacity) {
  if (pbData == nullptr || pbOut == nullptr || (dwDataLen != 128 && dwDataLen != 256)) return CVR_INVALID_PARAMETER;
  // CA is the private-key instruction. The key is loaded with P1 80 and then used with P1 00,
  // where the public-key counterpart uses P1 01.
  CVRV rv = __SendKeyBlocks(0x80, 0xCA, 0x80, pbPriKey, dwPriKeyLen);
  if (rv != CVR_OK) return rv;
  // The result of a private-key operation can be plain text, so it is held in a buffer of the
  // wiping type.
  CWipedBytes<256> answer;
  DWORD len = answer.size();
  rv = __SendDataBlocks(0x80, 0xCA, 0x00, pbData, dwDataLen, answer.get(), &len);
  if (rv != CVR_OK) return rv;
  if (len > dwOutCapacity) return CVR_BUFFER_TOO_SMALL;
  std::memcpy(pbOut, answer.get(), len);
  return CVR_OK;
}

// ---- Key files: encryption, decryption, session-key export ------------------------------------

CVRV CDevice::PublicKeyEncrypt(WORD wFID, const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen, DWORD dwRSA) {
  // On input *pdwOutLen is not read as a capacity. The caller must provide dwLen bytes for RSA,
  // and dwLen + 96 for SM2, where C1 and C3 are added to the data.
  if (pbData == nullptr || pbOut == nullptr || pdwOutLen == nullptr || dwLen == 0) return CVR_INVALID_HANDLE;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = 0;
  CVRV rv = CVR_OK;
  if (dwRSA) {
    // The result is one modulus-length block, the input's length.
    if (dwLen != 128 && dwLen != 256) return CVR_INVALID_PARAMETER;
    CApdu select(0x80, 0xC6, 0x00, 0x00);
    // Names the key file in a command of its own; the data blocks that follow carry no fid and
    // rely on it.
    select.AppendWord(wFID);
    rv = cvdevice::MapNotUsable(_Exchange(select), CVR_KEY_NOT_USABLE);
    if (rv != CVR_OK) return rv;
    const DWORD full = dwLen / kBlock;
    for (DWORD i = 0; i < full && rv == CVR_OK; ++i) {
      CApdu apdu(0x80, 0xC6, 0x00, i == 0 ? 0x00 : 0x01);
      apdu.Append(pbData + i * kBlock, kBlock);
      rv = _Exchange(apdu);
    }
    if (rv != CVR_OK) return rv;
    // Since dwLen is 128 or 256, the remainder is 0 and this closing block is empty. For 256 bytes
    // the sequence is therefore P2 00, 01, 02, unlike __SendDataBlocks, which puts the second half
    // into the 02 block.
    CApdu last(0x80, 0xC6, 0x00, 0x02, 0x00);
    last.Append(pbData + full * kBlock, dwLen % kBlock);
    // Limits the answer to one modulus length, the space the caller has to provide.
    len = dwLen;
    rv = cvdevice::MapNotUsable(_Exchange(last, answer, &len), CVR_DATA_INVALID);
  } else {
    // SM2 in one command; longer forms of the card are not settled.
    if (dwLen % kBlock >= 3 || dwLen + 2 > CApdu::MAX_DATA_LEN) return CVR_NOT_SUPPORTED;
    CApdu apdu(0x80, 0xEA, 0x00, 0x00);
    apdu.AppendWord(wFID).Append(pbData, dwLen);
    len = dwLen + kSM2C1Len + kSM2C3Len;
    rv = cvdevice::MapNotUsable(_Exchange(apdu, answer, &len), CVR_DATA_INVALID);
  }
  if (rv != CVR_OK) return rv;
  std::memcpy(pbOut, answer, len);
  *pdwOutLen = len;
  return CVR_OK;
}

CVRV CDevice::__SM2DecryptKeyFile(WORD wFID, const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) {
  // Pointers are not checked here, and pbOut must have room for the plain text: up to dwInLen
  // bytes for the single command, dwInLen - 96 for the block form.
  CWipedBytes<CV_APDU_ANSWER_MAX> answer;
  CVRV rv = CVR_OK;
  DWORD len = 0;
  // The remainder decides the form. 130 bytes leave 2 and go in one command; 112 bytes leave 112
  // and go in blocks, 96 to open and 16 to close.
  if (dwInLen % kBlock < 3 && dwInLen + 2 <= CApdu::MAX_DATA_LEN) {
    // The whole cipher text in one command.
    CApdu apdu(0x80, 0xE8, 0x00, 0x00);
    apdu.AppendWord(wFID).Append(pbIn, dwInLen);
    // The plain text is shorter than the cipher text.
    len = dwInLen;
    rv = cvdevice::MapNotUsable(_Exchange(apdu, answer.get(), &len), CVR_KEY_NOT_USABLE);
  } else {
    // In blocks: the file and C1 || C3 (the first 96 bytes) open the sequence, then C2 follows in
    // blocks of at most 128 bytes, the last one with P2 02; the plain text is as long as C2.
    const DWORD head = kSM2C1Len + kSM2C3Len;
    // The first test also protects the subtraction in the second, which in turn makes sure that
    // the plain text fits the local buffer.
    if (dwInLen <= head || dwInLen - head > answer.size()) return CVR_INVALID_PARAMETER;
    CApdu first(0x80, 0xE8, 0x00, 0x00);
    first.AppendWord(wFID).Append(pbIn, head);
    rv = cvdevice::MapNotUsable(_Exchange(first), CVR_KEY_NOT_USABLE);
    DWORD done = head;
    // The comparison is strict, so the closing block always has data. With 300 bytes, 204 remain
    // after the opening 96: one block of 128, then 76 in the last.
    while (rv == CVR_OK && dwInLen - done > kBlock) {
      CApdu block(0x80, 0xE8, 0x00, 0x01);
      block.Append(pbIn + done, kBlock);
      rv = _Exchange(block);
      done += kBlock;
    }
    if (rv == CVR_OK) {
      CApdu last(0x80, 0xE8, 0x00, 0x02);
      last.Append(pbIn + done, dwInLen - done);
      len = dwInLen - head;
      rv = cvdevice::MapNotUsable(_Exchange(last, answer.get(), &len), CVR_DATA_INVALID);
    }
  }
  if (rv != CVR_OK) return rv;
  std::memcpy(pbOut, answer.get(), len);
  *pdwOutLen = len;
  return CVR_OK;
}

// Loads the given public key, has the card produce a session key, and returns the key's identifier
// together with the key wrapped under the public key. Despite the name it also accepts an SM2 key.
CVRV CDevice::ImportRSAPubKey(DWORD dwAlgID, const BYTE* pbPubKeyTLV, BYTE* pbOut, DWORD* pdwKeyLen, WORD* pwKeyID) {
  BYTE code = 0;
  if (!cvdevice::SessionKeyCode(dwAlgID, &code)) return CVR_INVALID_PARAMETER;
  if (pbPubKeyTLV == nullptr || pdwKeyLen == nullptr || pwKeyID == nullptr) return CVR_INVALID_PARAMETER;
  DWORD keyLen = 0;
  DWORD maxWrapped = 0;  // the session key wrapped under the loaded key
  // No length parameter exists, so the second byte of the key decides how much is read: the
  // caller's buffer must hold 260, 68 or 132 bytes to match it.
  switch (pbPubKeyTLV[1]) {
    case 0x00:
      keyLen = 260;
      maxWrapped = 256;
      break;
    case 0x20:
      keyLen = 68;
      maxWrapped = kSM2C1Len + kSM2C3Len + 24;
      break;
    case 0x80:
      keyLen = 132;
      maxWrapped = 128;
      break;
    default:
      return CVR_KEY_LEN_INVALID;
  }
  *pdwKeyLen = StdAlgKeyLen(dwAlgID);
  CVRV rv = __SendKeyBlocks(0x80, 0xC6, 0x80, pbPubKeyTLV, keyLen);
  if (rv != CVR_OK) return rv;
  CApdu apdu(0x80, 0xC6, 0x81, 0x01);
  apdu.AppendByte(code);
  BYTE answer[2 + 256];
  // Two identifier bytes come before the wrapped key. The largest case, 2 + 256, is exactly the
  // size of the buffer.
  DWORD len = 2 + maxWrapped;
  rv = _Exchange(apdu, answer, &len);
  if (rv != CVR_OK) return rv;
  if (len < 2) return CVR_DATA_INVALID;
  *pwKeyID = static_cast<WORD>((answer[0] << 8) | answer[1]);
  // The wrapped length is not returned, since *pdwKeyLen holds the key length of the algorithm.
  // pbOut must have room for maxWrapped bytes, for example 64 + 32 + 24 = 120 with an SM2 key;
  // null skips the copy but still yields the identifier.
  if (pbOut != nullptr) std::memcpy(pbOut, answer + 2, len - 2);
  return CVR_OK;
}

// ---- SM2 ----------------------------------------------------------------------------------------

CVRV CDevice::_ECCPubKeyToTLV(const ECCPubKeyBlob* pPubKey, BYTE* pbTLV) {
  // pbTLV must have room for 68 bytes. Only 256-bit keys pass, because both length bytes below are
  // fixed at 32.
  if (pPubKey == nullptr || pbTLV == nullptr || pPubKey->BitLen != 256) return CVR_INVALID_PARAMETER;
  pbTLV[0] = 0x78;
  pbTLV[1] = 0x20;
  // The coordinate sits at the end of its field, so the last 32 bytes are taken and the bytes in
  // front of them ignored.
  std::memcpy(pbTLV + 2, pPubKey->X + sizeof(pPubKey->X) - kSM2CoordLen, kSM2CoordLen);
  pbTLV[34] = 0x79;
  pbTLV[35] = 0x20;
  std::memcpy(pbTLV + 36, pPubKey->Y + sizeof(pPubKey->Y) - kSM2CoordLen, kSM2CoordLen);
  return CVR_OK;
}

CVRV CDevice::SM2EncryptExtKey(const ECCPubKeyBlob* pPubKey, const BYTE* pbData, DWORD dwLen, BYTE* pbOut,
                               DWORD* pdwOutLen) {
  if (pbData == nullptr || pdwOutLen == nullptr) return CVR_INVALID_PARAMETER;
  BYTE tlv[kSM2PubTLVLen];
  CVRV rv = _ECCPubKeyToTLV(pPubKey, tlv);
  if (rv != CVR_OK) return rv;
  // Both commands return a part of the cipher text, at most 200 bytes each, so the buffer holds
  // two full answers.
  BYTE answer[2 * kSM2EncryptAnswer];
  DWORD first = kSM2EncryptAnswer;
  CApdu key(0x80, 0xEA, 0x00, 0x00);
  key.Append(tlv, sizeof(tlv));
  rv = _Exchange(key, answer, &first);
  if (rv != CVR_OK) return rv;
  CApdu data(0x80, 0xEA, 0x00, 0x02);
  data.Append(pbData, dwLen);
  DWORD second = kSM2EncryptAnswer;
  // After the first exchange the variable holds the length really received, so the second part
  // follows it without a gap.
  rv = _Exchange(data, answer + first, &second);
  if (rv != CVR_OK) return rv;
  return cvdevice::CopyToCaller(answer, first + second, pbOut, pdwOutLen);
}

CVRV CDevice::SM2Decrypt(WORD wFID, const ECCCipherBlob* pCipher, BYTE* pbOut, DWORD* pdwOutLen) {
  // The cipher part is limited to 32 bytes, which lets it go out in one closing block and bounds
  // the plain text by the same size.
  if (pCipher == nullptr || pbOut == nullptr || pdwOutLen == nullptr || pCipher->CipherLen > kSM2MaxShortCipher) {
    return CVR_INVALID_PARAMETER;
  }
  CApdu head(0x80, 0xE8, 0x00, 0x00);
  // Opens the sequence with the key file, the point and the hash, each coordinate taken from the
  // end of its field. The cipher bytes follow in the closing command.
  head.AppendWord(wFID)
      .Append(pCipher->X + sizeof(pCipher->X) - kSM2CoordLen, kSM2CoordLen)
      .Append(pCipher->Y + sizeof(pCipher->Y) - kSM2CoordLen, kSM2CoordLen)
      .Append(pCipher->HASH, sizeof(pCipher->HASH));
  // The same kind of card refusal is reported differently per step: here it concerns the key,
  // after the closing command the data.
  CVRV rv = cvdevice::MapNotUsable(_Exchange(head), CVR_KEY_NOT_USABLE);
  if (rv != CVR_OK) return rv;
  CApdu last(0x80, 0xE8, 0x00, 0x02, 0x00);
  last.Append(pCipher->Cipher, pCipher->CipherLen);
  CWipedBytes<kSM2MaxShortCipher> answer;
  DWORD len = answer.size();
  rv = cvdevice::MapNotUsable(_Exchange(last, answer.get(), &len), CVR_DATA_INVALID);
  if (rv != CVR_OK) return rv;
  return cvdevice::CopyToCaller(answer.get(), len, pbOut, pdwOutLen);
}

CVRV CDevice::SM2SignDigest(WORD wFID, const BYTE* pbDigest, DWORD dwDigestLen, BYTE* pbOut) {
  if (pbDigest == nullptr || pbOut == nullptr || dwDigestLen != kSM2DigestLen) return CVR_INVALID_PARAMETER;
  BYTE answer[kSM2SigLen];
  DWORD len = sizeof(answer);
  // Modes 3 and 1 try the direct signature command; mode 2 goes straight to the fallback.
  if (m_nSignMode == 3 || m_nSignMode == 1) {
    CApdu apdu(0x00, 0xCB, 0x01, 0x00);
    apdu.AppendWord(wFID).Append(pbDigest, dwDigestLen);
    const CVRV rv = _Exchange(apdu, answer, &len);
    // Any status but 6D00 settles the mode at 1, even a failed signature, because it is taken as a
    // sign that the card knows the command.
    if (rv != kSwUnknownInstruction) {
      m_nSignMode = 1;
      return CopySignature(rv, answer, len, pbOut);
    }
    // A card without the signature command: the private-key channel from now on.
    m_nSignMode = 2;
  }
  CVRV rv = __SelectPrivateKey(wFID);
  if (rv != CVR_OK) return rv;
  // The fallback opens with an empty first block and sends the digest as the last one, using the
  // key selected just before.
  rv = _Exchange(CApdu(0x80, 0xCA, 0x00, 0x00, 0x00));
  if (rv != CVR_OK) return rv;
  CApdu last(0x80, 0xCA, 0x00, 0x02);
  last.Append(pbDigest, dwDigestLen);
  // The direct attempt may have changed the length, so the full capacity is set again.
  len = sizeof(answer);
  rv = _Exchange(last, answer, &len);
  return CopySignature(rv, answer, len, pbOut);
}

CVRV CDevice::SM2SignExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbDigest, DWORD dwDigestLen,
                            BYTE* pbOut) {
  if (pbPriKey == nullptr || pbDigest == nullptr || pbOut == nullptr || dwPriKeyLen != kSM2CoordLen ||
      dwDigestLen != kSM2DigestLen) {
    return CVR_INVALID_PARAMETER;
  }
  // Four commands in a fixed order: an empty block opens the key load with P1 82, the key follows
  // as its last block, then the digest goes in with P1 00, and an empty last block fetches the
  // signature.
  CVRV rv = _Exchange(CApdu(0x80, 0xCA, 0x82, 0x00, 0x00));
  if (rv != CVR_OK) return rv;
  CApdu key(0x80, 0xCA, 0x82, 0x02);
  // The key is sent as an item with tag 64 and length 20 hex, which is why its length has to be
  // exactly 32.
  key.AppendByte(0x64).AppendByte(0x20).Append(pbPriKey, dwPriKeyLen);
  rv = _Exchange(key);
  if (rv != CVR_OK) return rv;
  CApdu digest(0x80, 0xCA, 0x00, 0x00);
  digest.Append(pbDigest, dwDigestLen);
  rv = _Exchange(digest);
  if (rv != CVR_OK) return rv;
  BYTE answer[kSM2SigLen];
  DWORD len = sizeof(answer);
  rv = _Exchange(CApdu(0x80, 0xCA, 0x00, 0x02, 0x00), answer, &len);
  return CopySignature(rv, answer, len, pbOut);
}

CVRV CDevice::SM2DecryptExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbC1, DWORD dwC1Len,
                               const BYTE* pbC2, DWORD dwC2Len, const BYTE* pbC3, DWORD dwC3Len, BYTE* pbOut,
                               DWORD* pdwOutLen) {
  if (pbPriKey == nullptr || pbC1 == nullptr || pbC2 == nullptr || pbC3 == nullptr || pbOut == nullptr ||
      pdwOutLen == nullptr || dwPriKeyLen != kSM2CoordLen || dwC1Len != kSM2C1Len || dwC3Len != kSM2C3Len ||
      dwC2Len == 0 || dwC2Len > kSM2MaxShortCipher) {
    return CVR_INVALID_PARAMETER;
  }
  // The plain text is as long as C2, so a small buffer is reported with the needed length before
  // the private key is sent to the card.
  if (*pdwOutLen < dwC2Len) {
    *pdwOutLen = dwC2Len;
    return CVR_BUFFER_TOO_SMALL;
  }
  CApdu head(0x80, 0xE8, 0x81, 0x00);
  // The body is 2 + 32 + 64 + 32 = 130 bytes: the key item, then C1 and C3. C2 follows by itself
  // in the closing command.
  head.AppendByte(0x64).AppendByte(0x20).Append(pbPriKey, dwPriKeyLen).Append(pbC1, dwC1Len).Append(pbC3, dwC3Len);
  CVRV rv = _Exchange(head);
  if (rv != CVR_OK) return rv;
  CApdu last(0x80, 0xE8, 0x00, 0x02);
  last.Append(pbC2, dwC2Len);
  CWipedBytes<kSM2MaxShortCipher> answer;
  DWORD len = answer.size();
  rv = _Exchange(last, answer.get(), &len);
  if (rv != CVR_OK) return rv;
  return cvdevice::CopyToCaller(answer.get(), len, pbOut, pdwOutLen);
}
