/*
 * Runs symmetric ciphers with a session key that lives on the token, sharing the token's key slots
 * and its one cipher context with other engines and processes through a cache record found by the
 * device's serial number. An engine is first bound to a device and a cache, then given a key, then
 * started, updated and finished. A wrapped copy of the key stays in memory, so that the key can be
 * imported again when its slot has been taken. Data goes through the buffered block path of
 * CBufferedSymmBase or, for SM4-OFB, through Stream, and __EndOperation puts the slot back to
 * idle.
 */
#include "ZUZudaRudiri/HardSymmBase/CHardSymmBase.h"

#include <cstring>
#include <new>

#include "CVCache/CSharedMutexLock.h"
#include "CVCache/CacheSessionKey.h"
#include "CVCache/ICache.h"
#include "CVCommon/CVLog.h"
#include "CVCrypto/HashBytes.h"
#include "CVCrypto/SymmCipher.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/KeySession/CallLog.h"

namespace {

// Status words of ISO 7816-4: 6A84 means not enough memory space, 6985 that the conditions of use
// are not satisfied. The first starts the clean-up in ImportSessionKey, the second the single
// retry in _Cipher.
constexpr CVRV kSwNoSpace = CVR_CARD_STATUS(0x6A, 0x84);
constexpr CVRV kSwConditions = CVR_CARD_STATUS(0x69, 0x85);
constexpr uint32_t kNoOffset = 0xFFFFFFFF;
// Lies above every slot number, so the test m_ulSlotIndex >= CV_SESSIONKEY_SLOTS also catches an
// engine that holds no slot.
constexpr uint32_t kNoSlot = 0xFFFFFFFF;
// Entry states, kept in the low byte of dwState, hence the 0xFF masks. An entry is set to init by
// _Start, to running before data goes to the card, and to idle when the operation ends.
// ImportSessionKey may take over an idle or init entry, but a running one only when its process
// has ended.
constexpr uint32_t kEntryFree = 0;
constexpr uint32_t kEntryInit = 1;
constexpr uint32_t kEntryRunning = 2;
constexpr uint32_t kEntryIdle = 3;
constexpr stdAlgID kWrapAlg = CV_ALGID_3DES_112;

// "Enter" and "Exit" lines of one engine operation.
class CLogScope : public CCallLog {
 public:
  // The log holds a pointer to the caller's result variable, not its value. That is why the
  // methods write "return rv = ...": the assignment puts the final code where the exit line can
  // find it.
  CLogScope(const char* szName, const CVRV* pRv) : CCallLog(szName, pRv, "Enter %s", "Exit %s. cvrv = 0x%08x") {}
};

// Yields null when memory runs out, because of the nothrow form of new.
ISymmBase* MakeTokenEngine(stdAlgID) { return new (std::nothrow) CHardSymmBase(); }

}  // namespace

void CHardSymmBase::RegisterTokenEngine() { ISymmBase::SetTokenEngineMaker(&MakeTokenEngine); }

CHardSymmBase::CHardSymmBase()
    : m_pDevice(nullptr),
      m_bFirstCall(1),
      m_bStream(0),
      m_ulStreamOffset(0),
      m_ulStreamCount(0),
      m_dwProcessId(GetCurrentProcessId()),
      m_szSerial(),
      m_abWrappedKey(),
      m_ulWrappedLen(0),
      m_abWrappingKey(),
      m_bBound(0),
      m_pCache(nullptr),
      m_ulRecordOffset(kNoOffset),
      m_ulSlotIndex(kNoSlot),
      m_entry(),
      m_bEncrypting(0),
      m_bHaveWrappingKey(0) {
  // Without a wrapping key no key can be kept: the engine then never binds.
  m_bHaveWrappingKey = CVGenRandom(m_abWrappingKey, sizeof m_abWrappingKey) ? 1 : 0;
  if (!m_bHaveWrappingKey) CVLOG_ERR("CHardSymmBase: no random wrapping key.");
}

// The key is released on the card before the members are wiped, and this still uses m_pDevice and
// m_pCache. Neither is owned here, so both must outlive an engine that holds a key.
CHardSymmBase::~CHardSymmBase() {
  if (_HasKey()) DestroyKey();
  __ForgetWrappedKey();
  cvhash::WipeBytes(m_abWrappingKey, sizeof m_abWrappingKey);
}

// The low 32 bits of the object's address, so 0x7FF612345678 gives 0x12345678. Together with the
// process id it tells engines of one process apart in the shared entries. The tag is tied to the
// address, so an engine that holds a slot must not be moved in memory.
uint32_t CHardSymmBase::__OwnerTag() const {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) & 0xFFFFFFFFu);
}

