#include "ZUZudaRudiri/Container/CContainer.h"

#include <cstring>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {
constexpr DWORD kMaxDataLen = 2048;
}

CContainer::CContainer(IToken* pToken) : CContainerBase(pToken) {}

CContainer::~CContainer() = default;

void CContainer::Release() { delete this; }

IToken* CContainer::GetToken() { return m_pToken; }

BOOL CContainer::IsDeviceRemoved() { return m_pToken ? m_pToken->IsRemoved() : TRUE; }

CVRV CContainer::GetContainerInfo(ContainerRecord* pRecord) {
  if (pRecord == nullptr) return CVR_INVALID_PARAMETER;
  std::memcpy(pRecord, &m_record, sizeof(m_record));
  return CVR_OK;
}

CVRV CContainer::GetFlags(DWORD* pdwFlags) {
  if (pdwFlags == nullptr) return CVR_INVALID_PARAMETER;
  *pdwFlags = m_dwFlags;
  return CVR_OK;
}

CVRV CContainer::WriteData(const BYTE* pbData, DWORD* pdwLen) {
  if (m_bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_NO_CONTAINER_RECORD;
  if (pbData == nullptr || pdwLen == nullptr || *pdwLen == 0 || *pdwLen > kMaxDataLen) return CVR_DATA_INVALID;
  if (m_record.bDataFile != 1) return CVR_DATA_FILE_ABSENT;
  IDevice* pDevice = m_pToken ? m_pToken->GetDevice() : nullptr;
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  return pDevice->WriteFile(static_cast<WORD>(FID_CONTDATA_BASE + m_bIndex), 0, pbData, *pdwLen, CV_FILE_MODE_PLAIN);
}

CVRV CContainer::ExportCert(DWORD*, DWORD*, BYTE*, DWORD*) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::GenKeyPair(DWORD*, DWORD*, IKey**) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::GetUserKey(DWORD*, IKey**) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::GenSessionKey(DWORD*, DWORD*, IKey**) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::ImportSessionKey(DWORD*, DWORD*, const BYTE*, DWORD, IKey**) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::ImportTmpPubKey(DWORD*, DWORD*, const BYTE*, DWORD, IKey**) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::ImportKeyPair(DWORD*, DWORD*, const BYTE*, DWORD, const BYTE*, DWORD, IKey**) {
  return CVR_NOT_SUPPORTED;
}
CVRV CContainer::SetKeyParam(IKey*, DWORD*, const BYTE*) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::GetKeyParam(IKey*, DWORD*, BYTE*, DWORD*) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::DuplicateKey(IKey*, IKey**) { return CVR_NOT_SUPPORTED; }
// Nothing was handed out, so nothing is listed to destroy.
CVRV CContainer::DestroyKey(IKey*) { return CVR_OK; }
CVRV CContainer::CreateHash(DWORD*, IKey*, IHash**) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::DuplicateHash(IHash*, IHash**) { return CVR_NOT_SUPPORTED; }
CVRV CContainer::DestroyHash(IHash*) { return CVR_OK; }

CVRV CContainer::CheckHandle(void** ppHandle, DWORD* pdwType) {
  if (ppHandle == nullptr || pdwType == nullptr) return CVR_INVALID_PARAMETER;
  if (*pdwType != CV_HANDLE_HASH && *pdwType != CV_HANDLE_KEY) return CVR_INVALID_PARAMETER;
  return CVR_INVALID_HANDLE;
}

CVRV CContainer::ReLogin(DWORD dwForce) { return m_pToken ? m_pToken->ReLogin(dwForce) : CVR_OK; }
