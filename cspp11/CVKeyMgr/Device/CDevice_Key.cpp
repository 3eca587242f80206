// On-card keys: RSA and SM2 key-pair generation into a container's key files, reading a public key
// back, the RSA private-key operation, session keys loaded into the card, the card's symmetric
// ciphers and digests, and the card value. Every answer is bounded by the buffer it lands in.
#include <cstring>
#include <new>

#include "CVCommon/CVLog.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/RSARef.h"
#include "CVCrypto/SymmCipher.h"
#include "CVKeyMgr/Device/CApdu.h"
#include "CVKeyMgr/Device/CDevice.h"
#include "CVKeyMgr/Device/DeviceCrypto.h"
#include "CVKeyMgr/Device/DeviceHelpers.h"

namespace {

// A status of 6A 86 is taken as "the card will not give out d" in GenRSAKeyPairExport, and there
// just for part 1. For another part the same status is an ordinary failure.
constexpr CVRV kSwNoPrivateExponent = CVR_CARD_STATUS(0x6A, 0x86);
constexpr DWORD kRSABlock = 128;
constexpr DWORD kDigestBlock = 128;
constexpr DWORD kSymPiece = 128;
constexpr DWORD kSymPieceAnswer = 1024;
constexpr DWORD kOneShotAnswer = 512;
// This is the capacity __ReadPublicBlob assumes for its output, whatever length the caller passes
// in. A buffer handed to it must therefore take an exported 2048-bit public key, even when the key
// file holds a shorter one.
constexpr DWORD kMaxExportBlob = ExportPubBLOBSize(2048);

// Maps an algorithm to the key-type byte of the generate command. *pbCode is left unset for an
// unsupported algorithm, so callers must test the result before using it.
bool KeyPairCode(DWORD dwAlgID, BYTE* pbCode) {
  switch (dwAlgID) {
    case CV_ALGID_RSA1024:
      *pbCode = 0x00;
      return true;
    case CV_ALGID_RSA2048:
      *pbCode = 0x01;
      return true;
    case CV_ALGID_SM2:
      *pbCode = 0x80;
      return true;
    default:
      return false;
  }
}

// Yields the P1 byte that init, update and final must share for one digest. DigestInit,
// DigestUpdate, DigestFinal and Digest look it up separately, so this table is also the list of
// algorithms they accept.
bool DigestCode(DWORD dwAlgID, BYTE* pbP1) {
  switch (dwAlgID) {
    case CV_ALGID_SM3:
      *pbP1 = 0x40;
      return true;
    case CV_ALGID_SHA1:
      *pbP1 = 0x00;
      return true;
    case CV_ALGID_SHA256:
      *pbP1 = 0x10;
      return true;
    default:
      return false;
  }
}

// Card TLVs (one-byte lengths, 0 for 256) of exactly dwLen bytes to the two-byte-length form.
CVRV CardTLVToExport(const BYTE* pbIn, DWORD dwLen, BYTE* pbOut, DWORD dwCapacity, DWORD* pdwOutLen) {
  // Each entry grows by one byte on the way out, as its length field widens from one byte to two.
  // An entry T 80 with 128 value bytes becomes T 00 80 and the value, and T 00 with 256 bytes
  // becomes T 01 00 and the value. Empty input gives CVR_OK and a length of 0.
  DWORD in = 0;
  DWORD out = 0;
  while (in < dwLen) {
    // A tag and its length byte must both be there before pbIn[in + 1] is read.
    if (dwLen - in < 2) return CVR_DATA_INVALID;
    const DWORD valueLen = pbIn[in + 1] == 0 ? 256 : pbIn[in + 1];
    // The limits are written as subtractions because in + 2 <= dwLen and out <= dwCapacity already
    // hold here, so neither side can wrap. A value running past the input or the output is refused
    // before anything is copied.
    if (valueLen > dwLen - in - 2 || 3 + valueLen > dwCapacity - out) return CVR_DATA_INVALID;
    pbOut[out] = pbIn[in];
    pbOut[out + 1] = static_cast<BYTE>(valueLen >> 8);
    pbOut[out + 2] = static_cast<BYTE>(valueLen & 0xFF);
    std::memcpy(pbOut + out + 3, pbIn + in + 2, valueLen);
    in += 2 + valueLen;
    out += 3 + valueLen;
  }
  *pdwOutLen = out;
  return CVR_OK;
}

}  // namespace

