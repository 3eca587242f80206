#pragma once
// The block-buffering machine that the software and the token engines share: init, update, final
// and one-call operations with PKCS#5 padding, the bytes that do not fill a block held in a work
// buffer of 128 bytes, and the keep-back of the last decrypted block for the multi-part PKCS#11
// path. The engines supply the cipher itself: _Start at each init and _Cipher for each piece of at
// most 128 bytes (whole blocks). Whole blocks of the input go to _Cipher straight from the
// caller's buffer; only the bytes that complete a held block pass through the work buffer.
//
// Every capacity is checked before anything is written or consumed, and a too-small output leaves
// the operation as it was. A padding byte is validated before any length is derived from it.
#include "CVCrypto/CSymmBase.h"

// Engine states.
constexpr uint32_t CV_SYMM_IDLE = 0;
constexpr uint32_t CV_SYMM_ENC_INIT = 1;
constexpr uint32_t CV_SYMM_ENCRYPTING = 2;
constexpr uint32_t CV_SYMM_DEC_INIT = 3;
constexpr uint32_t CV_SYMM_DECRYPTING = 4;

class CBufferedSymmBase : public CSymmBase {
 public:
  CBufferedSymmBase();
  ~CBufferedSymmBase() override;

  uint32_t GetReservedDataSize() override { return m_ulHeld; }
  CVRV EncryptInit() override;
  CVRV EncryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) override;
  CVRV EncryptFinal(BYTE* pbOut, uint32_t* pulOutLen) override;
  CVRV Encrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) override;
  CVRV DecryptInit() override;
  CVRV DecryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack) override;
  CVRV DecryptFinal(BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack) override;
  CVRV Decrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) override;

  uint32_t GetState() const { return m_ulState; }

  // 1 to block: the PKCS#5 padding length of the last block, 0 when the block is not padded so.
  static uint32_t PaddingLength(const BYTE* pbBlock, uint32_t ulBlockLen);

 protected:
  // True when the engine holds a key it can run.
  virtual bool _HasKey() = 0;
  // Prepares the cipher for an operation; the chaining vector already holds the IV.
  virtual CVRV _Start(bool bEncrypt) = 0;
  // Enciphers or deciphers whole blocks, at most CV_SYMM_PIECE bytes; input and output may be the
  // same buffer. In CBC mode the chaining vector ends as the last ciphertext block.
  virtual CVRV _Cipher(bool bEncrypt, const BYTE* pbIn, uint32_t ulLen, BYTE* pbOut) = 0;

  // Ends the operation: state 0, nothing held, the work buffer and the chain wiped.
  void _Reset();
  // Runs whole blocks in pieces of at most CV_SYMM_PIECE bytes.
  CVRV _Pieces(bool bEncrypt, const BYTE* pbIn, uint32_t ulLen, BYTE* pbOut);

  BYTE m_abWork[CV_SYMM_PIECE];
  uint32_t m_ulHeld;
  uint32_t m_ulState;
  BYTE m_abChain[CV_SYMM_IV_MAX];
  uint32_t m_bHeldPlain;  // the work buffer holds one deciphered block kept back

 private:
  CVRV __Init(bool bEncrypt);
  // Runs held bytes and input through the cipher: whole blocks to the output, or the last one kept
  // back in the work buffer; the tail is held.
  CVRV __Run(bool bEncrypt, const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, bool bKeepLast);
  // Deciphers the last whole blocks of a decryption into the output, removes PKCS#5 padding (a bad
  // one wipes the output and gives CVR_DATA_INVALID) and ends the operation.
  CVRV __DecipherLast(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen);
};
