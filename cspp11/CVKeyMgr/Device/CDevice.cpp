// The device object: construction and teardown, Open under the device mutex, the mutex itself, and
// the device-information commands.
#include "CVKeyMgr/Device/CDevice.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "CVCommon/CVLog.h"
#include "CVCommon/CVSecurity.h"
#include "CVCrypto/SM3.h"
#include "CVKeyMgr/Device/CApdu.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "CVPlatform/WinBase.h"
#include "CVUtility/CVUtil.h"

namespace {

// Device-information queries pass a five-byte command header through _ReadDevInfoItem to _Exchange
// and parse the answer once its minimum length is checked. Open leaves the mutex handle in
// m_hMutex, which Lock, Unlock and SendAPDU need; while it is null they return CVR_INVALID_HANDLE.
// GetDevInfo chains the single queries into one record and passes on the first error, except for
// the device byte.
constexpr char kManufacturer[] = "Calvorin";
constexpr BYTE kLabelTag = 0x06;

// Copies at most 31 characters of a text into a 32-byte record field, terminated.
void CopyField32(char (&field)[32], const char* szText) {
  // strnlen stops at 31, so a 40-character text is cut to 31 and its terminator lands in
  // field[31]. Bytes after the terminator keep their old value, which GetDevInfo has zeroed.
  const size_t len = strnlen(szText, sizeof(field) - 1);
  std::memcpy(field, szText, len);
  field[len] = '\0';
}

}  // namespace

CDevice::CDevice() : m_szName{}, m_hMutex(nullptr), m_ulSlotID(0), m_ulHashAlg(0), m_TokenInfo{}, m_nSignMode(3) {
  // Called for its side effect: the first call in the process creates the shared PIN cache, which
  // PeekCachePIN alone would not do.
  GetCachePIN();
}