// ---- Key pairs ------------------------------------------------------------------------------------

CVRV CDevice::__ReadPublicBlob(WORD wFID, BYTE* pbBlob, DWORD* pdwBlobLen) {
  // The read below works on the currently selected file, so the selection has to come first.
  CVRV rv = _SelectFile(wFID);
  if (rv != CVR_OK) return rv;
  BYTE* pbFile = nullptr;
  DWORD fileLen = 0;
  // On success the buffer belongs to this method. The later branches set rv instead of returning,
  // so that all of them reach the FreeBuffer at the end.
  rv = _ReadWholeFile(&pbFile, &fileLen);
  if (rv != CVR_OK) return rv;
  DWORD size = 0;
  // The second file byte is the length of the first TLV and tells the key type. 0x80 means a
  // 128-byte value (1024 bits) and 0x00 means 256 bytes (2048 bits). 0x20 means 32 bytes, and 68
  // is two entries of 2 + 32 bytes. A shorter file or another length byte leaves size at 0.
  if (fileLen >= 2) {
    switch (pbFile[1]) {
      case 0x00:
        size = StdPubBLOBSize(2048);
        break;
      case 0x20:
        size = 68;
        break;
      case 0x80:
        size = StdPubBLOBSize(1024);
        break;
      default:
        break;
    }
  }
  // Size 0 means no recognisable key is in the file, which is reported apart from a recognised key
  // whose file is too short to hold it.
  if (size == 0) {
    rv = CVR_KEY_INCOMPLETE;
  } else if (size > fileLen) {
    rv = CVR_DATA_INVALID;
  } else {
    // Just the first size bytes are converted, so whatever follows the key in a longer file is not
    // parsed as TLVs. *pdwBlobLen is set on success alone.
    rv = CardTLVToExport(pbFile, size, pbBlob, kMaxExportBlob, pdwBlobLen);
  }
  FreeBuffer(pbFile);
  return rv;
}

// The card generates the pair into the two files, and the public half is then read back from its
// file. On success the caller owns *ppbBlob and releases it with FreeBuffer; on failure both
// outputs stay as they were. A failure after the first exchange does not undo the generation on
// the card.
CVRV CDevice::GenKeyPair(DWORD dwAlgID, WORD wPubFID, WORD wPriFID, BYTE** ppbBlob, DWORD* pdwBlobLen) {
  if (ppbBlob == nullptr || pdwBlobLen == nullptr) return CVR_INVALID_PARAMETER;
  BYTE code = 0;
  if (!KeyPairCode(dwAlgID, &code)) return CVR_INVALID_PARAMETER;
  CApdu apdu(0x80, 0xCE, 0x01, 0x00);
  // The private file ID goes before the public one, the reverse of this method's parameter order.
  apdu.AppendByte(code).AppendWord(wPriFID).AppendWord(wPubFID);
  CVRV rv = _Exchange(apdu);
  if (rv != CVR_OK) return rv;
  BYTE* pbBlob = new (std::nothrow) BYTE[kMaxExportBlob];
  if (pbBlob == nullptr) return CVR_NO_MEMORY;
  DWORD len = 0;
  rv = __ReadPublicBlob(wPubFID, pbBlob, &len);
  if (rv != CVR_OK) {
    FreeBuffer(pbBlob);
    return rv;
  }
  *ppbBlob = pbBlob;
  *pdwBlobLen = len;
  return CVR_OK;
}