// A zero length marks the copy as absent, which GetKey tests before it unwraps anything.
void CHardSymmBase::__ForgetWrappedKey() {
  cvhash::WipeBytes(m_abWrappedKey, sizeof m_abWrappedKey);
  m_ulWrappedLen = 0;
}

// ---- Binding and the slot entries ------------------------------------------------------------------

CVRV CHardSymmBase::SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::SetIDeviceAndSessionKeyCache", &rv);
  m_pDevice = pDevice;
  m_pCache = pCache;
  // The engine counts as unbound until the record has been found, so an early return leaves no mix
  // of a new device and an old offset in use.
  m_bBound = 0;
  m_ulRecordOffset = kNoOffset;
  if (!pDevice || !pCache) return rv = CVR_INVALID_PARAMETER;
  if (!m_bHaveWrappingKey) return rv = CVR_GENERAL_FAILURE;
  std::memset(m_szSerial, 0, sizeof m_szSerial);
  rv = pDevice->GetSN(m_szSerial);
  // Forces a terminator, since strlen is run on the serial number here and in each later cache
  // call.
  m_szSerial[sizeof m_szSerial - 1] = 0;
  if (rv != CVR_OK) return rv;
  uint32_t offset = kNoOffset;
  if (pCache->Find(m_szSerial, static_cast<uint32_t>(std::strlen(m_szSerial)), &offset)) {
    m_ulRecordOffset = offset;
    m_bBound = 1;
  } else {
    // A missing record is not reported as an error: the result stays CVR_OK while m_bBound stays
    // 0. The caller learns of it from the next call that needs the binding, such as SetKey, which
    // gives CVR_KEY_OPERATION_NOT_INITIALIZED.
    CVLOG_WRN("%s:SessionKeyCache is not found.", "CHardSymmBase::SetIDeviceAndSessionKeyCache");
  }
  return rv;
}

CVRV CHardSymmBase::__ReadEntries(SessionKeySlot entries[CV_SESSIONKEY_SLOTS]) {
  const uint32_t len = static_cast<uint32_t>(std::strlen(m_szSerial));
  CVRV rv = m_pCache->GetAt(m_ulRecordOffset, m_szSerial, len, entries, nullptr);
  if (rv == CVR_INVALID_HANDLE) {
    // The record moved (deleted and made again): look it up once more.
    uint32_t offset = kNoOffset;
    if (!m_pCache->Find(m_szSerial, len, &offset)) return rv;
    m_ulRecordOffset = offset;
    rv = m_pCache->GetAt(m_ulRecordOffset, m_szSerial, len, entries, nullptr);
  }
  return rv;
}

// Process, owner tag and key index must all match and the entry must not be free. Any read failure
// also counts as not owned, which makes _Start import the key again instead of using a card key
// that may be another engine's.
bool CHardSymmBase::__OwnsSlot() {
  if (m_ulSlotIndex >= CV_SESSIONKEY_SLOTS) return false;
  SessionKeySlot entries[CV_SESSIONKEY_SLOTS];
  if (__ReadEntries(entries) != CVR_OK) return false;
  const SessionKeySlot& e = entries[m_ulSlotIndex];
  return e.dwProcessId == GetCurrentProcessId() && e.dwOwnerTag == __OwnerTag() && e.dwKeyIndex == m_wTokenKeyIndex &&
         (e.dwState & 0xFF) != kEntryFree;
}

