#pragma once
// The cipher engine of the token's own block ciphers (0x109, 0x10A SM4, 0x10B; the triple-DES
// identifiers run here too): the key is imported into one of the card's three session-key slots,
// which every process shares through the token's record in the session-key cache, and each block
// is enciphered by the card. The engine keeps its key in memory only wrapped under a random key of
// its own, and imports it again when another engine has taken its slot. SM4 in OFB mode uses the
// card's one-command cipher and keeps unused key stream between calls.
//
// The card holds one cipher context, and its update command names no key. Every engine that
// initialises the context records itself in the record's context bytes; before each piece an
// engine checks that record under the cache lock and re-initialises the card with its current
// chaining value when the context is not its own, so that interleaved operations of several
// engines, threads or processes never encipher one's data under the other's key.
#include "CVCache/CacheData.h"
#include "CVCrypto/CBufferedSymmBase.h"
#include "CVKeyMgr/Device/DeviceDefs.h"

class CHardSymmBase : public CBufferedSymmBase {
 public:
  CHardSymmBase();
  ~CHardSymmBase() override;

  // Makes ISymmBase::CreateISymmBase give token engines for 0x109 to 0x10B.
  static void RegisterTokenEngine();

  CVRV DestroyKey() override;
  BOOL IsKeySet() override { return m_wTokenKeyIndex < CV_SYMM_NONE; }
  CVRV GetKey(BYTE* pbOut, uint32_t* pulLen) override;
  CVRV SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) override;
  CVRV SetKey(stdAlgID algID, const BYTE* pbKey) override;
  CVRV SetMode(uint32_t ulMode) override;

  CVRV EncryptInit() override;
  CVRV EncryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) override;
  CVRV EncryptFinal(BYTE* pbOut, uint32_t* pulOutLen) override;
  CVRV Encrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) override;
  CVRV DecryptInit() override;
  CVRV DecryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack) override;
  CVRV DecryptFinal(BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack) override;
  CVRV Decrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) override;

  // The card slot this engine occupies (0xFFFFFFFF none) and its image of the slot's entry.
  uint32_t GetSlotIndex() const { return m_ulSlotIndex; }
  const SessionKeySlot& GetSlotEntry() const { return m_entry; }
  BOOL IsBound() const { return m_bBound; }

 protected:
  bool _HasKey() override { return m_bBound && m_wTokenKeyIndex != CV_SYMM_NONE; }
  CVRV _Start(bool bEncrypt) override;
  CVRV _Cipher(bool bEncrypt, const BYTE* pbIn, uint32_t ulLen, BYTE* pbOut) override;

 private:
  // Chooses a slot under the cache lock and imports the key into it; a first import also keeps the
  // key wrapped.
  CVRV ImportSessionKey(const BYTE* pbKey, bool bReimport);
  // Sets the state byte of this engine's entry when the entry is still its own; state 0 with the
  // delete flag also deletes the card key.
  CVRV SetCurrentSessionKeyFlag(uint32_t ulState, bool bDeleteKey);
  // The stream path of SM4 in OFB mode.
  CVRV Stream(bool bEncrypt, bool bKeepStream, const BYTE* pbIV, uint32_t ulIVLen, const BYTE* pbIn, uint32_t ulInLen,
              BYTE* pbOut, uint32_t* pulOutLen);

  // The update, final and one-call steps of either direction.
  bool __InOperation(bool bEncrypt) const;
  CVRV __Update(bool bEncrypt, const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                uint32_t bKeepBack);
  CVRV __Final(bool bEncrypt, BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack);
  CVRV __OneCall(bool bEncrypt, const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen);

  bool __OwnsSlot();
  CVRV __ReadEntries(SessionKeySlot entries[CV_SESSIONKEY_SLOTS]);
  CVRV __CardInit(bool bEncrypt, const BYTE* pbIV);
  CVRV __WriteContext();
  bool __ContextIsOwn();
  CVRV __Reimport();
  CVRV __Running();       // entry state 2, failing when the slot was taken
  void __EndOperation();  // engine idle, entry state 3
  void __ForgetWrappedKey();
  uint32_t __OwnerTag() const;
  bool __IsStream() const { return m_algID == CV_ALGID_SM4 && m_ulMode == CV_MODE_OFB; }

  IDevice* m_pDevice;
  uint32_t m_bFirstCall;
  uint32_t m_bStream;
  uint32_t m_ulStreamOffset;
  uint32_t m_ulStreamCount;
  uint32_t m_dwProcessId;
  char m_szSerial[CV_SN_BUFFER];
  BYTE m_abWrappedKey[CV_SYMM_KEY_MAX];
  uint32_t m_ulWrappedLen;
  BYTE m_abWrappingKey[16];
  uint32_t m_bBound;
  ICache* m_pCache;
  uint32_t m_ulRecordOffset;
  uint32_t m_ulSlotIndex;
  SessionKeySlot m_entry;
  uint32_t m_bEncrypting;  // direction of the current card context
  uint32_t m_bHaveWrappingKey;
};