// *pdwBlobLen is output only and is not read as a capacity, so pbBlob must take kMaxExportBlob
// bytes.
CVRV CDevice::ReadPublicKey(WORD wFID, BYTE* pbBlob, DWORD* pdwBlobLen) {
  if (pbBlob == nullptr || pdwBlobLen == nullptr) return CVR_INVALID_PARAMETER;
  return __ReadPublicBlob(wFID, pbBlob, pdwBlobLen);
}

// Fetches the pair from the card in eight parts, one command each, and joins them in part order.
// Parts have the card's form of tag, one length byte and value. If the card withholds d, it is
// computed here from p, q and e.
CVRV CDevice::GenRSAKeyPairExport(DWORD dwBits, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pdwOutLen == nullptr) return CVR_INVALID_PARAMETER;
  if (dwBits != 1024 && dwBits != 2048) return CVR_INVALID_PARAMETER;
  // The totals are two parts of k bytes, five of k/2 and one of 4, plus 2 bytes of tag and length
  // for each. For 1024 bits that is 2 * 130 + 5 * 66 + 6 = 596, and for 2048 bits 2 * 258 + 5 *
  // 130 + 6 = 1172. A size query is answered without touching the card.
  const DWORD total = dwBits == 1024 ? 596 : 1172;
  if (pbOut == nullptr) {
    *pdwOutLen = total;
    return CVR_OK;
  }
  const DWORD k = dwBits / 8;
  CWipedBytes<1172> result;
  DWORD len = 0;
  DWORD offsets[8] = {};
  bool bDerive = false;
  for (BYTE part = 0; part < 8; ++part) {
    // The start of each part is remembered because the derivation below has to find d, p, q and e
    // again in the joined bytes.
    offsets[part] = len;
    CApdu apdu(0x80, 0xCE, 0x00, part);
    apdu.AppendByte(dwBits == 1024 ? 0x00 : 0x01);
    // got goes in as the room left in result and comes back as the length of this part.
    DWORD got = result.size() - len;
    const CVRV rv = _Exchange(apdu, result.get() + len, &got);
    if (rv == kSwNoPrivateExponent && part == 1) {
      // The card keeps d: its place holds a zero 'd' of the modulus length, computed below.
      if (2 + k > result.size() - len) return CVR_DATA_INVALID;
      result[len] = 'd';
      // The length byte follows the card's form: 128 is written as 0x80 and 256 as 0x00.
      result[len + 1] = static_cast<BYTE>(k & 0xFF);
      std::memset(result.get() + len + 2, 0, k);
      len += 2 + k;
      bDerive = true;
      continue;
    }
    // CVR_BUFFER_TOO_SMALL is kept for the caller's own buffer. Here it would mean that the card
    // sent more than 1172 bytes, which a larger caller buffer cannot cure.
    if (rv != CVR_OK) return rv == CVR_BUFFER_TOO_SMALL ? CVR_DATA_INVALID : rv;
    len += got;
  }
  // The length actually collected is compared, not the nominal total. The collected parts are
  // dropped on this return, so a repeated call runs the eight commands again.
  if (len > *pdwOutLen) {
    *pdwOutLen = len;
    return CVR_BUFFER_TOO_SMALL;
  }
  if (bDerive) {
    // Parts 2, 3 and 7 hold p, q (k/2 bytes) and e (4 bytes).
    const BYTE* p = result.get() + offsets[2];
    const BYTE* q = result.get() + offsets[3];
    const BYTE* e = result.get() + offsets[7];
    // RSADeriveD gets bare pointers and reads fixed lengths, so the part sizes and tags are
    // checked first. For 1024 bits p and q must each take 2 + 64 = 66 bytes, and e must take 6.
    // The lengths are tested before the tags are looked at.
    const bool bShape = offsets[3] - offsets[2] == 2 + k / 2 && offsets[4] - offsets[3] == 2 + k / 2 &&
                        len - offsets[7] == 6 && p[0] == 'p' && q[0] == 'q' && e[0] == 'e';
    if (bShape) {
      // The offsets of 2 skip tag and length. d is written over the zero bytes reserved in part 1,
      // so no later part has to move.
      const CVRV rv = RSADeriveD(result.get() + offsets[1] + 2, p + 2, q + 2, e + 2, dwBits);
      if (rv != CVR_OK) return rv;
    }
  }
  std::memcpy(pbOut, result.get(), len);
  *pdwOutLen = len;
  return CVR_OK;
}