// Takes a slot, puts the key on the card and then records it in the entry, all under the cache
// lock so that no other lock holder picks the same slot in between. With bReimport the wrapped
// copy is left alone, since the key came from it.
CVRV CHardSymmBase::ImportSessionKey(const BYTE* pbKey, bool bReimport) {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::ImportSessionKey", &rv);
  if (!m_bBound) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  CScopedSharedLock<ICache> lock(*m_pCache);
  if (!lock.Locked()) return rv = CVR_GENERAL_FAILURE;
  m_dwProcessId = GetCurrentProcessId();
  SessionKeySlot entries[CV_SESSIONKEY_SLOTS];
  rv = __ReadEntries(entries);
  if (rv != CVR_OK) return rv;

  // A free slot first, then one whose process has ended, then the first slot that is not running.
  uint32_t chosen = kNoSlot;
  // Each loop runs only while nothing is chosen, which gives the order of preference. If entry 0
  // is running in a live process, entry 1 is idle and entry 2 is free, the first loop picks 2 and
  // the idle key in 1 survives.
  for (uint32_t i = 0; i < CV_SESSIONKEY_SLOTS && chosen == kNoSlot; ++i)
    if ((entries[i].dwState & 0xFF) == kEntryFree) chosen = i;
  for (uint32_t i = 0; i < CV_SESSIONKEY_SLOTS && chosen == kNoSlot; ++i)
    if (!CVIsProcessAlive(entries[i].dwProcessId)) chosen = i;
  for (uint32_t i = 0; i < CV_SESSIONKEY_SLOTS && chosen == kNoSlot; ++i) {
    const uint32_t state = entries[i].dwState & 0xFF;
    if (state == kEntryIdle || state == kEntryInit) chosen = i;
  }
  if (chosen == kNoSlot) return rv = CVR_NO_FREE_KEY_SLOT;
  const SessionKeySlot& taken = entries[chosen];
  // The former holder's key is removed from the card before its entry is overwritten, as no entry
  // would name it afterwards. That holder notices through __OwnsSlot or a failed compare in
  // SetCurrentSessionKeyFlag.
  if ((taken.dwState & 0xFF) != kEntryFree && taken.dwKeyIndex < CV_SYMM_NONE)
    m_pDevice->DestroySessionKey(static_cast<WORD>(taken.dwKeyIndex));

  WORD wKeyID = 0;
  rv = m_pDevice->ImportSessionKey(0, m_algID, pbKey, m_ulKeyLen, &wKeyID);
  if (rv == kSwNoSpace) {
    // The card holds keys that no entry names (a process ended between import and entry): free
    // those and try once more.
    for (WORD id = 0; id < CV_SESSIONKEY_SLOTS; ++id) {
      bool bNamed = false;
      // The chosen entry is left out of the search because its old key is being replaced, so its
      // id may be freed too. Ids named by other entries in use are spared, whichever process they
      // belong to.
      for (uint32_t i = 0; i < CV_SESSIONKEY_SLOTS; ++i)
        if (i != chosen && (entries[i].dwState & 0xFF) != kEntryFree && entries[i].dwKeyIndex == id) bNamed = true;
      if (!bNamed) m_pDevice->DestroySessionKey(id);
    }
    rv = m_pDevice->ImportSessionKey(0, m_algID, pbKey, m_ulKeyLen, &wKeyID);
  }
  if (rv != CVR_OK) return rv;

  m_entry = {m_dwProcessId, __OwnerTag(), wKeyID, kEntryIdle};
  const uint32_t values[4] = {m_entry.dwProcessId, m_entry.dwOwnerTag, m_entry.dwKeyIndex, m_entry.dwState};
  rv = m_pCache->UpdateAt(m_ulRecordOffset, m_szSerial, static_cast<uint32_t>(std::strlen(m_szSerial)),
                          CV_SESSIONKEY_MODE_WRITE, values, 0, 0, chosen);
  if (rv != CVR_OK) {
    // Without an entry the new key would occupy the card unnoticed, so it is removed again when
    // the cache cannot be updated.
    m_pDevice->DestroySessionKey(wKeyID);
    return rv;
  }
  m_ulSlotIndex = chosen;
  m_wTokenKeyIndex = wKeyID;
  if (!bReimport) {
    const stdAlgID alg = kWrapAlg;
    const uint32_t wrapLen = sizeof m_abWrappingKey;
    const uint32_t keyLen = m_ulKeyLen;
    rv = SymmEncrypt(&alg, m_abWrappingKey, &wrapLen, pbKey, &keyLen, m_abWrappedKey, nullptr);
    if (rv != CVR_OK) return rv;
    m_ulWrappedLen = m_ulKeyLen;
  }
  return rv;
}

// The state is changed only if the entry still carries this process and owner tag, so an engine
// whose slot was taken cannot alter the new holder's entry. For the same reason the card key is
// destroyed only after the update has succeeded: by then its index might belong to another
// engine's key.
CVRV CHardSymmBase::SetCurrentSessionKeyFlag(uint32_t ulState, bool bDeleteKey) {
  CVRV rv = CVR_OK;
  CVLOG_DBG("** Enter %s. dwType:%d", "CHardSymmBase::SetCurrentSessionKeyFlag", static_cast<int>(ulState));
  if (!m_bBound) {
    rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  } else if (m_ulSlotIndex >= CV_SESSIONKEY_SLOTS) {
    rv = CVR_KEY_NOT_USABLE;
  } else {
    const uint32_t values[4] = {GetCurrentProcessId(), __OwnerTag(), m_wTokenKeyIndex, ulState};
    rv = m_pCache->UpdateAt(m_ulRecordOffset, m_szSerial, static_cast<uint32_t>(std::strlen(m_szSerial)),
                            CV_SESSIONKEY_MODE_COMPARE_SET, values, CV_SESSIONKEY_CMP_PROCESS | CV_SESSIONKEY_CMP_OWNER,
                            CV_SESSIONKEY_WRITE_STATE, m_ulSlotIndex);
    if (rv == CVR_OK) {
      m_entry.dwState = ulState;
      if (ulState == kEntryFree && bDeleteKey) {
        m_pDevice->DestroySessionKey(m_wTokenKeyIndex);
        m_wTokenKeyIndex = CV_SYMM_NONE;
      }
    }
  }
  CVLOG_DBG("** Exit %s. cvrv = 0x%08x", "CHardSymmBase::SetCurrentSessionKeyFlag", rv);
  return rv;
}