CDevice::~CDevice() {
  if (m_hMutex != nullptr) {
    // The zero timeout keeps teardown from blocking while another thread or process holds the
    // mutex. ReleaseMutex follows only if this wait gained ownership.
    const DWORD wait = WaitForSingleObject(m_hMutex, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(m_hMutex);
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
  }
}

CVRV CDevice::Open(const char* szName, DWORD dwSlotID) {
  // The bounded strnlen also rejects a name with no terminator in its first CV_MAX_DEV_NAME bytes.
  // The longest accepted name leaves room for the terminator in m_szName.
  if (szName == nullptr || szName[0] == '\0' || strnlen(szName, CV_MAX_DEV_NAME) >= CV_MAX_DEV_NAME) {
    return CVR_INVALID_PARAMETER;
  }
  if (dwSlotID > CV_MAX_DEV_SUM) {
    CVLOG_ERR("SlotID > CV_MAX_DEV_SUM(%d)", static_cast<int>(CV_MAX_DEV_SUM));
    return CVR_INVALID_PARAMETER;
  }
  GetCachePIN();
  if (!_CreateDeviceMutex(szName, &m_hMutex)) {
    CVLOG_ERR("_CreateDeviceMutex failed.");
    return CVR_DEVICE_MUTEX_FAILED;
  }
  // The connection is made under the mutex when it can be had; a wait that fails does not stop it.
  const bool bLocked = __AcquireMutex(CV_DEVICE_OPEN_WAIT) == CVR_OK;
  const CVRV rv = Connect(szName);
  if (rv == CVR_OK) {
    // Name and slot are stored only once Connect succeeds. Connect gets the caller's spelling,
    // while GetName later returns the upper-cased one.
    std::strncpy(m_szName, szName, CV_MAX_DEV_NAME - 1);
    m_szName[CV_MAX_DEV_NAME - 1] = '\0';
    for (char* p = m_szName; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    m_ulSlotID = dwSlotID;
  }
  // Release must come before CloseHandle below, because closing a handle does not give up
  // ownership.
  if (bLocked) ReleaseMutex(m_hMutex);
  if (rv != CVR_OK) {
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
  }
  return rv;
}

bool CDevice::_FormatDeviceMutexName(const char* szName, char szMutexName[65]) {
  char text[CV_MAX_DEV_NAME + 32];
  const int n = std::snprintf(text, sizeof(text), "CV_Ukey_Mutex_%s", szName);
  // snprintf returns the length it wanted, so n reaching the buffer size means truncation. The
  // prefix has 14 characters and the buffer 32 spare bytes, so a name accepted by Open fits.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) return false;
  // Upper-casing before the digest makes "key1" and "KEY1" share one mutex.
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  uint8_t digest[SM3_DIGEST_LENGTH];
  SM3_Digest(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n), digest);
  // 32 digest bytes become 64 digits, which with the terminator fill the 65-byte buffer exactly.
  BytesToHex(digest, SM3_DIGEST_LENGTH, szMutexName);
  return true;
}

bool CDevice::_CreateDeviceMutex(const char* szName, HANDLE* phMutex) {
  *phMutex = nullptr;
  char mutexName[65];
  if (!_FormatDeviceMutexName(szName, mutexName)) {
    CVLOG_ERR("CDevice::_CreateDeviceMutex %s failed. LastError:0x%08x", szName, 0u);
    return false;
  }
  *phMutex = CVCreateMutexAdv(nullptr, FALSE, mutexName);
  if (*phMutex == nullptr) {
    CVLOG_ERR("CDevice::_CreateDeviceMutex %s failed. LastError:0x%08x", mutexName, GetLastError());
    return false;
  }
  return true;
}

CVRV CDevice::__AcquireMutex(DWORD dwMilliseconds) {
  if (m_hMutex == nullptr) return CVR_INVALID_HANDLE;
  const DWORD wait = WaitForSingleObject(m_hMutex, dwMilliseconds);
  if (wait == WAIT_OBJECT_0) return CVR_OK;
  if (wait == WAIT_ABANDONED) {
    // The previous owner died while holding it; this thread owns it now and the card is usable.
    CVLOG_WRN("The mutex of device %s was abandoned by its owner and is taken over.", m_szName);
    return CVR_OK;
  }
  // A timeout ends here too and is logged as 0x00000102; callers cannot tell it from other wait
  // failures.
  CVLOG_ERR("Waiting for the mutex of device %s failed: 0x%08x.", m_szName, wait);
  return CVR_GENERAL_FAILURE;
}

// A Windows mutex is recursive for its owning thread, so a thread that holds Lock can still send
// commands, whose own acquire and release nest inside. Each successful Lock needs one Unlock on
// the same thread.
CVRV CDevice::Lock(DWORD dwMilliseconds) {
  if (m_hMutex == nullptr) return CVR_INVALID_HANDLE;
  const DWORD wait = WaitForSingleObject(m_hMutex, dwMilliseconds);
  if (wait == WAIT_OBJECT_0) return CVR_OK;
  // Abandoned: reported as a failure, so the caller will not Unlock; the ownership it brought is
  // given back here rather than kept forever.
  if (wait == WAIT_ABANDONED) ReleaseMutex(m_hMutex);
  return CVR_GENERAL_FAILURE;
}

CVRV CDevice::Unlock() {
  if (m_hMutex == nullptr) return CVR_INVALID_HANDLE;
  return ReleaseMutex(m_hMutex) ? CVR_OK : CVR_GENERAL_FAILURE;
}

// The object must come from new, and the pointer is dead after this call.
void CDevice::Release() { delete this; }

// Accepts only buffers allocated with new[].
void CDevice::FreeBuffer(BYTE* pbBuffer) { delete[] pbBuffer; }

CVRV CDevice::GetDevType(DWORD* /*pdwType*/) { return CVR_NOT_SUPPORTED; }

CVRV CDevice::Reserved7() { return CVR_RESERVED_OPERATION; }
CVRV CDevice::Reserved18() { return CVR_NOT_SUPPORTED; }
CVRV CDevice::Reserved41() { return CVR_NOT_SUPPORTED; }
CVRV CDevice::Reserved53() { return CVR_NOT_SUPPORTED; }
CVRV CDevice::Reserved54() { return CVR_NOT_SUPPORTED; }
CVRV CDevice::Reserved55() { return CVR_NOT_SUPPORTED; }
CVRV CDevice::Reserved63() { return CVR_NOT_SUPPORTED; }
CVRV CDevice::Reserved64() { return CVR_NOT_SUPPORTED; }
CVRV CDevice::Reserved65() { return CVR_NOT_SUPPORTED; }

CVRV CDevice::GetName(char* szName) {
  if (szName == nullptr) return CVR_INVALID_PARAMETER;
  // Copies the whole array whatever the name's length, so the caller must supply CV_MAX_DEV_NAME
  // bytes.
  std::memcpy(szName, m_szName, CV_MAX_DEV_NAME);
  return CVR_OK;
}

CVRV CDevice::GetSlotID(DWORD* pdwSlotID) {
  if (pdwSlotID == nullptr) return CVR_INVALID_PARAMETER;
  *pdwSlotID = m_ulSlotID;
  return CVR_OK;
}

ICache* CDevice::GetCachePIN() { return CDeviceLayer::GetCachePIN(); }

CVRV CDevice::GetDevCaps(DWORD* pdwCaps1, DWORD* pdwCaps2, DWORD* pdwCaps3) {
  if (pdwCaps1 == nullptr || pdwCaps2 == nullptr || pdwCaps3 == nullptr) return CVR_INVALID_PARAMETER;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  // The second answer byte belongs to the third value: 01 02 03 gives caps1 = 1, caps2 = 3 and
  // caps3 = 2.
  const CVRV rv = _ReadDevInfoItem(0x07, 0x00, 3, answer, &len);
  if (rv != CVR_OK) return rv;
  *pdwCaps1 = answer[0];
  *pdwCaps3 = answer[1];
  *pdwCaps2 = answer[2];
  return CVR_OK;
}

CVRV CDevice::_ReadDevInfoItem(BYTE bP2, BYTE bLe, DWORD dwMinLen, BYTE* pbAnswer, DWORD* pdwLen) {
  const CVRV rv = _Exchange(CApdu(0x80, 0x32, 0x00, bP2, bLe), pbAnswer, pdwLen);
  if (rv != CVR_OK) return rv;
  // The length is tested only after success, since SendAPDU leaves *pdwLen at the capacity when it
  // fails.
  return *pdwLen < dwMinLen ? CVR_DATA_INVALID : CVR_OK;
}

CVRV CDevice::SetLabel(const char* szLabel) {
  if (szLabel == nullptr) return CVR_INVALID_PARAMETER;
  // Scanning one past the limit tells a label of exactly CV_LABEL_MAX_LEN from one that is too
  // long.
  const size_t len = strnlen(szLabel, CV_LABEL_MAX_LEN + 1);
  if (len == 0 || len > CV_LABEL_MAX_LEN) return CVR_INVALID_PARAMETER;
  // P3 is left at 0 because appending sets it: a 5-character label sends 06 05 and the text, with
  // P3 = 7.
  CApdu apdu(0x80, 0x30, 0x00, 0x03);
  apdu.AppendByte(kLabelTag)
      .AppendByte(static_cast<BYTE>(len))
      .Append(reinterpret_cast<const BYTE*>(szLabel), static_cast<DWORD>(len));
  return _Exchange(apdu);
}

CVRV CDevice::GetLabel(char* szLabel) {
  if (szLabel == nullptr) return CVR_INVALID_PARAMETER;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  // The minimum of one byte keeps the unsigned len - 1 below from wrapping on an empty answer.
  const CVRV rv = _ReadDevInfoItem(0x03, 0x22, 1, answer, &len);
  if (rv != CVR_OK) return rv;
  // A length byte, then the label: bounded by the label field and by what the card sent.
  if (answer[0] > CV_LABEL_MAX_LEN || answer[0] > len - 1) return CVR_DATA_INVALID;
  // The caller's buffer must hold CV_LABEL_MAX_LEN characters and the terminator.
  std::memcpy(szLabel, answer + 1, answer[0]);
  szLabel[answer[0]] = '\0';
  return CVR_OK;
}

CVRV CDevice::_GetVersionNibbles(BYTE* pbHigh, BYTE* pbLow) {
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  // A first byte of 0x21 gives high 2 and low 1; on failure both outputs stay untouched.
  const CVRV rv = _ReadDevInfoItem(0x04, 0x07, 1, answer, &len);
  if (rv != CVR_OK) return rv;
  *pbHigh = answer[0] >> 4;
  *pbLow = answer[0] & 0x0F;
  return CVR_OK;
}

CVRV CDevice::_GetByte06(BYTE* pbValue) {
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  const CVRV rv = _ReadDevInfoItem(0x06, 0x01, 1, answer, &len);
  if (rv != CVR_OK) return rv;
  *pbValue = answer[0];
  return CVR_OK;
}

// SendAPDU takes the mutex per command, so other processes can act between these queries unless
// the caller holds Lock. After an error the record is partly filled.
CVRV CDevice::GetDevInfo(CV_DEVINFO* pDevInfo) {
  if (pDevInfo == nullptr) return CVR_INVALID_PARAMETER;
  std::memset(pDevInfo, 0, sizeof(*pDevInfo));
  pDevInfo->bVersionMajor = 1;
  pDevInfo->bVersionMinor = 0;
  std::memcpy(pDevInfo->szManufacturer, kManufacturer, sizeof(kManufacturer));
  std::memcpy(pDevInfo->szIssuer, kManufacturer, sizeof(kManufacturer));

  char label[CV_LABEL_BUFFER];
  CVRV rv = GetLabel(label);
  if (rv != CVR_OK) return rv;
  CopyField32(pDevInfo->szLabel, label);

  char serial[CV_SN_BUFFER];
  rv = GetSN(serial);
  if (rv != CVR_OK) return rv;
  CopyField32(pDevInfo->szSerialNumber, serial);

  rv = _GetVersionNibbles(&pDevInfo->bFirmwareHigh, &pDevInfo->bFirmwareLow);
  if (rv != CVR_OK) return rv;
  BYTE deviceByte = 0;
  // A card that refuses this item does not fail the call; bDeviceByte then stays 0 from the
  // memset.
  if (_GetByte06(&deviceByte) == CVR_OK) pDevInfo->bDeviceByte = deviceByte;

  rv = GetDevCaps(&pDevInfo->dwCaps1, &pDevInfo->dwCaps2, &pDevInfo->dwCaps3);
  if (rv != CVR_OK) return rv;
  pDevInfo->dwConst768 = 768;
  pDevInfo->dwConst256 = 256;
  pDevInfo->dwConst32 = 32;
  pDevInfo->dwConst128 = 128;
  return CVR_OK;
}