// ---- RSA private key ------------------------------------------------------------------------------

CVRV CDevice::__SelectPrivateKey(WORD wFID) {
  // Names the key file for the CA commands that follow, none of which carries a file ID. Both
  // private-key operations therefore call this before they send data.
  CApdu apdu(0x80, 0xCA, 0x02, 0x00);
  apdu.AppendWord(wFID);
  const CVRV rv = _Exchange(apdu);
  return cvdevice::MapNotUsable(rv, CVR_KEY_NOT_USABLE);
}

// Sends the input in 128-byte blocks and takes the answer from a closing command. P2 is 00 for the
// first block, 01 for a further one and 02 for the close. A 256-byte input gives 00, 01 and then
// 02 with no data. rvLastNotUsable applies to the closing command alone; an error on an earlier
// block is returned as it came.
CVRV CDevice::__SendPrivateBlocks(const BYTE* pbIn, DWORD dwInLen, BYTE* pbAnswer, DWORD* pdwAnswerLen,
                                  CVRV rvLastNotUsable) {
  const DWORD full = dwInLen / kRSABlock;
  for (DWORD i = 0; i < full; ++i) {
    CApdu apdu(0x80, 0xCA, 0x00, i == 0 ? 0x00 : 0x01);
    apdu.Append(pbIn + i * kRSABlock, kRSABlock);
    const CVRV rv = _Exchange(apdu);
    if (rv != CVR_OK) return rv;
  }
  CApdu last(0x80, 0xCA, 0x00, 0x02, 0x00);
  // Both callers admit just 128 or 256 bytes, so the remainder is 0 and this command serves to
  // fetch the result.
  last.Append(pbIn + full * kRSABlock, dwInLen % kRSABlock);
  const CVRV rv = _Exchange(last, pbAnswer, pdwAnswerLen);
  return cvdevice::MapNotUsable(rv, rvLastNotUsable);
}

// A null pbIn is a mode of its own, not an error: no input is sent, dwInLen is ignored and a
// single CA command with P1 03 fetches the answer. The key file is selected in both modes.
CVRV CDevice::RSAPrivateOp(WORD wFID, const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pdwOutLen == nullptr) return CVR_INVALID_PARAMETER;
  // The input is one modulus-length block.
  if (pbIn != nullptr && dwInLen != 128 && dwInLen != 256) return CVR_INVALID_PARAMETER;
  CVRV rv = __SelectPrivateKey(wFID);
  if (rv != CVR_OK) return rv;
  CWipedBytes<CV_APDU_ANSWER_MAX> answer;
  DWORD len = answer.size();
  if (pbIn != nullptr) {
    rv = __SendPrivateBlocks(pbIn, dwInLen, answer.get(), &len, cvdevice::kSwNotUsable);
  } else {
    rv = _Exchange(CApdu(0x80, 0xCA, 0x03, 0x00, 0x00), answer.get(), &len);
  }
  if (rv != CVR_OK) return rv;
  return cvdevice::CopyToCaller(answer.get(), len, pbOut, pdwOutLen);
}

