#pragma once
// A key container of a token (the object behind a provider handle), and the static operations
// that list, find, create and delete containers on a token or directly on a device.
//
// The order of the operations is the container's slot order: slot N is the N-th declared
// operation (the virtual destructor is slot 0). Do not reorder, insert or remove.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"

class IToken;
class IDevice;
class IKey;
class IHash;

// Acquire flags that choose the container mode (the rest stay in the acquire flags).
constexpr DWORD CV_CRYPT_NEWKEYSET = 0x8;
constexpr DWORD CV_CRYPT_DELETEKEYSET = 0x10;
constexpr DWORD CV_CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CV_CRYPT_MODE_MASK = 0xF0000018;
// Handle kinds of CheckHandle.
constexpr DWORD CV_HANDLE_HASH = 1;
constexpr DWORD CV_HANDLE_KEY = 2;

class IContainer {
 public:
  /* 0 */ virtual ~IContainer() {}
  /* 1 */ virtual void Release() = 0;
  /* 2 */ virtual IToken* GetToken() = 0;
  /* 3 */ virtual BOOL IsDeviceRemoved() = 0;
  // Copies the 265-byte record.
  /* 4 */ virtual CVRV GetContainerInfo(ContainerRecord* pRecord) = 0;
  /* 5 */ virtual CVRV GetFlags(DWORD* pdwFlags) = 0;
  /* 6 */ virtual CVRV WriteData(const BYTE* pbData, DWORD* pdwLen) = 0;
  /* 7 */ virtual CVRV ExportCert(DWORD* pdwWhat, DWORD* pdwWhich, BYTE* pbOut, DWORD* pdwLen) = 0;
  /* 8 */ virtual CVRV GenKeyPair(DWORD* pdwAlgID, DWORD* pdwKeySpec, IKey** ppKey) = 0;
  /* 9 */ virtual CVRV GetUserKey(DWORD* pdwKeySpec, IKey** ppKey) = 0;
  /* 10 */ virtual CVRV GenSessionKey(DWORD* pdwAlgID, DWORD* pdwFlags, IKey** ppKey) = 0;
  /* 11 */ virtual CVRV ImportSessionKey(DWORD* pdwAlgID, DWORD* pdwFlags, const BYTE* pbBlob, DWORD dwBlobLen,
                                         IKey** ppKey) = 0;
  /* 12 */ virtual CVRV ImportTmpPubKey(DWORD* pdwAlgID, DWORD* pdwKeySpec, const BYTE* pbBlob, DWORD dwBlobLen,
                                        IKey** ppKey) = 0;
  /* 13 */ virtual CVRV ImportKeyPair(DWORD* pdwAlgID, DWORD* pdwKeySpec, const BYTE* pbPriFile, DWORD dwPriLen,
                                      const BYTE* pbPubFile, DWORD dwPubLen, IKey** ppKey) = 0;
  // dwDataLen is the number of bytes at pbData the caller holds (a certificate's DER is not read
  // beyond it).
  /* 14 */ virtual CVRV SetKeyParam(IKey* pKey, DWORD* pdwParam, const BYTE* pbData, DWORD dwDataLen) = 0;
  /* 15 */ virtual CVRV GetKeyParam(IKey* pKey, DWORD* pdwParam, BYTE* pbOut, DWORD* pdwLen) = 0;
  /* 16 */ virtual CVRV DuplicateKey(IKey* pKey, IKey** ppKey) = 0;
  /* 17 */ virtual CVRV DestroyKey(IKey* pKey) = 0;
  /* 18 */ virtual CVRV CreateHash(DWORD* pdwAlgID, IKey* pKey, IHash** ppHash) = 0;
  /* 19 */ virtual CVRV DuplicateHash(IHash* pHash, IHash** ppHash) = 0;
  /* 20 */ virtual CVRV DestroyHash(IHash* pHash) = 0;
  /* 21 */ virtual CVRV CheckHandle(void** ppHandle, DWORD* pdwType) = 0;
  /* 22 */ virtual CVRV ReLogin(DWORD dwForce) = 0;
  /* 23 */ virtual CVRV GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) = 0;
  /* 24 */ virtual CVRV SetProvParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags) = 0;

  // ---- The container directory -------------------------------------------------------------------
  // The names of the used records in index order (64 bytes each); null names asks for the count.
  static CVRV EnumIContainer(IToken* pToken, char (*pNames)[CV_CONTAINER_RECORD_NAME_LEN], DWORD* pdwCount);
  // The first used record whose name matches (prefix rule): 0 and its index, or
  // CVR_CONTAINER_NOT_FOUND.
  static CVRV FindIContainer(IToken* pToken, const char* szName, BYTE* pbIndex);
  static CVRV FindIContainer(IDevice* pDevice, const char* szName, DWORD* pdwIndex);
  // The first free record, or CVR_CONTAINER_FULL.
  static CVRV GetFreeIndex(IToken* pToken, BYTE* pbIndex);
  static CVRV GetFreeIndex(IDevice* pDevice, DWORD* pdwIndex);
  // The PKCS#11 creation: the key files and a record that holds only the name (state 0, marked
  // used by the first key written). The index of the record out.
  static CVRV CreateIContainer(IDevice* pDevice, const char* szName, DWORD* pdwIndex);
  // Deletes the container of exactly that name with its key, certificate and data files.
  static CVRV DeleteIContainer(IToken* pToken, const char* szName);
  static CVRV DeleteIContainerOnDevice(IDevice* pDevice, const char* szName);
  // Deletes every container in state 1 (records in state 2 stay).
  static CVRV DeleteAllIContainers(IToken* pToken);

  // The whole container-information file into *pFile (zeroed first) and the number of whole
  // records the card returned: a file shorter than the six records (the default layout's 1060
  // bytes hold four) has no records beyond it, which then count as neither free nor used.
  static CVRV ReadContainerFile(IDevice* pDevice, ContainerFile* pFile, DWORD* pdwRecords);
  // One record at 265 * index (read: CVR_NO_CONTAINER_RECORD when the file does not hold it whole).
  static CVRV ReadContainerRecord(IDevice* pDevice, BYTE bIndex, ContainerRecord* pRecord);
  static CVRV WriteContainerRecord(IDevice* pDevice, BYTE bIndex, const ContainerRecord* pRecord);
};
