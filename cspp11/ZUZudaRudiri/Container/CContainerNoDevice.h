/*
 * Declares the tokenless counterpart of CContainer behind the same base interface, so callers can
 * use either through CContainerBase. It adds no data members: the constructor only fills fields
 * inherited from the base, and there are no key or hash lists to clean up.
 */
#pragma once
// The container of a verification context acquired without a token: it answers the provider
// parameters and refuses everything that needs a device with CVR_NO_DEVICE.
#include "ZUZudaRudiri/ContainerBase/CContainerBase.h"

class CContainerNoDevice : public CContainerBase {
 public:
  // Passes a null token to the base and keeps dwFlags in the inherited m_dwFlags.
  explicit CContainerNoDevice(DWORD dwFlags);
  ~CContainerNoDevice() override;

  // Deletes the object, so it must have been created with new and must not be used afterwards.
  void Release() override;
  // Returns null, which callers have to test before using the token.
  IToken* GetToken() override;
  BOOL IsDeviceRemoved() override;
  CVRV GetContainerInfo(ContainerRecord* pRecord) override;
  CVRV GetFlags(DWORD* pdwFlags) override;
  CVRV WriteData(const BYTE* pbData, DWORD* pdwLen) override;
  CVRV ExportCert(DWORD* pdwWhat, DWORD* pdwWhich, BYTE* pbOut, DWORD* pdwLen) override;
  CVRV GenKeyPair(DWORD* pdwAlgID, DWORD* pdwKeySpec, IKey** ppKey) override;
  CVRV GetUserKey(DWORD* pdwKeySpec, IKey** ppKey) override;
  CVRV GenSessionKey(DWORD* pdwAlgID, DWORD* pdwFlags, IKey** ppKey) override;
  CVRV ImportSessionKey(DWORD* pdwAlgID, DWORD* pdwFlags, const BYTE* pbBlob, DWORD dwBlobLen, IKey** ppKey) override;
  CVRV ImportTmpPubKey(DWORD* pdwAlgID, DWORD* pdwKeySpec, const BYTE* pbBlob, DWORD dwBlobLen, IKey** ppKey) override;
  CVRV ImportKeyPair(DWORD* pdwAlgID, DWORD* pdwKeySpec, const BYTE* pbPriFile, DWORD dwPriLen, const BYTE* pbPubFile,
                     DWORD dwPubLen, IKey** ppKey) override;
  CVRV SetKeyParam(IKey* pKey, DWORD* pdwParam, const BYTE* pbData, DWORD dwDataLen) override;
  CVRV GetKeyParam(IKey* pKey, DWORD* pdwParam, BYTE* pbOut, DWORD* pdwLen) override;
  CVRV DuplicateKey(IKey* pKey, IKey** ppKey) override;
  CVRV DestroyKey(IKey* pKey) override;
  CVRV CreateHash(DWORD* pdwAlgID, IKey* pKey, IHash** ppHash) override;
  CVRV DuplicateHash(IHash* pHash, IHash** ppHash) override;
  CVRV DestroyHash(IHash* pHash) override;
  CVRV CheckHandle(void** ppHandle, DWORD* pdwType) override;
  // The one operation here that reports CVR_OK, since there is no login to renew.
  CVRV ReLogin(DWORD dwForce) override;
};