CVRV CHardSymmBase::__Running() { return SetCurrentSessionKeyFlag(kEntryRunning, false); }

// Ends an operation on success and failure alike. The slot goes to idle rather than free: the key
// stays on the card for the next operation, but another engine may now take the slot.
void CHardSymmBase::__EndOperation() {
  _Reset();
  m_bFirstCall = 1;
  m_ulStreamOffset = m_ulStreamCount = 0;
  if (m_bBound && m_ulSlotIndex < CV_SESSIONKEY_SLOTS) SetCurrentSessionKeyFlag(kEntryIdle, false);
}

// Unwraps the key into a stack buffer just long enough to import it, and wipes the buffer whether
// or not the import worked.
CVRV CHardSymmBase::__Reimport() {
  BYTE key[CV_SYMM_KEY_MAX];
  uint32_t len = sizeof key;
  CVRV rv = GetKey(key, &len);
  if (rv == CVR_OK) rv = ImportSessionKey(key, true);
  cvhash::WipeBytes(key, sizeof key);
  return rv;
}

// ---- Keys ------------------------------------------------------------------------------------------

CVRV CHardSymmBase::SetKey(stdAlgID algID, const BYTE* pbKey) {
  CVRV rv = CVR_OK;
  CVLOG_DBG("Enter %s. stdAlgID:0x%08x", "CHardSymmBase::SetKey", algID);
  uint32_t key = 0, block = 0, iv = 0;
  if (!m_bBound) {
    rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  } else if (!pbKey) {
    rv = CVR_INVALID_PARAMETER;
  } else if (!_Lengths(algID, &key, &block, &iv)) {
    rv = CVR_ALG_NOT_SUPPORTED;
  } else {
    // The slot of the key this engine held is released before a new one is taken.
    _Reset();
    // If the old slot cannot be released, for instance because another engine has taken it, the
    // index is dropped all the same. The new key must not be tied to a card key this engine no
    // longer controls.
    if (m_wTokenKeyIndex != CV_SYMM_NONE && SetCurrentSessionKeyFlag(kEntryFree, true) != CVR_OK)
      m_wTokenKeyIndex = CV_SYMM_NONE;
    m_ulSlotIndex = kNoSlot;
    m_entry = {};
    __ForgetWrappedKey();
    // The algorithm and lengths must be in place before the import, which reads m_algID and
    // m_ulKeyLen. A failed import sets them back to CV_SYMM_NONE, so the engine then holds neither
    // the old key nor the new one.
    m_algID = algID;
    m_ulKeyLen = key;
    m_ulBlockLen = block;
    m_ulIVLen = iv;
    rv = ImportSessionKey(pbKey, false);
    if (rv != CVR_OK) {
      m_algID = CV_SYMM_NONE;
      m_ulKeyLen = m_ulBlockLen = m_ulIVLen = CV_SYMM_NONE;
      m_wTokenKeyIndex = CV_SYMM_NONE;
      m_ulSlotIndex = kNoSlot;
      __ForgetWrappedKey();
    }
  }
  CVLOG_DBG("Exit %s. cvrv = 0x%08x", "CHardSymmBase::SetKey", rv);
  return rv;
}

CVRV CHardSymmBase::GetKey(BYTE* pbOut, uint32_t* pulLen) {
  if (m_ulKeyLen == CV_SYMM_NONE || m_ulWrappedLen == 0) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pbOut || !pulLen) return CVR_INVALID_PARAMETER;
  // A short buffer gets the needed length back and no key bytes. This check comes after those for
  // a missing key and null pointers.
  if (*pulLen < m_ulKeyLen) {
    *pulLen = m_ulKeyLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  const stdAlgID alg = kWrapAlg;
  const uint32_t wrapLen = sizeof m_abWrappingKey;
  const uint32_t keyLen = m_ulWrappedLen;
  const CVRV rv = SymmDecrypt(&alg, m_abWrappingKey, &wrapLen, m_abWrappedKey, &keyLen, pbOut, nullptr);
  if (rv != CVR_OK) return rv;
  *pulLen = m_ulKeyLen;
  return CVR_OK;
}

