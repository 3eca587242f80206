/*
 * Holds an X.509 certificate as an object, in memory or on the card as the certificate of a key
 * container. SetAttrValue is the way in: creation with a card file loads the certificate from it,
 * while creation without one takes subject and value from the template. New token objects and
 * token copies then go to the card through _StoreOnSCard, which chooses the container by the
 * label. Both writers end in __StoreInSlot, and Destroy takes the certificate out of the
 * container's record again. The flags in that record are the shared state that tells whether a
 * place is taken.
 */
#include "ZUZudaRudiri/Object/ObjCertPubKey.h"

#include <cstring>
#include <memory>
#include <new>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVUtility/CVUtil.h"
#include "CVUtility/Certificate/ICertificate.h"
#include "ZUZudaRudiri/ContainerBase/CertFile.h"
#include "ZUZudaRudiri/ContainerBase/ContainerChangeNotify.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"

namespace {

// A key (or container) whose certificate place is taken already: the certificate there stays, and
// the new one is refused rather than reported as stored.
constexpr CK_RV kPlaceTaken = CKR_ATTRIBUTE_VALUE_INVALID;
// A certificate shorter than this is not taken out of the store by Destroy.
constexpr size_t kMinStoredCertLen = 20;
// Which place a label ending in "Cert0", "Cert1" or "Cert2" names.
constexpr CK_ULONG kWhichRoot = 0;
constexpr size_t kSuffixLen = 5;  // "CertN"

// Owns one ICertificate reference and releases it at the end of the scope, so the many early
// returns need no cleanup. A holder must not be copied, as both copies would release the same
// reference.
class CCertHolder {
 public:
  ~CCertHolder() {
    if (m_p) m_p->Release();
  }
  // For the creating call to write into. A reference already held is not released first, so use it
  // once per holder.
  ICertificate** Out() { return &m_p; }
  ICertificate* get() const { return m_p; }
  ICertificate* operator->() const { return m_p; }

 private:
  ICertificate* m_p = nullptr;
};

// Both inputs must have n readable bytes, since a zero byte does not end the comparison. Only A to
// Z are folded, independent of the locale.
bool AsciiEqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A label that ends in "Cert0", "Cert1" or "Cert2" (any case) names the container before it and
// the place: 0 the root certificate, 1 the exchange key, 2 the signature key. -1 for other labels.
int CertPlaceOfLabel(const char* szLabel, size_t* pcbName) {
  // For "WorkCert2" n is 9, so the name length is 4 ("Work") and the result is 2. A bare "Cert1"
  // is accepted with name length 0, and the empty name is refused later by
  // _WriteCertToContainerByLabel. The name length is written only when a place is returned.
  const size_t n = std::strlen(szLabel);
  if (n < kSuffixLen) return -1;
  const char* pSuffix = szLabel + n - kSuffixLen;
  if (!AsciiEqualNoCase(pSuffix, "cert", 4) || pSuffix[4] < '0' || pSuffix[4] > '2') return -1;
  *pcbName = n - kSuffixLen;
  return pSuffix[4] - '0';
}

// The record of exactly that name among the records read.
bool FindRecord(const ContainerFile& file, DWORD dwRecords, const char* szName, DWORD* pdwIndex) {
  // The bound is both the number of records read and the size of the array. If a name occurred
  // twice, the lower index would win.
  for (DWORD i = 0; i < dwRecords && i < CV_CONTAINER_RECORD_COUNT; ++i) {
    if (ContainerNameEquals(file.records[i], szName)) {
      *pdwIndex = i;
      return true;
    }
  }
  return false;
}

// The state byte once the certificate flags changed: 2 while a certificate remains, else 1 while
// any key or the root certificate remains, else 0 (the record is free again).
BYTE RecordState(const ContainerRecord& record) {
  // The root certificate does not count here: a record with no key certificate but bDataFile set
  // gets CV_CONTAINER_STATE_CREATED.
  if (record.bCert[0] != 0 || record.bCert[1] != 0) return CV_CONTAINER_STATE_CERT;
  const BYTE bAny = CV_CONTAINER_KEY_PUBLIC | CV_CONTAINER_KEY_PRIVATE;
  if ((record.bKeyFlags[0] & bAny) != 0 || (record.bKeyFlags[1] & bAny) != 0 || record.bDataFile != 0)
    return CV_CONTAINER_STATE_CREATED;
  return CV_CONTAINER_STATE_FREE;
}

// The source of an empty value: its length reads 0 also for a NULL value pointer.
const CK_BYTE kNothing = 0;

const char kSetName[] = "CCerificateX509::SetAttrValue";
const char kCreateName[] = "CCerificateX509::_SetAttrValueForCreate";
// __StoreInSlot logs under this name too, so its messages also appear for stores that came through
// _WriteCertToContainerByLabel.
const char kWriteName[] = "CCerificateX509::_WriteCertToSCard";

}  // namespace