// dwRSA of 0 sends the call to the SM2 path. For RSA, *pdwOutLen is not read as a capacity, so
// pbOut must have room for dwInLen bytes.
CVRV CDevice::PrivateKeyDecrypt(WORD wFID, const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen,
                                DWORD dwRSA) {
  if (pbIn == nullptr || pbOut == nullptr || pdwOutLen == nullptr || dwInLen == 0) return CVR_INVALID_HANDLE;
  if (!dwRSA) return __SM2DecryptKeyFile(wFID, pbIn, dwInLen, pbOut, pdwOutLen);
  if (dwInLen != 128 && dwInLen != 256) return CVR_INVALID_PARAMETER;
  CVRV rv = __SelectPrivateKey(wFID);
  if (rv != CVR_OK) return rv;
  // The output holds the modulus length, which is the input's length.
  CWipedBytes<256> answer;
  // This caps the answer at 128 or 256 bytes, which keeps the later copy inside both answer and
  // the caller's buffer.
  DWORD len = dwInLen;
  rv = __SendPrivateBlocks(pbIn, dwInLen, answer.get(), &len, CVR_DATA_INVALID);
  if (rv != CVR_OK) return rv;
  std::memcpy(pbOut, answer.get(), len);
  *pdwOutLen = len;
  return CVR_OK;
}

// ---- Session keys ---------------------------------------------------------------------------------

CVRV CDevice::ImportSessionKey(WORD wWrapFID, DWORD dwAlgID, const BYTE* pbKey, DWORD dwKeyLen, WORD* pwKeyID) {
  // Loads a session key and returns the two-byte ID the card gives it, which the cipher methods
  // and DestroySessionKey take. With a wWrapFID the key bytes go out as they came, together with
  // that file ID. With 0 they are enciphered here under the line key.
  BYTE code = 0;
  if (pbKey == nullptr || dwKeyLen == 0 || pwKeyID == nullptr || !cvdevice::SessionKeyCode(dwAlgID, &code)) {
    return CVR_INVALID_PARAMETER;
  }
  if (dwKeyLen != StdAlgKeyLen(dwAlgID)) return CVR_KEY_LEN_INVALID;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  CVRV rv = CVR_OK;
  if (wWrapFID != 0) {
    CApdu apdu(0x80, 0xE8, 0x00, 0x00);
    apdu.AppendWord(wWrapFID).Append(pbKey, dwKeyLen).AppendByte(code);
    rv = _Exchange(apdu, answer, &len);
  } else {
    // [length][key], 80-padded to a multiple of 8, enciphered under the line key.
    const DWORD blockLen = cvdevcrypto::PaddedLenIfNeeded(dwKeyLen + 1);
    // A 16-byte key makes 1 + 16 = 17 bytes, padded to 24: the length, the key, 80 at index 17 and
    // zeros from 18 to 23. The zeros are not written here, so the block must start out zeroed. An
    // algorithm added to SessionKeyCode must keep its padded block within these 32 bytes.
    CWipedBytes<32> block;
    block[0] = static_cast<BYTE>(dwKeyLen);
    std::memcpy(block.get() + 1, pbKey, dwKeyLen);
    if (blockLen != dwKeyLen + 1) block[dwKeyLen + 1] = 0x80;
    CWipedBytes<CV_LINE_KEY_LEN> line;
    rv = cvdevcrypto::LineKey(CV_LINEKEY_SM, line.get());
    if (rv != CVR_OK) return rv;
    const stdAlgID alg = CV_ALGID_3DES;
    const uint32_t lineLen = CV_LINE_KEY_LEN;
    const uint32_t encLen = blockLen;
    // The block is enciphered in place, so the plain key does not remain in it.
    rv = SymmEncrypt(&alg, line.get(), &lineLen, block.get(), &encLen, block.get(), nullptr);
    if (rv != CVR_OK) return rv;
    CApdu apdu(0x80, 0xA0, 0x01, 0x00);
    apdu.AppendByte(code).Append(block.get(), blockLen);
    rv = _Exchange(apdu, answer, &len);
  }
  if (rv != CVR_OK) return rv;
  // The ID is the first two answer bytes, high byte first: 12 34 gives 0x1234. A shorter answer
  // carries no usable ID.
  if (len < 2) return CVR_DATA_INVALID;
  *pwKeyID = static_cast<WORD>((answer[0] << 8) | answer[1]);
  return CVR_OK;
}