CVRV CHardSymmBase::DestroyKey() {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::DestroyKey", &rv);
  if (!m_bBound || m_wTokenKeyIndex == CV_SYMM_NONE) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  _Reset();
  rv = SetCurrentSessionKeyFlag(kEntryFree, true);
  // A slot another engine has taken holds nothing of this key any more.
  if (rv == CVR_WRONG_STATE || rv == CVR_INVALID_HANDLE) rv = CVR_OK;
  // The local state is cleared even when the cache reported some other error, so after this call
  // the engine has no key whatever the result is.
  m_entry = {};
  m_ulSlotIndex = kNoSlot;
  m_wTokenKeyIndex = CV_SYMM_NONE;
  __ForgetWrappedKey();
  _ForgetKey();
  return rv;
}

CVRV CHardSymmBase::SetMode(uint32_t ulMode) {
  // The stream path is SM4's; the card's other ciphers chain in CBC or ECB only.
  if (ulMode == CV_MODE_OFB && m_algID != CV_SYMM_NONE && m_algID != CV_ALGID_SM4) return CVR_NOT_SUPPORTED;
  return CSymmBase::SetMode(ulMode);
}

// ---- The card's cipher context -----------------------------------------------------------------------

CVRV CHardSymmBase::__WriteContext() {
  // The last value records the direction, 1 for encryption and 2 for decryption. __ContextIsOwn
  // compares it as well, so a context set up for the other direction is not taken for a match.
  const uint32_t values[4] = {GetCurrentProcessId(), __OwnerTag(), m_wTokenKeyIndex, m_bEncrypting ? 1u : 2u};
  return m_pCache->UpdateAt(m_ulRecordOffset, m_szSerial, static_cast<uint32_t>(std::strlen(m_szSerial)),
                            CV_SESSIONKEY_MODE_CONTEXT, values, 0, 0, 0);
}

bool CHardSymmBase::__ContextIsOwn() {
  SessionKeyContext context = {};
  uint32_t field = CV_SESSIONKEY_FIELD_CONTEXT;
  if (m_pCache->GetAt(m_ulRecordOffset, m_szSerial, static_cast<uint32_t>(std::strlen(m_szSerial)), &context, &field) !=
      CVR_OK)
    return false;
  return context.dwProcessId == GetCurrentProcessId() && context.dwOwnerTag == __OwnerTag() &&
         context.dwKeyIndex == m_wTokenKeyIndex && context.dwReserved == (m_bEncrypting ? 1u : 2u);
}

CVRV CHardSymmBase::__CardInit(bool bEncrypt, const BYTE* pbIV) {
  // Only CBC passes an IV to the card; in another mode pbIV is ignored and the length is 0.
  const DWORD ivLen = m_ulMode == CV_MODE_CBC ? m_ulBlockLen : 0;
  const BYTE* iv = m_ulMode == CV_MODE_CBC ? pbIV : nullptr;
  const CVRV rv = bEncrypt ? m_pDevice->EncryptInit(m_wTokenKeyIndex, m_ulMode, iv, ivLen)
                           : m_pDevice->DecryptInit(m_wTokenKeyIndex, m_ulMode, iv, ivLen);
  if (rv != CVR_OK) return rv;
  m_bEncrypting = bEncrypt ? 1 : 0;
  // The record is written only after the card accepted the setup, so it does not claim a context
  // the card refused.
  return __WriteContext();
}

CVRV CHardSymmBase::_Start(bool bEncrypt) {
  // Held from the ownership check to the card setup, so that the slot cannot change hands under
  // the same lock in between. __Reimport leads to ImportSessionKey, which takes this lock again,
  // so the lock has to allow nested use by one thread.
  CScopedSharedLock<ICache> lock(*m_pCache);
  if (!lock.Locked()) return CVR_GENERAL_FAILURE;
  CVRV rv = CVR_OK;
  if (!__OwnsSlot()) {
    rv = __Reimport();
    if (rv != CVR_OK) return rv;
  }
  rv = SetCurrentSessionKeyFlag(kEntryInit, false);
  if (rv != CVR_OK) return rv;
  // SetMode lets OFB through while no algorithm is set, so the algorithm is tested again here, now
  // that the key is known. The slot is put back to idle before the refusal.
  if (m_ulMode == CV_MODE_OFB && (m_ulPadding != CV_PADDING_NONE || m_algID != CV_ALGID_SM4)) {
    SetCurrentSessionKeyFlag(kEntryIdle, false);
    return CVR_INVALID_PARAMETER;
  }
  m_bStream = __IsStream() ? 1 : 0;
  m_bFirstCall = 1;
  m_ulStreamOffset = m_ulStreamCount = 0;
  // A stream needs no card context: SymCryptOneShot receives the IV along with the first piece.
  if (m_bStream) {
    m_bEncrypting = bEncrypt ? 1 : 0;
    return CVR_OK;
  }
  rv = __CardInit(bEncrypt, m_abChain);
  if (rv != CVR_OK) SetCurrentSessionKeyFlag(kEntryIdle, false);
  return rv;
}

