// The certificates of the container's key pairs and its data file: card files of a two-byte
// big-endian length L followed by L bytes, flagged in the record, and registered in the user's
// certificate store and the token's certificate cache.
#include <cstdio>
#include <cstring>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVUtility/CVUtil.h"
#include "CVUtility/Certificate/ICertificate.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/ContainerBase/CertFile.h"
#include "ZUZudaRudiri/ContainerBase/ContainerChangeNotify.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

constexpr DWORD kPrefixLen = CV_CERT_FILE_PREFIX_LEN;
constexpr BYTE kCertUsage[2] = {1, 2};

// The whole length of a DER SEQUENCE from its header, when it is one with a one- or two-byte
// length (30 81 n or 30 82 hi lo) and lies within the dwAvail bytes at pb.
bool DerLength(const BYTE* pb, DWORD dwAvail, DWORD* pdwLen) {
  if (dwAvail < 3 || pb[0] != 0x30) return false;
  DWORD len = 0;
  if (pb[1] == 0x82 && dwAvail >= 4)
    len = 256u * pb[2] + pb[3] + 4;
  else if (pb[1] == 0x81)
    len = pb[2] + 3u;
  else
    return false;
  if (len > dwAvail) return false;
  *pdwLen = len;
  return true;
}

WORD CertFID(BYTE bIndex, DWORD k) { return CertFileFID(bIndex, k); }

class CCertHolder {
 public:
  ~CCertHolder() { Reset(); }
  ICertificate** Out() { return &m_p; }
  ICertificate* operator->() const { return m_p; }
  void Reset() {
    if (m_p) m_p->Release();
    m_p = nullptr;
  }

 private:
  ICertificate* m_p = nullptr;
};

}  // namespace