CVRV CDevice::DestroySessionKey(WORD wKeyID) {
  // Takes an ID returned by ImportSessionKey. The ID must not be used for ciphering afterwards.
  CApdu apdu(0x80, 0xA0, 0x80, 0x00);
  apdu.AppendWord(wKeyID);
  return _Exchange(apdu);
}

// ---- Card ciphers ---------------------------------------------------------------------------------

CVRV CDevice::__CipherInit(WORD wKeyID, BYTE bDirection, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen) {
  // Mode 1 is CBC and needs an IV; mode 2 runs without one and ignores any that is passed. With an
  // 8-byte IV the data are ID (2), direction, mode, IV and a closing 00, 13 bytes in all. Key and
  // direction are stated here once, and the data commands that follow rely on the card remembering
  // them.
  if (dwMode != 1 && dwMode != 2) return CVR_INVALID_PARAMETER;
  const bool bCBC = dwMode == 1;
  if (bCBC && (pbIV == nullptr || dwIVLen == 0)) return CVR_INVALID_PARAMETER;
  CApdu apdu(0x80, 0xA2, 0x80, 0x00);
  apdu.AppendWord(wKeyID).AppendByte(bDirection).AppendByte(bCBC ? 0x01 : 0x00);
  if (bCBC) apdu.Append(pbIV, dwIVLen);
  apdu.AppendByte(0x00);
  return _Exchange(apdu);
}

CVRV CDevice::EncryptInit(WORD wKeyID, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen) {
  return __CipherInit(wKeyID, 0x00, dwMode, pbIV, dwIVLen);
}

CVRV CDevice::DecryptInit(WORD wKeyID, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen) {
  return __CipherInit(wKeyID, 0x01, dwMode, pbIV, dwIVLen);
}

// Sends one piece to the cipher set up by EncryptInit or DecryptInit. The input is not split, so
// it has to fit a single command. The answer passes through a wiped buffer before it is copied to
// the caller.
CVRV CDevice::SymUpdatePiece(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pdwOutLen == nullptr || (pbIn == nullptr && dwInLen != 0)) return CVR_INVALID_PARAMETER;
  CApdu apdu(0x80, 0xA2, 0x01, 0x00);
  apdu.Append(pbIn, dwInLen);
  CWipedBytes<kSymPieceAnswer> answer;
  DWORD len = answer.size();
  const CVRV rv = _Exchange(apdu, answer.get(), &len);
  if (rv != CVR_OK) return rv;
  return cvdevice::CopyToCaller(answer.get(), len, pbOut, pdwOutLen);
}

// Splits whole 8-byte blocks into pieces of at most 128 bytes and gathers the answers before the
// caller sees any of them. 304 bytes go as 128, 128 and 48. No padding is added, and a null pbOut
// asks for the size without using the card.
CVRV CDevice::EncryptUpdate(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pbIn == nullptr || dwInLen == 0 || dwInLen % 8 != 0 || pdwOutLen == nullptr) return CVR_INVALID_PARAMETER;
  if (pbOut == nullptr) {
    *pdwOutLen = dwInLen;
    return CVR_OK;
  }
  // The 16 extra bytes leave room for the answers to be somewhat longer than the input.
  const DWORD capacity = dwInLen + 16;
  BYTE* pbWork = new (std::nothrow) BYTE[capacity];
  if (pbWork == nullptr) return CVR_NO_MEMORY;
  DWORD collected = 0;
  CVRV rv = CVR_OK;
  for (DWORD done = 0; done < dwInLen && rv == CVR_OK;) {
    const DWORD piece = dwInLen - done < kSymPiece ? dwInLen - done : kSymPiece;
    DWORD got = capacity - collected;
    rv = SymUpdatePiece(pbIn + done, piece, pbWork + collected, &got);
    // Here the work buffer was too small for the card's answer. The code is changed so that the
    // caller does not take it as a request for a larger buffer of its own.
    if (rv == CVR_BUFFER_TOO_SMALL) rv = CVR_DATA_INVALID;
    if (rv == CVR_OK) collected += got;
    done += piece;
  }
  // The caller's room comes into play only after the pieces have gone through the card. Repeating
  // the call would feed the same data to the running cipher again, so the size is best asked for
  // beforehand.
  if (rv == CVR_OK) rv = cvdevice::CopyToCaller(pbWork, collected, pbOut, pdwOutLen);
  // The buffer may hold deciphered data, also after a failure halfway, so it is wiped on both
  // outcomes.
  explicit_bzero(pbWork, capacity);
  delete[] pbWork;
  return rv;
}

