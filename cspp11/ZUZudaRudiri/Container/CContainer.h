#pragma once
// A key container on a present token: the object behind a provider handle. It holds one reference
// on its token and a copy of its record.
//
// Keys, hashes, certificates and the provider parameters are added by the container's key layer;
// until then those operations answer CVR_NOT_SUPPORTED and no key or hash handle is known.
#include "ZUZudaRudiri/ContainerBase/CContainerBase.h"

class CContainer : public CContainerBase {
 public:
  explicit CContainer(IToken* pToken);
  ~CContainer() override;

  void Release() override;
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
  CVRV SetKeyParam(IKey* pKey, DWORD* pdwParam, const BYTE* pbData) override;
  CVRV GetKeyParam(IKey* pKey, DWORD* pdwParam, BYTE* pbOut, DWORD* pdwLen) override;
  CVRV DuplicateKey(IKey* pKey, IKey** ppKey) override;
  CVRV DestroyKey(IKey* pKey) override;
  CVRV CreateHash(DWORD* pdwAlgID, IKey* pKey, IHash** ppHash) override;
  CVRV DuplicateHash(IHash* pHash, IHash** ppHash) override;
  CVRV DestroyHash(IHash* pHash) override;
  CVRV CheckHandle(void** ppHandle, DWORD* pdwType) override;
  CVRV ReLogin(DWORD dwForce) override;

 private:
  friend class CContainerBase;
};