CVRV CContainer::__CheckCertKey(IKey* pKey) {
  if (pKey == nullptr) return CVR_INVALID_PARAMETER;
  if (m_bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_NO_CONTAINER_RECORD;
  const stdAlgID algID = pKey->GetAlgID();
  // Only a pair of this container's key files has a certificate here: a key without files (index
  // 0xFFFF) or of another index would name another container's files.
  if (pKey->GetKeyIndex() != m_bIndex || !StdAlgIsRsaPair(algID)) return CVR_KEY_NOT_USABLE;
  return CVR_OK;
}

CVRV CContainer::__ReadLengthPrefixed(WORD wFID, BYTE* pbOut, DWORD* pdwLen, DWORD dwExtra) {
  return ReadLengthPrefixedFile(__Device(), wFID, pbOut, pdwLen, dwExtra);
}

CVRV CContainer::SetKeyParam(IKey* pKey, DWORD* pdwParam, const BYTE* pbData, DWORD dwDataLen) {
  if (pKey == nullptr || pdwParam == nullptr) return CVR_INVALID_PARAMETER;
  if (*pdwParam != KP_CERTIFICATE) return pKey->SetParam(pdwParam, pbData);
  const CVRV rv = WriteCert(pKey, pbData, dwDataLen);
  if (rv == CVR_OK && m_pToken != nullptr) {
    m_pToken->NotifyObjectChanged();
    BroadcastContainerChange();
  }
  return rv;
}

CVRV CContainer::GetKeyParam(IKey* pKey, DWORD* pdwParam, BYTE* pbOut, DWORD* pdwLen) {
  if (pKey == nullptr || pdwParam == nullptr) return CVR_INVALID_PARAMETER;
  if (*pdwParam != KP_CERTIFICATE) return pKey->GetParam(pdwParam, pbOut, pdwLen);
  return ReadCert(pKey, pbOut, pdwLen);
}

CVRV CContainer::WriteCert(IKey* pKey, const BYTE* pbDer, DWORD dwLength) {
  if (pKey == nullptr || pbDer == nullptr) return CVR_INVALID_PARAMETER;
  CVRV rv = __CheckCertKey(pKey);
  if (rv != CVR_OK) return rv;
  // The certificate is taken from its DER header, which must lie within the caller's bytes, and
  // the file it needs must have a size CREATE FILE can express.
  DWORD n = 0;
  if (!DerLength(pbDer, dwLength, &n)) return CVR_CERT_INVALID;
  if (n + CV_CERT_FILE_SLACK > CV_MAX_FILE_SIZE) return CVR_DATA_LEN_INVALID;
  IDevice* pDevice = __Device();
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  char szSerial[CV_SN_BUFFER] = {};
  DWORD dwSlot = 0;
  if ((rv = pDevice->GetSN(szSerial)) != CVR_OK) return rv;
  if ((rv = pDevice->GetSlotID(&dwSlot)) != CVR_OK) return rv;

  CCertHolder cert;
  const DWORD type = CV_CERT_TYPE_USER;
  const DWORD objLen = n < CV_CERT_MAX_LEN ? n : CV_CERT_MAX_LEN;
  if ((rv = ICertificate::CreateICertificate(&type, pbDer, &objLen, cert.Out())) != CVR_OK) return rv;
  // Buffers for the longest names the certificate utility answers: a long name is not a reason
  // to refuse the certificate (the record keeps its first 64 bytes).
  char szSubject[CV_CERT_SUBJECT_TEXT_LEN] = {}, szIssuer[CV_CERT_ISSUER_TEXT_LEN] = {};
  DWORD len = sizeof(szSubject);
  if ((rv = cert->GetAttribute(CERT_ATTR_SUBJECT, szSubject, &len, 1)) != CVR_OK) return rv;
  len = sizeof(szIssuer);
  if ((rv = cert->GetAttribute(CERT_ATTR_ISSUER, szIssuer, &len, 1)) != CVR_OK) return rv;
  if (szSubject[0] == '\0' || szIssuer[0] == '\0') {
    // Callers take such a certificate as stored; nothing is written.
    CVLOG_WRN("CContainer::WriteCert. The certificate has no subject or issuer name; it is not stored.");
    return CVR_OK;
  }

  const DWORD k = __KeyOfSpec(pKey->GetKeySpec());
  const WORD wFID = CertFID(m_bIndex, k);
  // The certificate being replaced is kept until the new one is stored, and put back otherwise.
  // One that cannot be read could not be put back, so it is not deleted; one whose stored length
  // does not fit its file is not a certificate any more and goes.
  std::vector<BYTE> old;
  if (m_record.bCert[k] == 1) {
    DWORD oldLen = 0;
    rv = __ReadLengthPrefixed(wFID, nullptr, &oldLen, 0);
    if (rv == CVR_OK && oldLen != 0) {
      old.resize(oldLen);
      rv = __ReadLengthPrefixed(wFID, old.data(), &oldLen, 0);
    }
    if (rv != CVR_OK || old.empty()) {
      old.clear();
      if (rv != CVR_OK && rv != CVR_CERT_INVALID) {
        CVLOG_ERR("CContainer::WriteCert. The certificate being replaced cannot be read. rv = 0x%08x", rv);
        return rv;
      }
      CVLOG_WRN("CContainer::WriteCert. The certificate being replaced is malformed; it is not kept.");
    }
    if ((rv = pDevice->DeleteEF(wFID)) != CVR_OK) return rv;
  }

  ContainerRecord record;
  std::memcpy(&record, &m_record, sizeof(record));
  ContainerKeyInfo& info = record.keyInfo[k];
  char szName[CV_CERT_SUBJECT_TEXT_LEN] = {};
  BYTE id[sizeof(info.id)] = {};
  len = sizeof(szName);
  CVRV rvInfo = cert->GetAttribute(CERT_ATTR_SUBJECT, szName, &len, 1);
  if (rvInfo == CVR_OK) {
    len = sizeof(id);
    rvInfo = cert->GetAttribute(CERT_ATTR_SUBJECT_KEY_ID, id, &len, 0);
  }
  if (rvInfo != CVR_OK) CVLOG_WRN("Get Key Info failed! rv = 0x%08x", rvInfo);
  std::memcpy(info.subject, szName, sizeof(info.subject));
  std::memcpy(info.id, id, sizeof(info.id));

  if ((rv = WriteCertFile(pDevice, wFID, pbDer, n)) != CVR_OK) {
    __RestoreCert(k, old);
    return rv;
  }
  record.bState = CV_CONTAINER_STATE_CERT;
  record.bCert[k] = 1;
  record.bUsage[k] = kCertUsage[k];
  if ((rv = WriteContainerRecord(&record)) != CVR_OK) {
    pDevice->DeleteEF(wFID);
    __RestoreCert(k, old);
    return rv;
  }
  std::memcpy(&m_record, &record, sizeof(record));

  char szContainer[CV_SLOT_CONTAINER_NAME_SIZE];
  char szRecordName[CV_CONTAINER_RECORD_NAME_LEN + 1];
  ContainerRecordName(m_record, szRecordName);
  FormatSlotContainerName(szContainer, static_cast<int32_t>(dwSlot), szRecordName);
  cert->Register(CV_CERT_PROVIDER_NAME, szContainer, k == 1 ? CV_CERT_HINT_SIGNATURE : CV_CERT_HINT_EXCHANGE);
  const char* pszSerial = szSerial;
  cert->AddToCache(&pszSerial);
  return CVR_OK;
}

void CContainer::__RestoreCert(DWORD k, const std::vector<BYTE>& old) {
  if (m_record.bCert[k] != 1) return;
  IDevice* pDevice = __Device();
  const WORD wFID = CertFID(m_bIndex, k);
  if (!old.empty() && WriteCertFile(pDevice, wFID, old.data(), static_cast<DWORD>(old.size())) == CVR_OK) return;
  // The old certificate is gone: the record must not claim it.
  CVLOG_ERR("CContainer::WriteCert. The replaced certificate cannot be put back; its flag is cleared.");
  ContainerRecord record;
  std::memcpy(&record, &m_record, sizeof(record));
  record.bCert[k] = 0;
  if (WriteContainerRecord(&record) == CVR_OK) std::memcpy(&m_record, &record, sizeof(record));
}

CVRV CContainer::ReadCert(IKey* pKey, BYTE* pbOut, DWORD* pdwLen) {
  if (pdwLen == nullptr) return CVR_INVALID_PARAMETER;
  CVRV rv = __CheckCertKey(pKey);
  if (rv != CVR_OK) return rv;
  const DWORD k = __KeyOfSpec(pKey->GetKeySpec());
  if (m_record.bCert[k] != 1) return CVR_CERT_ABSENT;
  rv = __ReadLengthPrefixed(CertFID(m_bIndex, k), pbOut, pdwLen, 0);
  if (rv != CVR_OK || pbOut == nullptr) return rv;
  DWORD der = 0;
  if (!DerLength(pbOut, *pdwLen, &der)) {
    *pdwLen = 0;
    return CVR_CERT_INVALID;
  }
  *pdwLen = der;
  return CVR_OK;
}

CVRV CContainer::ExportCert(DWORD* pdwWhat, DWORD* pdwWhich, BYTE* pbOut, DWORD* pdwLen) {
  if (pdwWhat == nullptr || pdwWhich == nullptr || pdwLen == nullptr) return CVR_INVALID_PARAMETER;
  if (m_bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_NO_CONTAINER_RECORD;
  const bool bData = *pdwWhat == CV_EXPORT_DATA;
  WORD wFID = CertFID(m_bIndex, 0);
  bool bPresent = true;
  if (bData) {
    wFID = static_cast<WORD>(FID_CONTDATA_BASE + m_bIndex);
    bPresent = m_record.bDataFile == 1;
  } else if (*pdwWhich == CV_EXPORT_CERT_EXCHANGE) {
    bPresent = m_record.bCert[0] == 1;
  } else if (*pdwWhich == CV_EXPORT_CERT_SIGNATURE) {
    wFID = CertFID(m_bIndex, 1);
    bPresent = m_record.bCert[1] == 1;
  }
  if (!bPresent) {
    *pdwLen = 0;
    return CVR_CERT_ABSENT;
  }
  // The size asked for keeps room for the length prefix and two bytes more.
  CVRV rv = __ReadLengthPrefixed(wFID, pbOut, pdwLen, kPrefixLen + 2);
  if (rv != CVR_OK || pbOut == nullptr) return rv;
  // The data file holds any bytes; a certificate must be whole within what was read.
  if (bData) return CVR_OK;
  DWORD der = 0;
  if (!DerLength(pbOut, *pdwLen, &der)) {
    CVLOG_ERR("CContainer::ExportCert. Data in cert buffer is invalid.");
    *pdwLen = 0;
    return CVR_CERT_INVALID;
  }
  *pdwLen = der;
  return CVR_OK;
}