CVRV CDevice::DecryptUpdate(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) {
  // The direction was fixed by DecryptInit and the data command is the same for both, so the
  // encrypt path serves here too.
  return EncryptUpdate(pbIn, dwInLen, pbOut, pdwOutLen);
}

// Sends the last piece as one ordinary data command; there is no separate closing command and no
// padding. Unlike EncryptUpdate it does not split, so longer data must go through the update call
// first.
CVRV CDevice::EncryptFinal(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pbIn == nullptr || dwInLen == 0 || dwInLen % 8 != 0 || pdwOutLen == nullptr) return CVR_INVALID_PARAMETER;
  if (pbOut == nullptr) {
    *pdwOutLen = dwInLen;
    return CVR_OK;
  }
  return SymUpdatePiece(pbIn, dwInLen, pbOut, pdwOutLen);
}

CVRV CDevice::DecryptFinal(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) {
  return EncryptFinal(pbIn, dwInLen, pbOut, pdwOutLen);
}

// Works without an init call, because key ID, IV and data travel in one command. P1 carries the
// choice made by dwFlag, and P2 is 00 with an IV and 01 without.
CVRV CDevice::SymCryptOneShot(WORD wKeyID, DWORD dwFlag, const BYTE* pbIV, DWORD dwIVLen, const BYTE* pbData,
                              DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pdwOutLen == nullptr || pbData == nullptr) return CVR_INVALID_PARAMETER;
  if ((dwIVLen != 0 && dwIVLen != 16) || (dwIVLen != 0 && pbIV == nullptr)) return CVR_INVALID_PARAMETER;
  // With the largest input the command data are 2 + 16 + 192 = 210 bytes, which still fit one
  // command.
  if (dwLen < 16 || dwLen > 192 || dwLen % 16 != 0) return CVR_INVALID_PARAMETER;
  CApdu apdu(0x80, 0xBC, dwFlag ? 0x20 : 0x21, dwIVLen ? 0x00 : 0x01);
  apdu.AppendWord(wKeyID).Append(pbIV, dwIVLen).Append(pbData, dwLen);
  CWipedBytes<kOneShotAnswer> answer;
  DWORD len = answer.size();
  const CVRV rv = _Exchange(apdu, answer.get(), &len);
  if (rv != CVR_OK) return rv;
  return cvdevice::CopyToCaller(answer.get(), len, pbOut, pdwOutLen);
}

// ---- Card digests ---------------------------------------------------------------------------------

CVRV CDevice::DigestInit(DWORD dwAlgID) {
  // The algorithm is stored before it is checked, since update and final read it from this member.
  // After an unsupported value they fail as well, instead of carrying on with an earlier digest.
  m_ulHashAlg = dwAlgID;
  BYTE p1 = 0;
  if (!DigestCode(dwAlgID, &p1)) return CVR_INVALID_PARAMETER;
  return _Exchange(CApdu(0x80, 0xC0, p1, 0x00, 0x00));
}

