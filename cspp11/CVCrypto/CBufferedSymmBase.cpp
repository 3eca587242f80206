/*
 * Turns a block cipher supplied by the derived class into init, update and final operations on
 * data of arbitrary length. An operation starts with EncryptInit or DecryptInit, then takes either
 * one single-shot call or a run of updates closed by a final. Between updates m_abWork holds an
 * incomplete input block or, when decrypting with padding, the last deciphered block, which is
 * kept back until it is known whether it carries the padding. Size queries and too-small buffers
 * leave the operation intact for a retry; other errors reset it, and so does completion.
 */
#include "CVCrypto/CBufferedSymmBase.h"

#include <cstring>
#include <new>

#include "CVCrypto/HashBytes.h"

namespace {

// The input of an operation that writes its output ahead of where it reads (held bytes or a
// kept-back block go first), when the two buffers overlap: a private copy, wiped at the end.
class CSafeInput {
 public:
  // ulShift is how many bytes the output runs ahead of the input. With 5 held bytes and 16-byte
  // blocks, working in place, the first output block would overwrite input bytes 11 to 15 before
  // they were read.
  CSafeInput(const BYTE* pbIn, uint32_t ulInLen, const BYTE* pbOut, uint32_t ulOutLen, uint32_t ulShift)
      : m_pbIn(pbIn), m_pbCopy(nullptr), m_ulLen(ulInLen) {
    const bool bOverlap = pbIn && pbOut && ulInLen && ulOutLen && pbOut < pbIn + ulInLen && pbIn < pbOut + ulOutLen;
    // Buffers that start at the same address with no shift need no copy, since the output then
    // covers only input that has been consumed.
    if (!bOverlap || (pbOut == pbIn && ulShift == 0)) return;
    m_pbCopy = new (std::nothrow) BYTE[ulInLen];
    if (m_pbCopy) std::memcpy(m_pbCopy, pbIn, ulInLen);
    // When the allocation failed this makes Get() null, which the callers report as CVR_NO_MEMORY
    // if there was input.
    m_pbIn = m_pbCopy;
  }
  ~CSafeInput() {
    if (!m_pbCopy) return;
    cvhash::WipeBytes(m_pbCopy, m_ulLen);
    delete[] m_pbCopy;
  }
  CSafeInput(const CSafeInput&) = delete;
  CSafeInput& operator=(const CSafeInput&) = delete;
  const BYTE* Get() const { return m_pbIn; }

 private:
  const BYTE* m_pbIn;
  BYTE* m_pbCopy;
  uint32_t m_ulLen;
};

}  // namespace

CBufferedSymmBase::CBufferedSymmBase()
    : m_abWork(), m_ulHeld(0), m_ulState(CV_SYMM_IDLE), m_abChain(), m_bHeldPlain(0) {}

CBufferedSymmBase::~CBufferedSymmBase() { _Reset(); }

// Ends the operation and wipes buffered data and chaining value. The configured IV in m_abIV
// stays, so a new init can follow.
void CBufferedSymmBase::_Reset() {
  m_ulState = CV_SYMM_IDLE;
  m_ulHeld = 0;
  m_bHeldPlain = 0;
  cvhash::WipeBytes(m_abWork, sizeof m_abWork);
  cvhash::WipeBytes(m_abChain, sizeof m_abChain);
}

// Returns the PKCS#5 padding length, or 0 for invalid padding, which is unambiguous because valid
// padding has at least one byte. A block ending in eleven bytes 0x0B gives 11; one ending in 02 03
// gives 0.
uint32_t CBufferedSymmBase::PaddingLength(const BYTE* pbBlock, uint32_t ulBlockLen) {
  if (ulBlockLen == 0) return 0;
  const uint32_t p = pbBlock[ulBlockLen - 1];
  if (p == 0 || p > ulBlockLen) return 0;
  // Mismatches are accumulated without an early exit, so the loop's duration does not show which
  // padding byte was wrong.
  BYTE diff = 0;
  for (uint32_t i = ulBlockLen - p; i < ulBlockLen; ++i) diff |= static_cast<BYTE>(pbBlock[i] ^ p);
  return diff == 0 ? p : 0;
}