CVRV CHardSymmBase::_Cipher(bool bEncrypt, const BYTE* pbIn, uint32_t ulLen, BYTE* pbOut) {
  CScopedSharedLock<ICache> lock(*m_pCache);
  if (!lock.Locked()) return CVR_GENERAL_FAILURE;
  // Another engine may have used the card's one context since this engine's last piece.
  CVRV rv = CVR_OK;
  // m_abChain holds the IV at first and then the last ciphertext block, so in CBC a context that
  // another engine replaced can be rebuilt in the middle of a message.
  if (!__ContextIsOwn() || m_bEncrypting != (bEncrypt ? 1u : 0u)) {
    rv = __CardInit(bEncrypt, m_abChain);
    if (rv != CVR_OK) return rv;
  }
  const uint32_t B = m_ulBlockLen;
  BYTE lastIn[CV_SYMM_IV_MAX];
  // For CBC decryption the next chaining value is the last input block. It is saved before the
  // card call because output may overwrite input when both share a buffer. With 48 bytes and
  // 16-byte blocks, bytes 32 to 47 are kept.
  if (ulLen >= B) std::memcpy(lastIn, pbIn + ulLen - B, B);
  DWORD got = ulLen;
  rv = bEncrypt ? m_pDevice->EncryptUpdate(pbIn, ulLen, pbOut, &got)
                : m_pDevice->DecryptUpdate(pbIn, ulLen, pbOut, &got);
  if (rv == kSwConditions) {
    // The card lost its context (a reset): set it up again from the chaining value once.
    rv = __CardInit(bEncrypt, m_abChain);
    got = ulLen;
    if (rv == CVR_OK)
      rv = bEncrypt ? m_pDevice->EncryptUpdate(pbIn, ulLen, pbOut, &got)
                    : m_pDevice->DecryptUpdate(pbIn, ulLen, pbOut, &got);
  }
  // An answer of another length counts as a failure, and the chaining value below is then left as
  // it was.
  if (rv == CVR_OK && got != ulLen) rv = CVR_DATA_INVALID;
  if (rv == CVR_OK && m_ulMode == CV_MODE_CBC && ulLen >= B)
    std::memcpy(m_abChain, bEncrypt ? pbOut + ulLen - B : lastIn, B);
  cvhash::WipeBytes(lastIn, sizeof lastIn);
  return rv;
}

// ---- The SM4-OFB stream path ---------------------------------------------------------------------------