CCerificateX509::CCerificateX509(IDevice* pOwner) : CObjCert(pOwner) {}

CCerificateX509::~CCerificateX509() = default;

IObject* CCerificateX509::Make(IDevice* pOwner) { return new (std::nothrow) CCerificateX509(pOwner); }

PFN_CV_OBJECT_MAKER CCerificateX509::Register() { return SetObjectMaker(CV_OBJ_CERT_X509, &CCerificateX509::Make); }

// Gives the content of the first PrintableString (tag 0x13) in a DER name, or the whole input when
// the walk finds none. For 30 0D 31 0B 30 09 06 03 55 04 03 13 02 41 42 the position goes 0, 2, 4,
// 6, then 11 past the object identifier, and the result is 41 42 ("AB").
std::vector<CK_BYTE> CCerificateX509::SubjectText(const CK_BYTE* pbName, CK_ULONG cbName) {
  std::vector<CK_BYTE> whole;
  if (pbName == nullptr || cbName == 0) return whole;
  whole.assign(pbName, pbName + cbName);
  // Each element's length (short or long form) is taken from its header and bounded by the bytes
  // that remain; an element that runs past them ends the walk.
  CK_ULONG p = 0;
  while (p < cbName) {
    const CK_ULONG total = DerElementLength(pbName + p, cbName - p);
    // A length of 0 has to end the walk, since the position could not move on from it.
    if (total == 0) break;
    const CK_BYTE L = pbName[p + 1];
    // The short form has a two-byte header. In the long form the low seven bits count the length
    // bytes that follow: 0x82 gives 2 + 2 = 4.
    const CK_ULONG header = L <= 0x80 ? 2 : 2 + (L & 0x7F);
    const CK_BYTE tag = pbName[p];
    if (tag == 0x13) return std::vector<CK_BYTE>(pbName + p + header, pbName + p + total);
    // A SEQUENCE or SET is entered by stepping over its header alone; anything else is skipped
    // whole. No nesting level needs to be remembered, because the end of the last inner element is
    // also the start of the next outer one.
    p += (tag == 0x30 || tag == 0x31) ? header : total;
  }
  return whole;
}

void CCerificateX509::Destroy() {
  if (!IsTokenObject()) {
    QPD310::CObject::Destroy();
    return;
  }
  // This must run while the object still has its value and card file: the value finds the
  // registration and the file number finds the container's record. A failure is logged and handed
  // to FinishDestroy.
  const CK_RV rv = _DeleteCertFromSCard();
  if (rv != CKR_OK) CVLOG_ERR("CCerificateX509::Destroy: _DeleteCertFromSCard failed. rv = 0x%08x", rv);
  FinishDestroy(rv);
}