// Feeds the cipher at most CV_SYMM_PIECE bytes at a time. The cuts fall on block boundaries only
// if that constant is a multiple of the block length.
CVRV CBufferedSymmBase::_Pieces(bool bEncrypt, const BYTE* pbIn, uint32_t ulLen, BYTE* pbOut) {
  for (uint32_t done = 0; done < ulLen;) {
    const uint32_t piece = ulLen - done < CV_SYMM_PIECE ? ulLen - done : CV_SYMM_PIECE;
    const CVRV rv = _Cipher(bEncrypt, pbIn + done, piece, pbOut + done);
    if (rv != CVR_OK) return rv;
    done += piece;
  }
  return CVR_OK;
}

CVRV CBufferedSymmBase::__Init(bool bEncrypt) {
  if (!_HasKey()) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  _Reset();
  // Must follow _Reset, which wipes m_abChain. Working on a copy lets each operation start from
  // the same configured IV.
  if (m_ulIVLen != CV_SYMM_NONE) std::memcpy(m_abChain, m_abIV, m_ulIVLen);
  const CVRV rv = _Start(bEncrypt);
  if (rv != CVR_OK) {
    _Reset();
    return rv;
  }
  m_ulState = bEncrypt ? CV_SYMM_ENC_INIT : CV_SYMM_DEC_INIT;
  return CVR_OK;
}

CVRV CBufferedSymmBase::EncryptInit() { return __Init(true); }

CVRV CBufferedSymmBase::DecryptInit() { return __Init(false); }

// Processes the held bytes followed by the input and leaves the remainder in m_abWork. With
// 16-byte blocks, 5 held and 43 new bytes make 48: normally all 48 are written, but with bKeepLast
// 32 are written and the last block stays deciphered in m_abWork. The caller has checked the
// output size and that the sum fits 32 bits, and sets bKeepLast only when the sum is a nonzero
// multiple of the block length.
CVRV CBufferedSymmBase::__Run(bool bEncrypt, const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, bool bKeepLast) {
  const uint32_t B = m_ulBlockLen;
  const uint32_t total = m_ulHeld + ulInLen;
  if (total < B) {
    if (ulInLen) std::memcpy(m_abWork + m_ulHeld, pbIn, ulInLen);
    m_ulHeld = total;
    return CVR_OK;
  }
  const uint32_t whole = total - total % B;
  const uint32_t toOut = bKeepLast ? whole - B : whole;
  uint32_t written = 0;
  bool bKept = false;
  CVRV rv = CVR_OK;
  if (m_ulHeld > 0) {
    // The held bytes, completed from the input to at most one piece, go first.
    const uint32_t first = whole < CV_SYMM_PIECE ? whole : CV_SYMM_PIECE;
    // Cannot wrap: fewer bytes than a block are held at this point, and first is at least one
    // block.
    const uint32_t take = first - m_ulHeld;
    std::memcpy(m_abWork + m_ulHeld, pbIn, take);
    pbIn += take;
    ulInLen -= take;
    m_ulHeld = 0;
    const uint32_t firstOut = first < toOut ? first : toOut;
    if (firstOut) rv = _Cipher(bEncrypt, m_abWork, firstOut, pbOut);
    if (rv != CVR_OK) return rv;
    written = firstOut;
    // Happens only when this piece reaches the end of the whole blocks; the excess is then exactly
    // one block.
    if (first > firstOut) {
      // The kept-back block is the end of this piece.
      rv = _Cipher(bEncrypt, m_abWork + firstOut, B, m_abWork + firstOut);
      if (rv != CVR_OK) return rv;
      // The kept block belongs at the start of m_abWork, where DecryptUpdate and DecryptFinal pick
      // it up.
      std::memmove(m_abWork, m_abWork + firstOut, B);
      bKept = true;
    }
  }
  const uint32_t direct = toOut - written;
  rv = _Pieces(bEncrypt, pbIn, direct, pbOut + written);
  if (rv != CVR_OK) return rv;
  pbIn += direct;
  ulInLen -= direct;
  // The last block was not part of the held piece, so it is deciphered straight from the input,
  // after the blocks before it to keep the chaining order.
  if (bKeepLast && !bKept) {
    rv = _Cipher(bEncrypt, pbIn, B, m_abWork);
    if (rv != CVR_OK) return rv;
    pbIn += B;
    ulInLen -= B;
    bKept = true;
  }
  if (bKept) {
    m_ulHeld = B;
    // Marks the held block as plaintext, so that the next call writes it out instead of
    // deciphering it again.
    m_bHeldPlain = 1;
    return CVR_OK;
  }
  // What is left is the tail, shorter than a block.
  if (ulInLen) std::memcpy(m_abWork, pbIn, ulInLen);
  m_ulHeld = ulInLen;
  return CVR_OK;
}