CVRV CHardSymmBase::Stream(bool bEncrypt, bool bKeepStream, const BYTE* pbIV, uint32_t ulIVLen, const BYTE* pbIn,
                           uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (*pulOutLen < ulInLen) {
    *pulOutLen = ulInLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  uint32_t pos = 0;
  // Uses up key stream left by the previous call before asking the card for more. With a piece of
  // P bytes, P above 30, a first call of 20 bytes leaves offset 20 and count P - 20; a second call
  // of 10 bytes uses positions 20 to 29 and leaves offset 30 and count P - 30.
  if (bKeepStream && m_ulStreamCount > 0) {
    const uint32_t n = m_ulStreamCount < ulInLen ? m_ulStreamCount : ulInLen;
    for (uint32_t i = 0; i < n; ++i) pbOut[i] = pbIn[i] ^ m_abWork[m_ulStreamOffset + i];
    // Used key stream is wiped at once, as it would reveal the data together with the output.
    cvhash::WipeBytes(m_abWork + m_ulStreamOffset, n);
    m_ulStreamOffset += n;
    m_ulStreamCount -= n;
    pos = n;
  }
  const DWORD dir = bEncrypt ? 1 : 0;
  CVRV rv = CVR_OK;
  // If input remains at this point, the kept key stream is used up, so the tail step below can
  // overwrite m_abWork without losing any.
  while (ulInLen - pos >= CV_SYMM_PIECE) {
    DWORD got = CV_SYMM_PIECE;
    rv = m_pDevice->SymCryptOneShot(m_wTokenKeyIndex, dir, m_bFirstCall ? pbIV : nullptr, m_bFirstCall ? ulIVLen : 0,
                                    pbIn + pos, CV_SYMM_PIECE, pbOut + pos, &got);
    if (rv == CVR_OK && got != CV_SYMM_PIECE) rv = CVR_DATA_INVALID;
    if (rv != CVR_OK) return rv;
    // Cleared only after a piece succeeded; later pieces send no IV and rely on the card to carry
    // the chain on.
    m_bFirstCall = 0;
    pos += CV_SYMM_PIECE;
  }
  const uint32_t tail = ulInLen - pos;
  if (tail > 0) {
    // In OFB the encipherment of zero bytes is the key stream itself: what the tail leaves of the
    // piece is kept for the next call.
    const uint32_t size = bKeepStream ? CV_SYMM_PIECE : (tail + 15) / 16 * 16;
    std::memcpy(m_abWork, pbIn + pos, tail);
    std::memset(m_abWork + tail, 0, size - tail);
    DWORD got = size;
    rv = m_pDevice->SymCryptOneShot(m_wTokenKeyIndex, dir, m_bFirstCall ? pbIV : nullptr, m_bFirstCall ? ulIVLen : 0,
                                    m_abWork, size, m_abWork, &got);
    if (rv == CVR_OK && got != size) rv = CVR_DATA_INVALID;
    if (rv != CVR_OK) return rv;
    m_bFirstCall = 0;
    std::memcpy(pbOut + pos, m_abWork, tail);
    if (bKeepStream) {
      m_ulStreamOffset = tail;
      m_ulStreamCount = size - tail;
    } else {
      cvhash::WipeBytes(m_abWork, sizeof m_abWork);
    }
  }
  *pulOutLen = ulInLen;
  return CVR_OK;
}

// ---- Operations ------------------------------------------------------------------------------------------

CVRV CHardSymmBase::EncryptInit() {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::EncryptInit", &rv);
  if (!_HasKey()) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  return rv = CBufferedSymmBase::EncryptInit();
}

CVRV CHardSymmBase::DecryptInit() {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::DecryptInit", &rv);
  if (!_HasKey()) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  return rv = CBufferedSymmBase::DecryptInit();
}

CVRV CHardSymmBase::EncryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::EncryptUpdate", &rv);
  return rv = __Update(true, pbIn, ulInLen, pbOut, pulOutLen, 0);
}

CVRV CHardSymmBase::DecryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                  uint32_t bKeepBack) {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::DecryptUpdate", &rv);
  return rv = __Update(false, pbIn, ulInLen, pbOut, pulOutLen, bKeepBack);
}

CVRV CHardSymmBase::EncryptFinal(BYTE* pbOut, uint32_t* pulOutLen) {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::EncryptFinal", &rv);
  return rv = __Final(true, pbOut, pulOutLen, 0);
}

CVRV CHardSymmBase::DecryptFinal(BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack) {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::DecryptFinal", &rv);
  return rv = __Final(false, pbOut, pulOutLen, bKeepBack);
}

CVRV CHardSymmBase::Encrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::Encrypt", &rv);
  return rv = __OneCall(true, pbIn, ulInLen, pbOut, pulOutLen);
}

CVRV CHardSymmBase::Decrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  CVRV rv = CVR_OK;
  CLogScope log("CHardSymmBase::Decrypt", &rv);
  return rv = __OneCall(false, pbIn, ulInLen, pbOut, pulOutLen);
}

// ---- The steps of both directions ------------------------------------------------------------------

bool CHardSymmBase::__InOperation(bool bEncrypt) const {
  return bEncrypt ? m_ulState == CV_SYMM_ENC_INIT || m_ulState == CV_SYMM_ENCRYPTING
                  : m_ulState == CV_SYMM_DEC_INIT || m_ulState == CV_SYMM_DECRYPTING;
}

