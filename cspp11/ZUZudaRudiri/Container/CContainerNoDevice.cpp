/*
 * Gives fixed answers for a container that has no token: GetToken yields null, IsDeviceRemoved
 * yields TRUE, ReLogin succeeds and the other operations return CVR_NO_DEVICE. The refusals look
 * at no argument and write no output, so a caller must not read its output variables afterwards.
 * CContainer differs here, since its key and hash calls null a valid output pointer before they
 * start work.
 */
#include "ZUZudaRudiri/Container/CContainerNoDevice.h"

CContainerNoDevice::CContainerNoDevice(DWORD dwFlags) : CContainerBase(nullptr) {
  m_dwFlags = dwFlags;
  // Marks the object as having no record on a card.
  m_bIndex = CV_CONTAINER_NO_INDEX;
}

CContainerNoDevice::~CContainerNoDevice() = default;

void CContainerNoDevice::Release() { delete this; }
IToken* CContainerNoDevice::GetToken() { return nullptr; }
BOOL CContainerNoDevice::IsDeviceRemoved() { return TRUE; }
CVRV CContainerNoDevice::GetContainerInfo(ContainerRecord*) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::GetFlags(DWORD*) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::WriteData(const BYTE*, DWORD*) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::ExportCert(DWORD*, DWORD*, BYTE*, DWORD*) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::GenKeyPair(DWORD*, DWORD*, IKey**) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::GetUserKey(DWORD*, IKey**) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::GenSessionKey(DWORD*, DWORD*, IKey**) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::ImportSessionKey(DWORD*, DWORD*, const BYTE*, DWORD, IKey**) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::ImportTmpPubKey(DWORD*, DWORD*, const BYTE*, DWORD, IKey**) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::ImportKeyPair(DWORD*, DWORD*, const BYTE*, DWORD, const BYTE*, DWORD, IKey**) {
  return CVR_NO_DEVICE;
}
CVRV CContainerNoDevice::SetKeyParam(IKey*, DWORD*, const BYTE*, DWORD) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::GetKeyParam(IKey*, DWORD*, BYTE*, DWORD*) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::DuplicateKey(IKey*, IKey**) { return CVR_NO_DEVICE; }
// Even the destroy calls refuse, where CContainer answers CVR_OK for an unknown pointer; this
// object hands out no keys or hashes that could need releasing.
CVRV CContainerNoDevice::DestroyKey(IKey*) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::CreateHash(DWORD*, IKey*, IHash**) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::DuplicateHash(IHash*, IHash**) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::DestroyHash(IHash*) { return CVR_NO_DEVICE; }
CVRV CContainerNoDevice::CheckHandle(void**, DWORD*) { return CVR_NO_DEVICE; }
// Success matches what CContainer::ReLogin returns when it has no token.
CVRV CContainerNoDevice::ReLogin(DWORD) { return CVR_OK; }
