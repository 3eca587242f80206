#pragma once
// A key container on a present token: the object behind a provider handle. It holds one reference
// on its token and a copy of its record, generates and imports the container's RSA key pairs, hands
// out key and hash objects and keeps every one of them (their pointers are the provider's key and
// hash handles), and stores and reads the certificates of its keys and its data file.
#include <vector>

#include "CVCrypto/AlgID.h"
#include "ZUZudaRudiri/ContainerBase/CContainerBase.h"

// What ExportCert reads: 2 the data file, anything else a certificate; which: 1 the exchange key's
// certificate, 3 the signature key's, anything else the exchange key's without its flag test.
constexpr DWORD CV_EXPORT_DATA = 2;
constexpr DWORD CV_EXPORT_CERT_EXCHANGE = 1;
constexpr DWORD CV_EXPORT_CERT_SIGNATURE = 3;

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
  CVRV SetKeyParam(IKey* pKey, DWORD* pdwParam, const BYTE* pbData, DWORD dwDataLen) override;
  CVRV GetKeyParam(IKey* pKey, DWORD* pdwParam, BYTE* pbOut, DWORD* pdwLen) override;
  CVRV DuplicateKey(IKey* pKey, IKey** ppKey) override;
  CVRV DestroyKey(IKey* pKey) override;
  CVRV CreateHash(DWORD* pdwAlgID, IKey* pKey, IHash** ppHash) override;
  CVRV DuplicateHash(IHash* pHash, IHash** ppHash) override;
  CVRV DestroyHash(IHash* pHash) override;
  CVRV CheckHandle(void** ppHandle, DWORD* pdwType) override;
  CVRV ReLogin(DWORD dwForce) override;

  // Stores a DER certificate (dwLength bytes at pbDer) for a key pair of this container: the card
  // file, the record, the user's certificate store and the token's certificate cache. A certificate
  // it replaces is put back when the new one cannot be stored.
  CVRV WriteCert(IKey* pKey, const BYTE* pbDer, DWORD dwLength);
  // The stored certificate of a key pair; a null output asks for the stored length.
  CVRV ReadCert(IKey* pKey, BYTE* pbOut, DWORD* pdwLen);

 private:
  friend class CContainerBase;

  IDevice* __Device();
  // k (0 exchange, 1 signature) of a KeySpec 1 or 2.
  static DWORD __KeyOfSpec(DWORD dwKeySpec) { return dwKeySpec == 2 ? 1 : 0; }
  // 0 when the key is an RSA key pair of this container's files, else the refusal.
  CVRV __CheckCertKey(IKey* pKey);
  // Marks key pair k as complete in a copy of the record, writes it and keeps the copy.
  CVRV __WriteKeyRecord(DWORD k, stdAlgID algID, bool bSetUsage);
  // Puts a certificate file back as it was (L and L bytes), or, when that fails, clears its flag.
  void __RestoreCert(DWORD k, const std::vector<BYTE>& old);
  // Reads the two-byte length of a certificate or data file and the bytes after it.
  CVRV __ReadLengthPrefixed(WORD wFID, BYTE* pbOut, DWORD* pdwLen, DWORD dwExtra);
  // Makes a key object for one of the session-key operations, with its log lines.
  CVRV __NewSessionObject(stdAlgID algID, DWORD dwKeySpec, const char* szFailFormat, DWORD dwArg, IKey** ppKey);
  void __Hand(IKey* pKey, IKey** ppKey);

  std::vector<IKey*> m_keys;
  std::vector<IHash*> m_hashes;
};
