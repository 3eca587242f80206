// The provider parameters of a container: the provider's constants, the algorithm lists, the
// containers of the token, the container's name, and a user PIN handed over as a parameter.
// Results are Windows error codes where CryptoAPI expects them, else the system's own codes.
#include <cstring>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVUtility/Certificate/ICertificate.h"
#include "ZUZudaRudiri/ContainerBase/CContainerBase.h"
#include "ZUZudaRudiri/ContainerBase/ProvAlgTables.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

constexpr DWORD kLastParam = 39;
constexpr DWORD kImpType = CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE;
constexpr DWORD kVersion = 0x200;
constexpr DWORD kKeyStorage = 0;
constexpr DWORD kKeySizeInc = 1024;
constexpr DWORD kKeySpecs = AT_KEYEXCHANGE | AT_SIGNATURE;
constexpr char kProviderName[] = CV_CERT_PROVIDER_NAME;
// The size a container name is asked for: the 64-byte field and a terminating zero.
constexpr DWORD kNameQueryLen = CV_CONTAINER_RECORD_NAME_LEN + 1;

constexpr CVRV kSwPINBlocked = CVR_CARD_STATUS(0x69, 0x83);
constexpr CVRV kSwPINTriesNone = CVR_CARD_STATUS(0x63, 0xC0);

// Copies an answer of dwSize bytes, or reports its size.
CVRV Answer(const void* pAnswer, DWORD dwSize, BYTE* pbData, DWORD* pdwDataLen) {
  // With a 4-byte answer and a 2-byte buffer nothing is copied, the length becomes 4 and the
  // result is ERROR_MORE_DATA. A null buffer gets the same length with CVR_OK.
  if (pbData != nullptr && *pdwDataLen < dwSize) {
    *pdwDataLen = dwSize;
    return ERROR_MORE_DATA;
  }
  if (pbData != nullptr) std::memcpy(pbData, pAnswer, dwSize);
  *pdwDataLen = dwSize;
  return CVR_OK;
}

// A name field of up to 64 bytes, terminated.
DWORD TerminatedName(const char* pField, char szOut[kNameQueryLen]) {
  // The field has no terminator when all 64 bytes are used, so the length is bounded. "ABC"
  // returns 4, a full field 65, which is just what szOut holds.
  const size_t n = strnlen(pField, CV_CONTAINER_RECORD_NAME_LEN);
  std::memcpy(szOut, pField, n);
  szOut[n] = '\0';
  return static_cast<DWORD>(n + 1);
}

// Zeroes the length so that a caller cannot take its own buffer size for the size of an answer.
// The pointer must not be null, which GetProvParam checks first.
CVRV NoAnswer(DWORD* pdwDataLen, CVRV rv) {
  *pdwDataLen = 0;
  return rv;
}

}  // namespace