// The entries are joined by AND and a zero or null count matches every object. The rules differ by
// type: CKA_VALUE goes through the prefix helper, while CKA_ID must agree in full length.
bool CCerificateX509::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    switch (attr.type) {
      case CKA_VALUE:
        bMatch = MatchTemplatePrefix(attr, m_value.data(), static_cast<CK_ULONG>(m_value.size()));
        break;
      case CKA_ISSUER:
        bMatch = MatchDerField(attr, m_issuer);
        break;
      case CKA_SERIAL_NUMBER:
        bMatch = MatchDerField(attr, m_serial);
        break;
      case CKA_SUBJECT:
        bMatch = __MatchSubject(attr);
        break;
      case CKA_ID:
        // An empty id matches an entry of length 0 without looking at its pointer, which may then
        // be null.
        bMatch = attr.ulValueLen == m_id.size() &&
                 (m_id.empty() || (attr.pValue != nullptr && std::memcmp(attr.pValue, m_id.data(), m_id.size()) == 0));
        break;
      default:
        bMatch = CObjCert::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

// A template matches when it is a prefix of the text plus its zero. For the subject "AB", the
// lengths 0 to 3 are possible: "A", "AB" and "AB" with a zero byte match, "ABC" fails on its last
// byte, and four bytes fail at once.
bool CCerificateX509::__MatchSubject(const CK_ATTRIBUTE& attr) const {
  // The text with its terminating zero, as it reads.
  const CK_ULONG cbText = static_cast<CK_ULONG>(m_subject.size());
  if (attr.ulValueLen > cbText + 1) return false;
  if (attr.ulValueLen == 0) return true;
  if (attr.pValue == nullptr) return false;
  const CK_BYTE* pb = static_cast<const CK_BYTE*>(attr.pValue);
  // The comparison stops at the end of the text; a template one byte longer has that byte checked
  // on the last line.
  const CK_ULONG cbCompare = attr.ulValueLen < cbText ? attr.ulValueLen : cbText;
  if (cbCompare != 0 && std::memcmp(pb, m_subject.data(), cbCompare) != 0) return false;
  return attr.ulValueLen <= cbText || pb[cbText] == 0;
}

// A null buffer asks for the length, which counts the terminating zero, so an empty subject reads
// as one zero byte of length 1. A buffer that is too small gets nothing written and loses its
// length to CK_UNAVAILABLE_INFORMATION; the caller must ask again with a null pointer to learn the
// size.
CK_RV CCerificateX509::__ReadSubject(CK_ATTRIBUTE* pAttr) const {
  const CK_ULONG ulLen = static_cast<CK_ULONG>(m_subject.size()) + 1;
  if (pAttr->pValue == nullptr) {
    pAttr->ulValueLen = ulLen;
    return CKR_OK;
  }
  if (pAttr->ulValueLen < ulLen) {
    pAttr->ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_BYTE* pb = static_cast<CK_BYTE*>(pAttr->pValue);
  if (!m_subject.empty()) std::memcpy(pb, m_subject.data(), m_subject.size());
  pb[ulLen - 1] = 0;
  pAttr->ulValueLen = ulLen;
  return CKR_OK;
}

CK_RV CCerificateX509::GetObjectSize(CK_ULONG* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = static_cast<CK_ULONG>(m_value.size());
  return CKR_OK;
}

// Every entry is processed even after one has failed, and the first error is returned. A caller
// may therefore find good values in other entries beside an error code.
CK_RV CCerificateX509::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    CK_ULONG ulLen = 0;
    switch (pAttr->type) {
      case CKA_VALUE:
        ulLen = static_cast<CK_ULONG>(m_value.size());
        rv = CopyAttrValue(pAttr, m_value.empty() ? &kNothing : m_value.data(), &ulLen);
        break;
      case CKA_ISSUER:
        rv = CopyDerField(pAttr, m_issuer);
        break;
      case CKA_SERIAL_NUMBER:
        rv = CopyDerField(pAttr, m_serial);
        break;
      case CKA_SUBJECT:
        rv = __ReadSubject(pAttr);
        break;
      case CKA_ID:
        ulLen = static_cast<CK_ULONG>(m_id.size());
        rv = CopyAttrValue(pAttr, m_id.empty() ? &kNothing : m_id.data(), &ulLen);
        break;
      default:
        rv = CObjCert::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

// The byte fields are copied, so the source and the clone can change independently afterwards.
CK_RV CCerificateX509::Clone(IObject** ppObject) {
  return MakeClone<CCerificateX509>(GetOwnerDevice(), ppObject, [this](CCerificateX509* pClone) {
    pClone->CopyCertFrom(*this);
    pClone->m_subject = m_subject;
    pClone->m_id = m_id;
    pClone->m_issuer = m_issuer;
    pClone->m_serial = m_serial;
    pClone->m_value = m_value;
    // The card file stays the source's: a token copy stores the certificate itself.
    pClone->SetObjectFID(0);
  });
}

CK_RV CCerificateX509::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate,
                                           const CK_ULONG* pulCount) {
  const CK_RV rvCall = CheckValidateCall(pulMode, pTemplate, pulCount, CV_VALIDATE_CERT_MODES);
  if (rvCall != CKR_OK) return rvCall;
  const CK_ULONG ulMode = *pulMode;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      case CKA_VALUE:
      case CKA_SUBJECT:
        // Value and subject can be given at creation alone. SetAttrValue would ignore them in the
        // other modes, since only _SetAttrValueForCreate reads them.
        if (ulMode != SAFE_OBJ_ATTR_CREATE) rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_ISSUER:
      case CKA_SERIAL_NUMBER:
      case CKA_ID:
        break;
      default:
        rv = CObjCert::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Runs in two phases: read and check the template in local copies, then commit and do the work of
// the mode. A set call ends after the commit. A create call loads from the card or takes the
// template's value, and a copy call writes to the card if the object is a token object.
CK_RV CCerificateX509::SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  CVLOG_DBG("Enter %s, ulCount=%d", kSetName, pulCount ? *pulCount : 0);
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;

  // Everything is read into working copies first, so that a failure leaves the object unchanged.
  CV_STORAGE_VALUES values = GetStorageValues();
  CK_CERTIFICATE_TYPE ulCertType = GetCertificateType();
  std::vector<CK_BYTE> id, issuer, serial;
  bool bId = false, bIssuer = false, bSerial = false;
  rv = ReadStorageValues(map, &values, 4);
  // Each step runs only if the ones before it succeeded, so rv keeps the first error.
  if (rv == CKR_OK) rv = ReadCertificateType(map, &ulCertType);
  if (rv == CKR_OK) rv = ReadTemplateBytes(map, CKA_ID, &id, &bId);
  if (rv == CKR_OK) rv = ReadTemplateBytes(map, CKA_ISSUER, &issuer, &bIssuer);
  if (rv == CKR_OK) rv = ReadTemplateBytes(map, CKA_SERIAL_NUMBER, &serial, &bSerial);
  if (rv == CKR_OK && (!KeepOneDerElement(&issuer) || !KeepOneDerElement(&serial))) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rv != CKR_OK) {
    CVLOG_ERR("%s GetValue failed. rv = 0x%08x", kSetName, rv);
    return rv;
  }
  // Both start from the object's present values, so the sentinels remain only if neither the
  // object nor the template supplied a class or type.
  if (values.ulClass == CKO_INVALID || ulCertType == 0xFFFFFFFF) {
    CVLOG_ERR("%s failed. objClass = %d. certType = %d. rv = 0x%08x", kSetName, values.ulClass, ulCertType,
              CKR_TEMPLATE_INCOMPLETE);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // A card file comes only from the object loader's templates, and a certificate's is one of the
  // certificate files of the six records or their root-certificate files.
  if (values.wObjectFID != GetObjectFID() && values.wObjectFID != 0 && !IsCertFileFID(values.wObjectFID) &&
      !IsRootCertFileFID(values.wObjectFID))
    return CKR_ATTRIBUTE_VALUE_INVALID;

  // The mode is the last thing checked before the object changes; an unknown mode leaves it as it
  // was.
  const CK_ULONG ulMode = *pulMode;
  if (ulMode != SAFE_OBJ_ATTR_SET && ulMode != SAFE_OBJ_ATTR_CREATE && ulMode != SAFE_OBJ_ATTR_COPY)
    return CKR_ARGUMENTS_BAD;
  SetStorageValues(values);
  SetCertificateType(ulCertType);
  // An attribute absent from the template has its flag unset and keeps its present value.
  if (bId) m_id.swap(id);
  if (bIssuer) m_issuer.swap(issuer);
  if (bSerial) m_serial.swap(serial);

  if (ulMode == SAFE_OBJ_ATTR_CREATE) {
    // A token object with a card file stands for a certificate already on the card, so it is read,
    // not written. Storing it again would meet the taken flag in its container's record and be
    // refused.
    if (IsTokenObject() && GetObjectFID() != 0) {
      rv = _ReadAttrValueFormSCard();
      if (rv != CKR_OK) CVLOG_ERR("_ReadAttrValueFormSCard Failed. rv = 0x%08x", rv);
      // The flag follows the load: 1 after a complete read, 0 when any step of it failed.
      SetTrusted(rv == CKR_OK ? 1 : 0);
    } else {
      rv = _SetAttrValueForCreate(map);
      if (rv != CKR_OK) CVLOG_ERR("_SetAttrValueForCreate Failed. rv = 0x%08x", rv);
    }
  } else if (ulMode == SAFE_OBJ_ATTR_COPY && IsTokenObject()) {
    // A token copy has no card file (Clone): it stores the certificate on its own.
    rv = _StoreOnSCard();
  }
  if (rv != CKR_OK)
    CVLOG_ERR("Exit %s. Failed. rv = 0x%08x", kSetName, rv);
  else
    CVLOG_INF("Exit %s. rv = 0x%08x", kSetName, rv);
  return rv;
}

// Reads and checks both attributes before it touches a member. The card step comes last because it
// takes the certificate from m_value and the record's subject from m_subject.
CK_RV CCerificateX509::_SetAttrValueForCreate(const CAttributeMap& map) {
  std::vector<CK_BYTE> subject, value;
  bool bSubject = false, bValue = false;
  CK_RV rv = ReadTemplateBytes(map, CKA_SUBJECT, &subject, &bSubject);
  if (rv == CKR_OK) rv = ReadTemplateBytes(map, CKA_VALUE, &value, &bValue);
  // The value must be one whole DER certificate; bytes after it are not part of it.
  if (rv == CKR_OK && !KeepOneDerElement(&value)) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  // A token certificate needs both for the card; a session one keeps what it was given.
  if (rv == CKR_OK && IsTokenObject() && (!bSubject || !bValue || value.empty())) rv = CKR_TEMPLATE_INCOMPLETE;
  if (rv == CKR_OK) {
    if (bSubject) {
      // SubjectText allocates, so running out of memory is turned into a return code here like the
      // other errors.
      try {
        m_subject = SubjectText(subject.data(), static_cast<CK_ULONG>(subject.size()));
      } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
      }
    }
    if (bValue) m_value.swap(value);
    if (IsTokenObject()) rv = _StoreOnSCard();
  }
  if (rv != CKR_OK)
    CVLOG_ERR("Exit %s. Failed. rv = 0x%08x", kCreateName, rv);
  else
    CVLOG_DBG("Exit %s. rv = 0x%08x", kCreateName, rv);
  return rv;
}

// Decides how the label names the container. With the label "WorkCert2", a container of exactly
// that name wins and the key is found from the certificate; otherwise the certificate goes to
// place 2, the signature key, of the container "Work". The container file is read for this choice
// only when the label has such a suffix.
CK_RV CCerificateX509::_StoreOnSCard() {
  char szLabel[CV_OBJECT_LABEL_LEN + 1];
  GetLabelText(szLabel, sizeof(szLabel));
  size_t cbName = 0;
  const int iPlace = CertPlaceOfLabel(szLabel, &cbName);
  if (iPlace < 0 || __LabelNamesContainer()) return _WriteCertToSCard();
  // Cutting the suffix off in place leaves the container's name in the buffer.
  szLabel[cbName] = '\0';
  return _WriteCertToContainerByLabel(static_cast<CK_ULONG>(iPlace), szLabel);
}

// Any failure here answers false, so the label is then taken as name plus suffix. That is harmless
// to error reporting, as _WriteCertToContainerByLabel reads the container file again and returns
// the error itself.
bool CCerificateX509::__LabelNamesContainer() {
  IDevice* pDevice = GetOwnerDevice();
  std::unique_ptr<ContainerFile> file(new (std::nothrow) ContainerFile);
  DWORD dwRecords = 0, dwIndex = 0;
  if (pDevice == nullptr || !file || IContainer::ReadContainerFile(pDevice, file.get(), &dwRecords) != CVR_OK)
    return false;
  char szName[CV_CONTAINER_RECORD_NAME_LEN + 1];
  GetLabelText(szName, sizeof(szName));
  return FindRecord(*file, dwRecords, szName, &dwIndex);
}

// Stores the certificate in the container whose name is the label and finds the key's place from
// the certificate. The lookups and checks all come before __StoreInSlot, so this method itself has
// started no write when one of them fails.
CK_RV CCerificateX509::_WriteCertToSCard() {
  CVLOG_DBG("Enter %s. ", kWriteName);
  CK_RV rv = CKR_OK;
  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_GENERAL_ERROR;
  if (m_value.empty()) {
    rv = CVR_INVALID_PARAMETER;
    CVLOG_ERR("ICertificate::CreateICertificate return failed. rv = 0x%08x", rv);
    return rv;
  }
  // The certificate store and cache keep at most 2048 bytes of a certificate: a longer one could
  // be neither registered nor cached whole, so it is refused before anything is written.
  if (m_value.size() > CV_CERT_MAX_LEN) {
    CVLOG_ERR("%s: the certificate is %u bytes long, more than %u.", kWriteName, static_cast<unsigned>(m_value.size()),
              CV_CERT_MAX_LEN);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CCertHolder cert;
  const DWORD dwType = CV_CERT_TYPE_USER, dwLen = static_cast<DWORD>(m_value.size());
  // Bytes that do not make a certificate are stopped here, before the container is looked up. The
  // same object later serves for finding the key, registering and caching.
  rv = ICertificate::CreateICertificate(&dwType, m_value.data(), &dwLen, cert.Out());
  if (rv != CVR_OK) {
    CVLOG_ERR("ICertificate::CreateICertificate return failed. rv = 0x%08x", rv);
    return rv;
  }
  std::unique_ptr<ContainerFile> file(new (std::nothrow) ContainerFile);
  if (!file) return CKR_HOST_MEMORY;
  DWORD dwRecords = 0;
  rv = IContainer::ReadContainerFile(pDevice, file.get(), &dwRecords);
  if (rv != CVR_OK) {
    CVLOG_ERR("m_pIDev->ReadFile-FID_CONTAINERINFO return failed. rv = 0x%08x", rv);
    return rv;
  }
  // The container is the one of exactly the name the label's first 64 bytes give.
  char szName[CV_CONTAINER_RECORD_NAME_LEN + 1];
  GetLabelText(szName, sizeof(szName));
  DWORD dwIndex = 0;
  if (szName[0] == '\0')
    rv = CVR_INVALID_PARAMETER;
  else if (!FindRecord(*file, dwRecords, szName, &dwIndex))
    rv = CVR_CONTAINER_NOT_FOUND;
  if (rv != CVR_OK) {
    CVLOG_ERR("IContainer::FindIContainer[%s] return failed. rv = 0x%08x", szName, rv);
    return rv;
  }
  DWORD dwSlot = 0;
  if ((rv = pDevice->GetSlotID(&dwSlot)) != CVR_OK) {
    CVLOG_ERR("_WriteCertToSCard#GetSlotID failed. rv = 0x%08x", rv);
    return rv;
  }
  CK_ULONG k = 0;
  // k is the key's place, 0 for exchange and 1 for signature, as __StoreInSlot reads it when it
  // registers the certificate. It selects both the card file and the flag in the record, so the
  // two must come from the same value.
  if ((rv = GetCertIndexInContainer(cert.get(), dwIndex, &k)) != CKR_OK) {
    CVLOG_ERR("GetCertIndexInContainer return failed. rv = 0x%08x", rv);
    return rv;
  }
  const WORD wFID = CertFileFID(dwIndex, k);
  CVLOG_INF("FindIContainer. index = %d. m_wObjectFID = %d", dwIndex, wFID);
  char szSerial[CV_SN_BUFFER] = {};
  if ((rv = pDevice->GetSN(szSerial)) != CVR_OK) {
    CVLOG_ERR("GetSN Cert failed. rv = 0x%08x", rv);
    return rv;
  }
  // The record passed is this method's copy in memory; __StoreInSlot changes it and writes it
  // back.
  rv = __StoreInSlot(dwIndex, &file->records[dwIndex], wFID, static_cast<int>(k), cert.get(), dwSlot, szSerial);
  if (rv != CKR_OK)
    CVLOG_ERR("Exit %s. Failed. rv = 0x%08x", kWriteName, rv);
  else
    CVLOG_DBG("Exit %s. rv = 0x%08x", kWriteName, rv);
  return rv;
}

// Stores at the place the label's suffix named. Unlike _WriteCertToSCard it does not search for
// the key but checks the certificate against the one chosen, and it can also store a root
// certificate.
CK_RV CCerificateX509::_WriteCertToContainerByLabel(CK_ULONG ulWhich, const char* szName) {
  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_GENERAL_ERROR;
  if (m_value.empty()) return CVR_INVALID_PARAMETER;
  if (m_value.size() > CV_CERT_MAX_LEN) return CKR_ATTRIBUTE_VALUE_INVALID;
  char szSerial[CV_SN_BUFFER] = {};
  DWORD dwSlot = 0, dwRecords = 0, dwIndex = 0;
  std::unique_ptr<ContainerFile> file(new (std::nothrow) ContainerFile);
  if (!file) return CKR_HOST_MEMORY;
  CVRV rv = pDevice->GetSN(szSerial);
  if (rv == CVR_OK) rv = pDevice->GetSlotID(&dwSlot);
  if (rv == CVR_OK) rv = IContainer::ReadContainerFile(pDevice, file.get(), &dwRecords);
  // An empty name, as from the bare label "Cert1", is an invalid parameter; a name that no record
  // has is a container not found. Neither is tested once an earlier call has failed.
  if (rv == CVR_OK && (szName[0] == '\0' || !FindRecord(*file, dwRecords, szName, &dwIndex)))
    rv = szName[0] == '\0' ? CVR_INVALID_PARAMETER : CVR_CONTAINER_NOT_FOUND;
  if (rv != CVR_OK) return rv;
  CCertHolder cert;
  const DWORD dwType = ulWhich == kWhichRoot ? CV_CERT_TYPE_CA : CV_CERT_TYPE_USER;
  const DWORD dwLen = static_cast<DWORD>(m_value.size());
  rv = ICertificate::CreateICertificate(&dwType, m_value.data(), &dwLen, cert.Out());
  if (rv != CVR_OK) return rv;
  // The label's place is one higher than the key's index: 1 becomes key 0 (exchange), 2 becomes
  // key 1 (signature), and the root's 0 becomes -1, which means no key from here on.
  const int iKey = ulWhich == kWhichRoot ? -1 : static_cast<int>(ulWhich - 1);
  // A key's place takes only a certificate of that key's modulus, as a store by the container's
  // name and the provider's own store require: else the user's store would tie the certificate
  // to a key it is not for.
  if (iKey >= 0 && (rv = CertBelongsToKey(cert.get(), dwIndex, static_cast<CK_ULONG>(iKey))) != CKR_OK) return rv;
  const WORD wFID = iKey < 0 ? RootCertFileFID(dwIndex) : CertFileFID(dwIndex, static_cast<DWORD>(iKey));
  return __StoreInSlot(dwIndex, &file->records[dwIndex], wFID, iKey, cert.get(), dwSlot, szSerial);
}

// Writes the certificate file, then the container's record, then announces the change, registers a
// key certificate and caches it. iKey is -1 for a root certificate, otherwise 0 or 1. wFID must be
// the file of that same place, and pRecord the caller's freshly read copy, which is modified here.
CK_RV CCerificateX509::__StoreInSlot(CK_ULONG ulIndex, ContainerRecord* pRecord, WORD wFID, int iKey,
                                     ICertificate* pCert, DWORD dwSlot, const char* szSerial) {
  IDevice* pDevice = GetOwnerDevice();
  BYTE* pbFlag = iKey < 0 ? &pRecord->bDataFile : &pRecord->bCert[iKey];
  // The flag in the record, not the presence of the file, decides whether the place is taken.
  if (*pbFlag == 1) {
    CVLOG_ERR("%s: file 0x%04x of container %u holds a certificate already; it stays.", kWriteName, wFID,
              static_cast<unsigned>(ulIndex));
    return kPlaceTaken;
  }
  // The step tells which part of the write failed and serves the log alone; rv decides whether to
  // go on.
  CertFileStep step = CertFileStep::kNone;
  CVRV rv = WriteCertFile(pDevice, wFID, m_value.data(), static_cast<DWORD>(m_value.size()), &step);
  if (step == CertFileStep::kCreate) CVLOG_ERR("CreateCert return failed. rv = 0x%08x", rv);
  if (step == CertFileStep::kWrite) CVLOG_ERR("WriteCert CertFile(0x%08x) failed. rv = 0x%08x", wFID, rv);
  if (rv != CVR_OK) return rv;
  *pbFlag = 1;
  // A root certificate changes neither a key's subject text nor the record's state, in line with
  // RecordState, where it does not count as a key certificate.
  if (iKey >= 0) {
    // The record keeps the subject text's first 64 bytes.
    ContainerKeyInfo& info = pRecord->keyInfo[iKey];
    // Clearing first leaves a shorter text followed by zeros. A text that fills the field has no
    // terminator, which is why _ReadAttrValueFormSCard reads it with strnlen.
    std::memset(info.subject, 0, sizeof(info.subject));
    std::memcpy(info.subject, m_subject.data(),
                m_subject.size() < sizeof(info.subject) ? m_subject.size() : sizeof(info.subject));
    pRecord->bState = CV_CONTAINER_STATE_CERT;
  }
  // The record goes after the file, so the flag reaches the card only once the certificate's bytes
  // are there.
  rv = IContainer::WriteContainerRecord(pDevice, static_cast<BYTE>(ulIndex), pRecord);
  if (rv != CVR_OK) {
    CVLOG_ERR("WriteCert ContainerInfo(0x%08x-Index%d) failed. rv = 0x%08x", FID_CONTAINERINFO,
              static_cast<int>(ulIndex), rv);
    // The file is not noted anywhere: it goes, so that it cannot pass for a stored certificate.
    pDevice->DeleteEF(wFID);
    return rv;
  }
  // The object takes the file number only after both writes succeeded; from then on Destroy can
  // find the record through it.
  SetObjectFID(wFID);
  BroadcastContainerChange();
  // A root certificate skips the registration, and _DeleteCertFromSCard accordingly unregisters
  // key certificates only. Both kinds go on to the cache below.
  if (iKey >= 0) {
    // The KeySpec follows the key's place, as for the provider's own certificates.
    char szRecordName[CV_CONTAINER_RECORD_NAME_LEN + 1];
    char szContainer[CV_SLOT_CONTAINER_NAME_SIZE];
    ContainerRecordName(*pRecord, szRecordName);
    FormatSlotContainerName(szContainer, static_cast<int32_t>(dwSlot), szRecordName);
    rv =
        pCert->Register(CV_CERT_PROVIDER_NAME, szContainer, iKey == 1 ? CV_CERT_HINT_SIGNATURE : CV_CERT_HINT_EXCHANGE);
    if (rv != CVR_OK) {
      CVLOG_ERR("Register cert to system failed. rv = 0x%08x", rv);
      return rv;
    }
  }
  const char* pszSerial = szSerial;
  rv = pCert->AddToCache(&pszSerial);
  if (rv != CVR_OK) CVLOG_ERR("Add Cert failed. rv = 0x%08x", rv);
  return rv;
}

CK_RV CCerificateX509::_ReadAttrValueFormSCard() {
  IDevice* pDevice = GetOwnerDevice();
  const WORD wFID = GetObjectFID();
  // An object without a card file has nothing to load, which counts as success.
  if (!IsTokenObject() || wFID == 0) return CKR_OK;
  if (pDevice == nullptr) return CKR_GENERAL_ERROR;
  const bool bCertFile = IsCertFileFID(wFID);
  if (!bCertFile && !IsRootCertFileFID(wFID)) return CKR_ATTRIBUTE_VALUE_INVALID;
  ContainerRecord record;
  // Each record has two certificate files in a row, exchange then signature. FID_CERT_BASE + 5 is
  // therefore place 5 % 2 = 1 of record 5 / 2 = 2.
  const DWORD k = bCertFile ? (wFID - FID_CERT_BASE) % 2 : 0;
  // The record is needed for a key's subject text and id. For a root certificate it stays unread
  // and must not be used below.
  if (bCertFile) {
    const CVRV rv = IContainer::ReadContainerRecord(pDevice, static_cast<BYTE>((wFID - FID_CERT_BASE) / 2), &record);
    if (rv != CVR_OK) return rv;
  }
  // Both are refilled from the record at the end for a key certificate; for a root certificate
  // they stay empty.
  m_subject.clear();
  m_id.clear();
  // The value is sized from the file's length prefix.
  std::vector<CK_BYTE> value;
  DWORD dwLen = 0;
  // The first call has no buffer and only yields the length; the second fills a buffer of that
  // size.
  CVRV rv = ReadLengthPrefixedFile(pDevice, wFID, nullptr, &dwLen, 0);
  if (rv != CVR_OK) return rv;
  try {
    value.assign(dwLen, 0);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  // A length of 0 skips the second read and is refused by the empty test below.
  if (dwLen != 0) rv = ReadLengthPrefixedFile(pDevice, wFID, value.data(), &dwLen, 0);
  if (rv != CVR_OK) return rv;
  // The second read may report a shorter length, so the buffer is cut to what it returned.
  value.resize(dwLen);
  if (value.empty() || !KeepOneDerElement(&value)) return CVR_INVALID_PARAMETER;
  m_value.swap(value);

  CCertHolder cert;
  const DWORD dwType = CV_CERT_TYPE_USER, dwCertLen = static_cast<DWORD>(m_value.size());
  // Serial number and issuer are taken from the certificate itself and replace whatever the
  // template of the same call gave.
  rv = ICertificate::CreateICertificate(&dwType, m_value.data(), &dwCertLen, cert.Out());
  if (rv != CVR_OK) return rv;
  std::vector<CK_BYTE> serial, issuer;
  rv = GetCertificateAttribute(cert.get(), CERT_ATTR_SERIAL, 0, &serial);
  if (rv == CVR_OK) rv = GetCertificateAttribute(cert.get(), CERT_ATTR_ISSUER, 0, &issuer);
  // Both must pass before either is stored, so the object does not get a new serial number beside
  // an old issuer.
  if (rv == CVR_OK && (!KeepOneDerElement(&serial) || !KeepOneDerElement(&issuer))) rv = CVR_CERT_INVALID;
  if (rv != CVR_OK) return rv;
  m_serial.swap(serial);
  m_issuer.swap(issuer);
  if (bCertFile) {
    // The record's subject text (64 bytes, terminated when shorter) and its id: a length byte and
    // at most 23 bytes.
    const ContainerKeyInfo& info = record.keyInfo[k];
    const size_t cbSubject = strnlen(info.subject, sizeof(info.subject));
    // The length byte is limited to the room behind it: 5 gives 5 bytes, 30 gives 23. The id
    // starts at the second byte of the field.
    const size_t cbId = info.id[0] < sizeof(info.id) - 1 ? info.id[0] : sizeof(info.id) - 1;
    try {
      m_subject.assign(info.subject, info.subject + cbSubject);
      m_id.assign(info.id + 1, info.id + 1 + cbId);
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    }
  }
  return CKR_OK;
}

// Removes the registration first, for which it needs the value, and then clears the certificate's
// flag in the container's record. A value too short or not accepted as a certificate skips the
// unregistering but not the work on the record.
CK_RV CCerificateX509::_DeleteCertFromSCard() {
  IDevice* pDevice = GetOwnerDevice();
  const WORD wFID = GetObjectFID();
  if (pDevice == nullptr) return CKR_GENERAL_ERROR;
  const bool bCertFile = IsCertFileFID(wFID);
  if (bCertFile && m_value.size() >= kMinStoredCertLen) {
    // Only key certificates are registered; a root certificate never was.
    CCertHolder cert;
    const DWORD dwType = CV_CERT_TYPE_USER, dwLen = static_cast<DWORD>(m_value.size());
    if (ICertificate::CreateICertificate(&dwType, m_value.data(), &dwLen, cert.Out()) == CVR_OK) cert->UnRegister();
  }
  if (wFID == 0) return CKR_OK;
  if (!bCertFile && !IsRootCertFileFID(wFID)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Key certificate files come two to a record and root files one: FID_CERT_BASE + 3 belongs to
  // record 1, FID_CONTDATA_BASE + 3 to record 3.
  const BYTE bIndex = static_cast<BYTE>(bCertFile ? (wFID - FID_CERT_BASE) / 2 : wFID - FID_CONTDATA_BASE);
  ContainerRecord record;
  CVRV rv = IContainer::ReadContainerRecord(pDevice, bIndex, &record);
  if (rv != CVR_OK) return rv;
  // Clearing the flag is what frees the place: __StoreInSlot refuses a new certificate while it is
  // 1.
  if (bCertFile)
    record.bCert[(wFID - FID_CERT_BASE) % 2] = 0;
  else
    record.bDataFile = 0;
  // The state is derived from the flags, so it must be computed after the one above is cleared. If
  // the other key still has its certificate, the state stays CV_CONTAINER_STATE_CERT.
  record.bState = RecordState(record);
  rv = IContainer::WriteContainerRecord(pDevice, bIndex, &record);
  // The change is announced whatever the write returned, and the write's result is still what the
  // caller gets.
  BroadcastContainerChange();
  return rv;
}

namespace {
// The class is registered with the factory when the program starts.
const PFN_CV_OBJECT_MAKER g_prevCertMaker = CCerificateX509::Register();
}  // namespace