// Checks the operation, answers length queries, marks the slot as running and only then hands the
// data to the buffered or the stream path. A call in the wrong state or without pulOutLen ends the
// operation, whereas a null pbIn yields 0 bytes and keeps it open.
CVRV CHardSymmBase::__Update(bool bEncrypt, const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                             uint32_t bKeepBack) {
  if (!m_bBound) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!__InOperation(bEncrypt) || !pulOutLen) {
    const CVRV rv = pulOutLen ? CVR_KEY_OPERATION_NOT_INITIALIZED : CVR_INVALID_PARAMETER;
    __EndOperation();
    return rv;
  }
  if (!pbIn) {
    *pulOutLen = 0;
    return CVR_OK;
  }
  auto buffered = [&](BYTE* pbTo) {
    const CVRV rv = bEncrypt ? CBufferedSymmBase::EncryptUpdate(pbIn, ulInLen, pbTo, pulOutLen)
                             : CBufferedSymmBase::DecryptUpdate(pbIn, ulInLen, pbTo, pulOutLen, bKeepBack);
    // An idle state after the base call means the operation is over, so the stream fields and the
    // slot entry are brought into line with it.
    if (m_ulState == CV_SYMM_IDLE) __EndOperation();
    return rv;
  };
  if (m_bStream) {
    if (!pbOut) {
      *pulOutLen = ulInLen;
      return CVR_OK;
    }
    // Tested before Stream, which has the same check, because an error from Stream ends the
    // operation. Here the caller can come back with a larger buffer and go on.
    if (*pulOutLen < ulInLen) {
      *pulOutLen = ulInLen;
      return CVR_BUFFER_TOO_SMALL;
    }
  } else if (!pbOut) {
    return buffered(nullptr);
  }
  // An init entry can be taken over, so the slot may have been lost since _Start. The compare then
  // fails and the operation ends before any data reaches a foreign key.
  CVRV rv = __Running();
  if (rv != CVR_OK) {
    __EndOperation();
    return rv;
  }
  if (!m_bStream) return buffered(pbOut);
  m_ulState = bEncrypt ? CV_SYMM_ENCRYPTING : CV_SYMM_DECRYPTING;
  rv = Stream(bEncrypt, true, m_abChain, m_ulBlockLen, pbIn, ulInLen, pbOut, pulOutLen);
  if (rv != CVR_OK) __EndOperation();
  return rv;
}

CVRV CHardSymmBase::__Final(bool bEncrypt, BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack) {
  if (!m_bBound) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!__InOperation(bEncrypt) || !pulOutLen) {
    const CVRV rv = pulOutLen ? CVR_KEY_OPERATION_NOT_INITIALIZED : CVR_INVALID_PARAMETER;
    __EndOperation();
    return rv;
  }
  // A stream puts out all its bytes during the updates, so nothing is left to deliver. With a null
  // pbOut this is a length query and the operation stays open.
  if (m_bStream) {
    *pulOutLen = 0;
    if (pbOut) __EndOperation();
    return CVR_OK;
  }
  // The card runs the held bytes of an encryption and, without keep-back, the caller's bytes of a
  // decryption in place; a kept-back block is deciphered already, and a length query sends nothing.
  if (pbOut && (bEncrypt || !bKeepBack)) {
    const CVRV rv = __Running();
    if (rv != CVR_OK) {
      __EndOperation();
      return rv;
    }
  }
  const CVRV rv = bEncrypt ? CBufferedSymmBase::EncryptFinal(pbOut, pulOutLen)
                           : CBufferedSymmBase::DecryptFinal(pbOut, pulOutLen, bKeepBack);
  if (m_ulState == CV_SYMM_IDLE) __EndOperation();
  return rv;
}

// Handles a whole message in one call. The stream path is used only directly after the matching
// init; in any other state the call goes to the base class without marking the slot as running.
CVRV CHardSymmBase::__OneCall(bool bEncrypt, const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (!m_bBound) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  const bool bInit = m_ulState == (bEncrypt ? CV_SYMM_ENC_INIT : CV_SYMM_DEC_INIT);
  if (!m_bStream || !bInit) {
    auto buffered = [&](BYTE* pbTo) {
      const CVRV rv = bEncrypt ? CBufferedSymmBase::Encrypt(pbIn, ulInLen, pbTo, pulOutLen)
                               : CBufferedSymmBase::Decrypt(pbIn, ulInLen, pbTo, pulOutLen);
      if (m_ulState == CV_SYMM_IDLE) __EndOperation();
      return rv;
    };
    if (!pbOut && bInit) return buffered(nullptr);
    if (bInit) {
      const CVRV rv = __Running();
      if (rv != CVR_OK) {
        __EndOperation();
        return rv;
      }
    }
    return buffered(pbOut);
  }
  if (!pulOutLen || (!pbIn && ulInLen)) {
    __EndOperation();
    return CVR_INVALID_PARAMETER;
  }
  if (!pbOut) {
    *pulOutLen = ulInLen;
    return CVR_OK;
  }
  if (*pulOutLen < ulInLen) {
    *pulOutLen = ulInLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  CVRV rv = __Running();
  // No key stream is kept, since no further call belongs to this message. The operation ends
  // whatever Stream returned, so a new message needs a new init.
  if (rv == CVR_OK) rv = Stream(bEncrypt, false, m_abChain, m_ulBlockLen, pbIn, ulInLen, pbOut, pulOutLen);
  __EndOperation();
  return rv;
}