CVRV CDevice::DigestUpdate(const BYTE* pbData, DWORD dwLen) {
  if (pbData == nullptr || dwLen == 0) return CVR_INVALID_PARAMETER;
  BYTE p1 = 0;
  if (!DigestCode(m_ulHashAlg, &p1)) return CVR_INVALID_PARAMETER;
  // The data go in blocks of at most 128 bytes.
  for (DWORD done = 0; done < dwLen;) {
    // 300 bytes go as 128, 128 and 44. A failed piece ends the call with the earlier ones already
    // taken in by the card, so the digest has to start again from DigestInit.
    const DWORD piece = dwLen - done < kDigestBlock ? dwLen - done : kDigestBlock;
    CApdu apdu(0x80, 0xC0, p1, 0x01);
    apdu.Append(pbData + done, piece);
    const CVRV rv = _Exchange(apdu);
    if (rv != CVR_OK) return rv;
    done += piece;
  }
  return CVR_OK;
}

// Closes the digest with up to 255 remaining bytes in one command. *pdwOutLen is not read as a
// capacity: it is set to the digest length at once, which answers a null pbOut without the card.
CVRV CDevice::DigestFinal(const BYTE* pbData, BYTE bLen, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pdwOutLen == nullptr || (pbData == nullptr && bLen != 0)) return CVR_INVALID_PARAMETER;
  BYTE p1 = 0;
  if (!DigestCode(m_ulHashAlg, &p1)) return CVR_INVALID_PARAMETER;
  const DWORD digestLen = StdAlgDigestLen(m_ulHashAlg);
  *pdwOutLen = digestLen;
  if (pbOut == nullptr) return CVR_OK;
  CApdu apdu(0x80, 0xC0, p1, 0x02, 0x00);
  apdu.Append(pbData, bLen);
  // The caller's output holds the digest length.
  DWORD len = digestLen;
  const CVRV rv = _Exchange(apdu, pbOut, &len);
  if (rv != CVR_OK) return rv;
  *pdwOutLen = len;
  return CVR_OK;
}

// Runs init, update and final over one buffer. The algorithm is checked here first so that a size
// query neither reaches the card nor changes m_ulHashAlg.
CVRV CDevice::Digest(DWORD dwAlgID, const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pdwOutLen == nullptr || (pbData == nullptr && dwLen != 0)) return CVR_INVALID_PARAMETER;
  BYTE p1 = 0;
  if (!DigestCode(dwAlgID, &p1)) return CVR_INVALID_PARAMETER;
  if (pbOut == nullptr) {
    *pdwOutLen = StdAlgDigestLen(dwAlgID);
    return CVR_OK;
  }
  CVRV rv = DigestInit(dwAlgID);
  const DWORD full = dwLen / kDigestBlock;
  // For 300 bytes two full blocks go through DigestUpdate and the last 44 go to DigestFinal from
  // offset 256. For 256 bytes the final call gets a length of 0. A failed init skips the loop
  // through rv.
  for (DWORD i = 0; i < full && rv == CVR_OK; ++i) rv = DigestUpdate(pbData + i * kDigestBlock, kDigestBlock);
  if (rv != CVR_OK) return rv;
  return DigestFinal(dwLen ? pbData + full * kDigestBlock : nullptr, static_cast<BYTE>(dwLen % kDigestBlock), pbOut,
                     pdwOutLen);
}

// ---- Card value -----------------------------------------------------------------------------------

CVRV CDevice::GetCardValue(DWORD* pdwValue) {
  if (pdwValue == nullptr) return CVR_INVALID_PARAMETER;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  const CVRV rv = _Exchange(CApdu(0x80, 0x26, 0x00, 0x00, 0x02), answer, &len);
  if (rv != CVR_OK) return rv;
  // The command asks for 2 bytes, yet an answer of 4 is accepted too. Other lengths are refused
  // before they are turned into a number.
  if (len != 2 && len != 4) return CVR_DATA_INVALID;
  *pdwValue = BytesToUInt(answer, len);
  return CVR_OK;
}
