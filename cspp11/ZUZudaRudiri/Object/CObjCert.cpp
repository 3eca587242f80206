/*
 * Implements the certificate level of the object tree and finds which key of a key container a
 * certificate belongs to. The attribute methods handle the certificate type and the trusted flag
 * here and pass each other attribute to CStorage one at a time. The key search reads the container
 * file from the card, takes the public key out of the certificate, exports the public key of each
 * candidate and compares the two moduli. It needs an owner device, and it hands card error codes
 * back unchanged.
 */
#include "ZUZudaRudiri/Object/CObjCert.h"

#include <cstring>
#include <memory>
#include <new>

#include "CVCommon/CVLog.h"
#include "CVCrypto/AlgID.h"
#include "CVUtility/Certificate/ICertificate.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"

// 0xFFFFFFFF is the type until SetCertificateType or CopyCertFrom replaces it.
CObjCert::CObjCert(IDevice* pOwner) : CStorage(pOwner), m_ulCertType(0xFFFFFFFF), m_bTrusted(0) {}

// The attributes are joined by AND, and the first mismatch ends the loop. A count that is null or
// zero matches every object, even with a null template; a null template with a positive count
// matches none.
bool CObjCert::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    if (attr.type == CKA_CERTIFICATE_TYPE) {
      CK_ULONG ulType = 0;
      bMatch = ReadTemplateU32(attr, &ulType) && ulType == m_ulCertType;
    } else if (attr.type == CKA_TRUSTED) {
      bMatch = MatchTemplateByte(attr, m_bTrusted);
    } else {
      bMatch = CStorage::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CObjCert::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  // The loop goes on after an error so that each entry of the template gets its own result. Only
  // the first error is returned: results of OK, error A, error B give A.
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    if (pAttr->type == CKA_CERTIFICATE_TYPE) {
      const CK_ULONG ulLen = sizeof(m_ulCertType);
      rv = CopyAttrValue(pAttr, &m_ulCertType, &ulLen);
    } else if (pAttr->type == CKA_TRUSTED) {
      rv = CopyAttrByte(pAttr, m_bTrusted);
    } else {
      rv = CStorage::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

// Stops at the first attribute that is refused. The certificate type is accepted only while an
// object is created, and the trusted flag in no mode, though the code differs: inconsistent
// template on create, read-only on set and copy.
CK_RV CObjCert::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  if (ulMode != SAFE_OBJ_ATTR_SET && ulMode != SAFE_OBJ_ATTR_CREATE && ulMode != SAFE_OBJ_ATTR_COPY)
    return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv;
    if (attr.type == CKA_CERTIFICATE_TYPE)
      rv = ulMode == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    else if (attr.type == CKA_TRUSTED)
      rv = ulMode == SAFE_OBJ_ATTR_CREATE ? CKR_TEMPLATE_INCONSISTENT : CKR_ATTRIBUTE_READ_ONLY;
    else
      rv = CStorage::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CObjCert::ReadCertificateType(const CAttributeMap& map, CK_CERTIFICATE_TYPE* pulType) const {
  const CK_ATTRIBUTE_TYPE type = CKA_CERTIFICATE_TYPE;
  return map.GetValue(&type, pulType, sizeof(*pulType));
}

// Copies the storage level first, then the two fields of this level; a field added to the class
// has to be added here too.
void CObjCert::CopyCertFrom(const CObjCert& other) {
  CopyStorageFrom(other);
  m_ulCertType = other.m_ulCertType;
  m_bTrusted = other.m_bTrusted;
}

namespace {

// The contents of the DER element at pb (cb bytes readable): its tag, where its contents begin
// and how long they are. False when the element is not whole within the bytes.
bool DerContents(const BYTE* pb, DWORD cb, BYTE* pbTag, DWORD* pdwOff, DWORD* pdwLen) {
  const DWORD total = DerElementLength(pb, cb);
  if (total == 0) return false;
  // A second byte up to 0x80 gives a header of two bytes. Above that, its low seven bits count the
  // length bytes that follow: 30 82 01 0A has 0x82, so the header is 2 + 2 = 4 bytes and the
  // contents are 0x010A = 266 bytes.
  const DWORD header = pb[1] <= 0x80 ? 2 : 2 + (pb[1] & 0x7F);
  if (header > total) return false;
  *pbTag = pb[0];
  *pdwOff = header;
  *pdwLen = total - header;
  return true;
}

// The modulus of an RSAPublicKey (SEQUENCE { INTEGER n, INTEGER e }) without leading zero bytes.
bool RsaModulus(const BYTE* pb, DWORD cb, const BYTE** ppMod, DWORD* pdwMod) {
  BYTE tag = 0;
  DWORD off = 0, len = 0;
  if (!DerContents(pb, cb, &tag, &off, &len) || tag != 0x30) return false;
  const BYTE* pSeq = pb + off;
  DWORD nOff = 0, nLen = 0;
  if (!DerContents(pSeq, len, &tag, &nOff, &nLen) || tag != 0x02) return false;
  const BYTE* pMod = pSeq + nOff;
  // DER puts a zero byte before a positive integer whose top bit is set, so a 2048-bit modulus
  // usually takes 257 bytes and becomes 256 here. A modulus of zeros alone ends with length 0 and
  // is refused.
  while (nLen > 0 && *pMod == 0) {
    ++pMod;
    --nLen;
  }
  *ppMod = pMod;
  *pdwMod = nLen;
  return nLen > 0;
}

// Releases the key when the scope ends, so each continue and early return in the search loop gives
// it back.
struct CKeyHolder {
  IKey* p = nullptr;
  ~CKeyHolder() {
    if (p) p->Release();
  }
};

}  // namespace

// Asks twice: the first call offers a length of 0 and learns the size from CVR_BUFFER_TOO_SMALL,
// the second fills the buffer. Success on the first call means that the attribute is empty. The
// final resize follows the length reported by the second call.
CVRV GetCertificateAttribute(ICertificate* pCert, DWORD dwId, DWORD dwText, std::vector<BYTE>* pOut) {
  if (pCert == nullptr || pOut == nullptr) return CVR_INVALID_PARAMETER;
  BYTE probe = 0;
  DWORD len = 0;
  CVRV rv = pCert->GetAttribute(dwId, &probe, &len, dwText);
  if (rv == CVR_OK) {
    pOut->clear();
    return CVR_OK;
  }
  if (rv != CVR_BUFFER_TOO_SMALL) return rv;
  try {
    pOut->assign(len, 0);
  } catch (const std::bad_alloc&) {
    return CVR_NO_MEMORY;
  }
  rv = pCert->GetAttribute(dwId, pOut->data(), &len, dwText);
  if (rv == CVR_OK) pOut->resize(len);
  return rv;
}

bool CertKeyMatchesExport(const BYTE* pbCertKey, DWORD cbCertKey, const BYTE* pbExport, DWORD cbExport) {
  const BYTE* pMod = nullptr;
  DWORD dwMod = 0;
  if (pbCertKey == nullptr || pbExport == nullptr || !RsaModulus(pbCertKey, cbCertKey, &pMod, &dwMod)) return false;
  // An export that is not a public key of the card is no match (nothing would be compared).
  if (cbExport < 3 || pbExport[0] != 'n') return false;
  DWORD dwExp = 256u * pbExport[1] + pbExport[2];
  // The length check above keeps cbExport - 3 from wrapping below zero. Length bytes 01 00
  // announce 256 modulus bytes, so the export must have at least 259.
  if (dwExp > cbExport - 3) return false;
  const BYTE* pExp = pbExport + 3;
  // Leading zeros are dropped on this side as well, so that padding cannot make equal moduli
  // differ in length.
  while (dwExp > 0 && *pExp == 0) {
    ++pExp;
    --dwExp;
  }
  return dwExp == dwMod && std::memcmp(pExp, pMod, dwMod) == 0;
}

CK_RV CObjCert::GetCertIndexInContainer(ICertificate* pCert, CK_ULONG ulIndex, CK_ULONG* pulKey) {
  return __FindCertKey(pCert, ulIndex, 0, 1, pulKey);
}

// Searches a range of just one key, so the index found is known beforehand and is dropped.
CK_RV CObjCert::CertBelongsToKey(ICertificate* pCert, CK_ULONG ulIndex, CK_ULONG ulKey) {
  if (ulKey > 1) return CKR_ARGUMENTS_BAD;
  CK_ULONG k = 0;
  return __FindCertKey(pCert, ulIndex, ulKey, ulKey, &k);
}

CK_RV CObjCert::__FindCertKey(ICertificate* pCert, CK_ULONG ulIndex, CK_ULONG ulFirst, CK_ULONG ulLast,
                              CK_ULONG* pulKey) {
  IDevice* pDevice = GetOwnerDevice();
  if (pCert == nullptr || pulKey == nullptr || pDevice == nullptr) return CKR_ARGUMENTS_BAD;
  std::unique_ptr<ContainerFile> file(new (std::nothrow) ContainerFile);
  if (!file) return CKR_HOST_MEMORY;
  DWORD dwRecords = 0;
  CVRV rv = IContainer::ReadContainerFile(pDevice, file.get(), &dwRecords);
  if (rv != CVR_OK) return rv;
  std::vector<BYTE> certKey;
  rv = GetCertificateAttribute(pCert, CERT_ATTR_PUBLIC_KEY, 0, &certKey);
  if (rv != CVR_OK) return rv;
  // Only the first dwRecords records were read from the card, so the index is checked against that
  // count before the record is touched.
  if (ulIndex >= dwRecords || file->records[ulIndex].bState == CV_CONTAINER_STATE_FREE) return CKR_DATA_INVALID;
  const ContainerRecord& record = file->records[ulIndex];
  const BYTE bBoth = CV_CONTAINER_KEY_PUBLIC | CV_CONTAINER_KEY_PRIVATE;
  for (CK_ULONG k = ulFirst; k <= ulLast && k < 2; ++k) {
    // A key slot counts only with both halves present. *pulKey is set before the moduli are
    // compared, so it has meaning for the caller only together with CKR_OK.
    if ((record.bKeyFlags[k] & bBoth) != bBoth) continue;
    *pulKey = k;
    // The usage byte is the key's KeySpec; the provider's own key generation leaves it 0, which no
    // key object takes, so such a key is taken by its place (0 exchange, 1 signature).
    const uint32_t dwKeySpec =
        record.bUsage[k] != 0 ? record.bUsage[k] : (k == 0 ? CV_KEYSPEC_EXCHANGE : CV_KEYSPEC_SIGNATURE);
    CKeyHolder key;
    // A key that cannot be opened is passed over and the next one is tried, whereas a failed
    // export further down ends the search.
    if (IKey::CreateIKey(pDevice, CardAlgToAlgId(&record.bCardAlg[k]), static_cast<WORD>(ulIndex), static_cast<WORD>(k),
                         dwKeySpec, &key.p) != CVR_OK ||
        key.p == nullptr)
      continue;
    const uint32_t type = STD_KEY_TYPE_PUB;
    uint32_t len = 0;
    std::vector<BYTE> exported;
    // The call without a buffer asks for the length; the second call updates len, and that value
    // bounds the comparison.
    rv = key.p->Export(&type, nullptr, &len);
    if (rv == CVR_OK) {
      try {
        exported.assign(len, 0);
      } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
      }
      rv = key.p->Export(&type, exported.data(), &len);
    }
    if (rv != CVR_OK) {
      CVLOG_ERR("Export STD_KEY_TYPE_PUB failed.rv = 0x%08x", rv);
      return rv;
    }
    if (CertKeyMatchesExport(certKey.data(), static_cast<DWORD>(certKey.size()), exported.data(), len)) return CKR_OK;
  }
  return CKR_DATA_INVALID;
}