// Writes the whole blocks available so far and holds the rest. *pulOutLen is the buffer's capacity
// on entry and the bytes written on return. With 5 held bytes, 30 new ones and 16-byte blocks, 32
// bytes are written and 3 held.
CVRV CBufferedSymmBase::EncryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (m_ulState != CV_SYMM_ENC_INIT && m_ulState != CV_SYMM_ENCRYPTING) {
    _Reset();
    return CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (!pulOutLen || (!pbIn && ulInLen)) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  const uint32_t B = m_ulBlockLen;
  const uint64_t total = static_cast<uint64_t>(m_ulHeld) + ulInLen;
  if (total > 0xFFFFFFFFu) {
    // Held bytes and input that the 32-bit lengths cannot count.
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  const uint32_t produced = static_cast<uint32_t>(total - total % B);
  if (!pbOut) {
    *pulOutLen = produced;
    return CVR_OK;
  }
  // Returned before any data is consumed, so the caller can repeat the call with the same input
  // and a larger buffer.
  if (*pulOutLen < produced) {
    *pulOutLen = produced;
    return CVR_BUFFER_TOO_SMALL;
  }
  CSafeInput input(pbIn, ulInLen, pbOut, produced, m_ulHeld);
  if (!input.Get() && ulInLen) {
    _Reset();
    return CVR_NO_MEMORY;
  }
  m_ulState = CV_SYMM_ENCRYPTING;
  const CVRV rv = __Run(true, input.Get(), ulInLen, pbOut, false);
  if (rv != CVR_OK) {
    _Reset();
    return rv;
  }
  *pulOutLen = produced;
  return CVR_OK;
}

// Closes a run of updates. With PKCS#5 it writes one last block made of the held bytes and their
// padding; otherwise it writes nothing and requires that nothing is held.
CVRV CBufferedSymmBase::EncryptFinal(BYTE* pbOut, uint32_t* pulOutLen) {
  if (m_ulState != CV_SYMM_ENC_INIT && m_ulState != CV_SYMM_ENCRYPTING) {
    _Reset();
    return CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (!pulOutLen) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  const uint32_t B = m_ulBlockLen;
  // Without PKCS#5 bytes the held bytes cannot make a block.
  if (m_ulPadding != CV_PADDING_PKCS5 && m_ulHeld != 0) {
    _Reset();
    return CVR_DATA_INVALID;
  }
  if (!pbOut) {
    *pulOutLen = m_ulPadding != CV_PADDING_NONE ? B : m_ulHeld;
    return CVR_OK;
  }
  const uint32_t bytes = m_ulPadding == CV_PADDING_PKCS5 ? B : 0;
  if (*pulOutLen < bytes) {
    *pulOutLen = bytes;
    return CVR_BUFFER_TOO_SMALL;
  }
  CVRV rv = CVR_OK;
  if (bytes) {
    // Between 1 and B: 5 held bytes of a 16-byte block get eleven bytes 0x0B, and no held bytes
    // give a full block of 0x10.
    const BYTE pad = static_cast<BYTE>(B - m_ulHeld);
    std::memset(m_abWork + m_ulHeld, pad, pad);
    rv = _Cipher(true, m_abWork, B, pbOut);
  }
  _Reset();
  if (rv != CVR_OK) return rv;
  *pulOutLen = bytes;
  return CVR_OK;
}

// Single-shot encryption, allowed only directly after EncryptInit, because an earlier update would
// have left held bytes and chaining that this path ignores.
CVRV CBufferedSymmBase::Encrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (!_HasKey() || m_ulState != CV_SYMM_ENC_INIT) {
    _Reset();
    return CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (!pulOutLen || (!pbIn && ulInLen)) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  const uint32_t B = m_ulBlockLen;
  const uint32_t r = ulInLen % B;
  if (r != 0 && m_ulPadding != CV_PADDING_PKCS5) {
    _Reset();
    return CVR_BLOCK_NOT_ALIGNED;
  }
  // Empty input is refused here, whereas EncryptInit followed by EncryptFinal does produce a block
  // of pure padding.
  if (ulInLen == 0 && m_ulPadding == CV_PADDING_PKCS5) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  const uint32_t whole = ulInLen - r;
  // Adding the padding block would otherwise wrap the 32-bit output length.
  if (m_ulPadding == CV_PADDING_PKCS5 && whole > 0xFFFFFFFFu - B) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  // PKCS#5 lengthens the data even when it is aligned: 20 bytes become 32, and 32 become 48 with
  // 16-byte blocks.
  const uint32_t bytes = m_ulPadding == CV_PADDING_PKCS5 ? whole + B : ulInLen;
  if (!pbOut) {
    *pulOutLen = m_ulPadding != CV_PADDING_NONE ? whole + B : ulInLen;
    return CVR_OK;
  }
  if (*pulOutLen < bytes) {
    *pulOutLen = bytes;
    return CVR_BUFFER_TOO_SMALL;
  }
  CSafeInput input(pbIn, ulInLen, pbOut, bytes, 0);
  if (!input.Get() && ulInLen) {
    _Reset();
    return CVR_NO_MEMORY;
  }
  // The tail is taken before the whole blocks overwrite an in-place buffer.
  if (m_ulPadding == CV_PADDING_PKCS5) {
    std::memcpy(m_abWork, input.Get() + whole, r);
    std::memset(m_abWork + r, static_cast<int>(B - r), B - r);
  }
  CVRV rv = _Pieces(true, input.Get(), whole, pbOut);
  // The padded block comes last because its chaining depends on the whole blocks before it.
  if (rv == CVR_OK && m_ulPadding == CV_PADDING_PKCS5) rv = _Cipher(true, m_abWork, B, pbOut + whole);
  _Reset();
  if (rv != CVR_OK) return rv;
  *pulOutLen = bytes;
  return CVR_OK;
}

// Writes the block kept back earlier, then the newly deciphered whole blocks, possibly without the
// last one. With 16-byte blocks, one kept block and 32 new bytes with bKeepBack set, 32 bytes are
// written and the newest block is kept.
CVRV CBufferedSymmBase::DecryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                      uint32_t bKeepBack) {
  if (!_HasKey() || (m_ulState != CV_SYMM_DEC_INIT && m_ulState != CV_SYMM_DECRYPTING)) {
    _Reset();
    return CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (!pulOutLen) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  if (!pbIn) {
    *pulOutLen = 0;
    return CVR_OK;
  }
  const uint32_t B = m_ulBlockLen;
  const uint32_t prefix = m_bHeldPlain ? B : 0;
  // A kept-back block is finished plaintext and so does not count as ciphertext waiting to be
  // deciphered.
  const uint64_t total = static_cast<uint64_t>(m_bHeldPlain ? 0 : m_ulHeld) + ulInLen;
  const uint64_t whole = total - total % B;
  // Only data ending on a block boundary can end with the padding block. If a partial block
  // remains, more ciphertext has to follow and the whole blocks can go out at once.
  const bool bKeepNew = bKeepBack && total % B == 0 && whole > 0 && m_ulPadding != CV_PADDING_NONE;
  const uint64_t bytes64 = prefix + whole - (bKeepNew ? B : 0);
  // Both the held bytes with the input and what is written must fit the 32-bit lengths.
  if (total > 0xFFFFFFFFu || bytes64 > 0xFFFFFFFFu) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  const uint32_t bytes = static_cast<uint32_t>(bytes64);
  if (!pbOut) {
    *pulOutLen = bytes;
    return CVR_OK;
  }
  if (*pulOutLen < bytes) {
    *pulOutLen = bytes;
    return CVR_BUFFER_TOO_SMALL;
  }
  CSafeInput input(pbIn, ulInLen, pbOut, bytes, prefix + (m_bHeldPlain ? 0 : m_ulHeld));
  if (!input.Get() && ulInLen) {
    _Reset();
    return CVR_NO_MEMORY;
  }
  m_ulState = CV_SYMM_DECRYPTING;
  if (m_bHeldPlain) {
    // The block kept back by the previous call goes out first.
    std::memcpy(pbOut, m_abWork, B);
    // Cleared before __Run, which would otherwise take the plaintext block for held ciphertext.
    m_ulHeld = 0;
    m_bHeldPlain = 0;
  }
  const CVRV rv = __Run(false, input.Get(), ulInLen, pbOut + prefix, bKeepNew);
  if (rv != CVR_OK) {
    // Removes plaintext already written, so that a failed call leaves no partial result behind.
    if (bytes) cvhash::WipeBytes(pbOut, bytes);
    _Reset();
    return rv;
  }
  *pulOutLen = bytes;
  return CVR_OK;
}

// Closes decryption in one of two ways. With bKeepBack the result comes from the block that
// DecryptUpdate kept, less its padding. Without it, pbOut holds the last ciphertext on entry,
// *pulOutLen its length, and both are replaced by the plaintext and its length.
CVRV CBufferedSymmBase::DecryptFinal(BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack) {
  if (m_ulState != CV_SYMM_DEC_INIT && m_ulState != CV_SYMM_DECRYPTING) {
    _Reset();
    return CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (!pulOutLen) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  const uint32_t B = m_ulBlockLen;
  if (bKeepBack) {
    uint32_t bytes = 0;
    if (m_bHeldPlain) {
      bytes = B;
      if (m_ulPadding == CV_PADDING_PKCS5) {
        const uint32_t p = PaddingLength(m_abWork, B);
        if (p == 0) {
          _Reset();
          return CVR_DATA_INVALID;
        }
        // Eleven padding bytes in a 16-byte block leave 5 data bytes; a full block of padding
        // leaves none.
        bytes = B - p;
      }
    } else if (m_ulHeld != 0 || m_ulPadding != CV_PADDING_NONE) {
      // Ciphertext that is not a block multiple, or no padded block at all.
      _Reset();
      return CVR_DATA_INVALID;
    }
    if (!pbOut) {
      *pulOutLen = bytes;
      return CVR_OK;
    }
    if (*pulOutLen < bytes) {
      *pulOutLen = bytes;
      return CVR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbOut, m_abWork, bytes);
    _Reset();
    *pulOutLen = bytes;
    return CVR_OK;
  }
  // The caller's bytes in the output are the last data; they are deciphered in place.
  if (!pbOut) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  // Also refuses a kept-back plaintext block, which counts as held, so the updates before this
  // mode must not have kept one.
  if (m_ulHeld != 0 || *pulOutLen % B != 0) {
    _Reset();
    return CVR_DATA_INVALID;
  }
  return __DecipherLast(pbOut, *pulOutLen, pbOut, pulOutLen);
}

// Deciphers the final data in one go, strips the padding and ends the operation. *pulOutLen is set
// only on success. The input may be the output buffer itself.
CVRV CBufferedSymmBase::__DecipherLast(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  const uint32_t B = m_ulBlockLen;
  uint32_t n = ulInLen;
  CVRV rv = _Pieces(false, pbIn, n, pbOut);
  if (rv == CVR_OK && m_ulPadding == CV_PADDING_PKCS5) {
    // Empty data has no padding block and is treated like bad padding; the test also keeps n - B
    // from wrapping.
    const uint32_t p = n ? PaddingLength(pbOut + n - B, B) : 0;
    if (p == 0) {
      cvhash::WipeBytes(pbOut, n);
      rv = CVR_DATA_INVALID;
    }
    n -= p;
  }
  _Reset();
  if (rv != CVR_OK) return rv;
  *pulOutLen = n;
  return CVR_OK;
}

// Single-shot decryption, allowed only directly after DecryptInit.
CVRV CBufferedSymmBase::Decrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (!_HasKey() || m_ulState != CV_SYMM_DEC_INIT) {
    _Reset();
    return CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  if (!pulOutLen || (!pbIn && ulInLen)) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  const uint32_t B = m_ulBlockLen;
  if (ulInLen % B != 0) {
    _Reset();
    return CVR_BLOCK_NOT_ALIGNED;
  }
  if (ulInLen == 0 && m_ulPadding != CV_PADDING_NONE) {
    _Reset();
    return CVR_INVALID_PARAMETER;
  }
  if (!pbOut) {
    *pulOutLen = ulInLen;
    return CVR_OK;
  }
  // The buffer must hold the full ciphertext length even though PKCS#5 plaintext is shorter,
  // because the padding is deciphered into it before being cut off.
  if (*pulOutLen < ulInLen) {
    *pulOutLen = ulInLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  CSafeInput input(pbIn, ulInLen, pbOut, ulInLen, 0);
  if (!input.Get() && ulInLen) {
    _Reset();
    return CVR_NO_MEMORY;
  }
  return __DecipherLast(input.Get(), ulInLen, pbOut, pulOutLen);
}