// Constants go straight through Answer; the enumerations keep their position in members between
// calls, so a caller starts with CRYPT_FIRST and repeats the call until ERROR_NO_MORE_ITEMS.
CVRV CContainerBase::GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (pdwDataLen == nullptr) return ERROR_INVALID_PARAMETER;
  if (dwParam < 1 || dwParam > kLastParam) return NoAnswer(pdwDataLen, NTE_BAD_TYPE);
  const bool bFirst = dwFlags == CRYPT_FIRST;
  switch (dwParam) {
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
      const bool bEx = dwParam == PP_ENUMALGS_EX;
      // The two algorithm lists have separate cursors, so interleaved enumerations do not disturb
      // each other.
      DWORD& cursor = bEx ? m_dwEnumAlgsEx : m_dwEnumAlgs;
      const DWORD count = bEx ? CV_ENUMALGS_EX_COUNT : CV_ENUMALGS_COUNT;
      const DWORD size = bEx ? sizeof(PROV_ENUMALGS_EX) : sizeof(PROV_ENUMALGS);
      if (bFirst) cursor = 0;
      if (cursor >= count) return NoAnswer(pdwDataLen, ERROR_NO_MORE_ITEMS);
      const void* pEntry = bEx ? static_cast<const void*>(&g_ProvEnumAlgsEx[cursor]) : &g_ProvEnumAlgs[cursor];
      // The cursor moves only when the entry will really be copied. A size query or a short buffer
      // leaves it in place, and the next call gets the same entry.
      if (pbData != nullptr && *pdwDataLen >= size) ++cursor;
      return Answer(pEntry, size, pbData, pdwDataLen);
    }
    case PP_ENUMCONTAINERS: {
      // CRYPT_FIRST takes a snapshot of the names, and later calls walk it without reading the
      // card. A container made meanwhile shows up after the next CRYPT_FIRST. Without a first call
      // m_dwNameCount is 0 and the enumeration ends at once.
      if (bFirst) {
        ReLogin(0);
        std::memset(m_szNames, 0, sizeof(m_szNames));
        m_dwNameCount = 0;
        m_dwEnumContainers = 0;
        IToken* pToken = GetToken();
        if (pToken == nullptr) return NoAnswer(pdwDataLen, ERROR_NO_MORE_ITEMS);
        DWORD count = CV_CONTAINER_RECORD_COUNT;
        const CVRV rv = pToken->EnumContainer(m_szNames, &count);
        if (rv != CVR_OK) return NoAnswer(pdwDataLen, rv);
        // Clamped because the count bounds the index into m_szNames, which has six rows.
        m_dwNameCount = count < CV_CONTAINER_RECORD_COUNT ? count : CV_CONTAINER_RECORD_COUNT;
      }
      if (m_dwEnumContainers >= m_dwNameCount) return NoAnswer(pdwDataLen, ERROR_NO_MORE_ITEMS);
      // A size query reports 65, enough for any name, and does not advance.
      if (pbData == nullptr) {
        *pdwDataLen = kNameQueryLen;
        return CVR_OK;
      }
      char szName[kNameQueryLen];
      const DWORD size = TerminatedName(m_szNames[m_dwEnumContainers], szName);
      // Same rule as for the algorithms: a name that does not fit is offered again.
      if (*pdwDataLen >= size) ++m_dwEnumContainers;
      return Answer(szName, size, pbData, pdwDataLen);
    }
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: {
      // Tested before ReLogin and the record read, so a removed device gives CVR_NO_DEVICE at
      // once.
      if (IsDeviceRemoved()) return NoAnswer(pdwDataLen, CVR_NO_DEVICE);
      ReLogin(0);
      ContainerRecord record;
      const CVRV rv = GetContainerInfo(&record);
      if (rv != CVR_OK) return NoAnswer(pdwDataLen, rv);
      char szName[kNameQueryLen];
      const DWORD size = TerminatedName(record.name, szName);
      return Answer(szName, size, pbData, pdwDataLen);
    }
    case PP_IMPTYPE:
      return Answer(&kImpType, sizeof(DWORD), pbData, pdwDataLen);
    case PP_NAME:
      // sizeof counts the terminating zero, so the caller receives a complete string.
      return Answer(kProviderName, sizeof(kProviderName), pbData, pdwDataLen);
    case PP_VERSION:
      return Answer(&kVersion, sizeof(DWORD), pbData, pdwDataLen);
    case PP_PROVTYPE:
      return Answer(&PROV_RSA_FULL, sizeof(DWORD), pbData, pdwDataLen);
    case PP_KEYSTORAGE:
      return Answer(&kKeyStorage, sizeof(DWORD), pbData, pdwDataLen);
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC:
      return Answer(&kKeySizeInc, sizeof(DWORD), pbData, pdwDataLen);
    case PP_USE_HARDWARE_RNG:
      // Asked without a buffer and flags: yes, the card's generator is used.
      if (pbData == nullptr && dwFlags == 0) return NoAnswer(pdwDataLen, CVR_OK);
      return NoAnswer(pdwDataLen, ERROR_INVALID_PARAMETER);
    case PP_KEYSPEC:
      return Answer(&kKeySpecs, sizeof(DWORD), pbData, pdwDataLen);
    default:
      return NoAnswer(pdwDataLen, NTE_BAD_TYPE);
  }
}

CVRV CContainerBase::SetProvParam(DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  if (pbData == nullptr) return ERROR_INVALID_PARAMETER;
  if (IsDeviceRemoved()) return CVR_NO_DEVICE;
  ReLogin(0);
  switch (dwParam) {
    // Both parameters verify the same user PIN. No length is passed on, so pbData has to be a
    // zero-terminated string.
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN: {
      IToken* pToken = GetToken();
      IDevice* pDevice = pToken ? pToken->GetDevice() : nullptr;
      if (pDevice == nullptr) return CVR_NO_DEVICE;
      const CVRV rv = pDevice->VerifyPIN(reinterpret_cast<const char*>(pbData), CV_PIN_TYPE_USER);
      // Status 63 Cx carries the tries left in its low four bits. 63 C0 therefore means none are
      // left and counts as locked, like 69 83.
      if (rv == kSwPINBlocked || rv == kSwPINTriesNone) return CVR_PIN_LOCKED;
      // Covers 63 C1 to 63 CF: 63 C2, for example, is a wrong PIN with two tries left. Other
      // codes, success included, pass through unchanged.
      if (rv > kSwPINTriesNone && rv <= kSwPINTriesNone + 0x0F) return CVR_PIN_INCORRECT;
      return rv;
    }
    case PP_USE_HARDWARE_RNG:
      return ERROR_INVALID_PARAMETER;
    default:
      return NTE_BAD_TYPE;
  }
}
