#pragma once
// What every container object shares: its acquire flags, its token (one reference held), a copy
// of its record with the record's index, the enumeration state of the provider parameters; the
// provider's ways to create and open containers; and the preparation of a new container by mode.
#include "ZUZudaRudiri/ContainerBase/IContainer.h"

class CContainerBase : public IContainer {
 public:
  // The provider's creation (CRYPT_NEWKEYSET): a new container under a name no record matches.
  static CVRV CreateContainer(IToken* pToken, const char* szName, DWORD* pdwFlags, IContainer** ppContainer);
  // The provider's opening: by name (flags 0), or a verification context (CRYPT_VERIFYCONTEXT, no
  // name) on a token or, without a token, on no device.
  static CVRV OpenContainer(IToken* pToken, const char* szName, DWORD* pdwFlags, IContainer** ppContainer);

  CVRV GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) override;
  CVRV SetProvParam(DWORD dwParam, const BYTE* pbData, DWORD dwFlags) override;

  BYTE GetRecordIndex() const { return m_bIndex; }

 protected:
  // Takes a reference on the token (null for a container without a device).
  explicit CContainerBase(IToken* pToken);
  ~CContainerBase() override;
  CContainerBase(const CContainerBase&) = delete;
  CContainerBase& operator=(const CContainerBase&) = delete;

  // Stores the flags and the index and prepares the container by mode: CRYPT_NEWKEYSET makes its
  // files and record, CRYPT_VERIFYCONTEXT needs no record, 0 reads the record of an existing one.
  // pKnown, when given, is the record at the index as the caller has just read it from the card:
  // it is not read a second time.
  CVRV InitContainer(DWORD* pdwFlags, const char* szName, BYTE* pbIndex, const ContainerRecord* pKnown = nullptr);
  // Writes the record copy back at its index.
  CVRV WriteContainerRecord(const ContainerRecord* pRecord);

  DWORD m_dwFlags;
  IToken* m_pToken;
  ContainerRecord m_record;
  BYTE m_bIndex;
  char m_szNames[CV_CONTAINER_RECORD_COUNT][CV_CONTAINER_RECORD_NAME_LEN];
  DWORD m_dwNameCount;
  DWORD m_dwEnumContainers;
  DWORD m_dwEnumAlgs;
  DWORD m_dwEnumAlgsEx;
};
