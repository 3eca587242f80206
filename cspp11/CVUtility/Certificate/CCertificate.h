/*
 * Holds one certificate's bytes in a fixed buffer inside the object, with the type that decides
 * its store.
 */
#pragma once
#include "CVUtility/Certificate/ICertificate.h"

class CCertificate : public ICertificate {
 public:
  CCertificate(DWORD dwType, const BYTE* pbDer, DWORD dwLength);

  CVRV AddToCache(const char** ppszSerial) override;
  CVRV Reserved() override;
  CVRV View(HWND hParent) override;
  void Release() override;
  CVRV IsInStore() override;
  CVRV UnRegister() override;
  CVRV Register(const char* szProviderName, const char* szContainerName, DWORD dwKeySpecHint) override;
  CVRV GetAttribute(DWORD dwId, void* pOut, DWORD* pdwOutLen, DWORD dwText) override;

  // 1 when the subject is its own issuer, else 0.
  BOOL IsSelfSigned();

 private:
  // Private, so that objects live on the heap and end through Release.
  ~CCertificate() override = default;
  // DER certificates begin with 0x30, so a zero first byte means none.
  bool IsEmpty() const { return m_dwLength == 0 || m_pbCert[0] == 0; }

  BYTE m_pbCert[CV_CERT_MAX_LEN];
  DWORD m_dwLength;
  DWORD m_dwType;
};
