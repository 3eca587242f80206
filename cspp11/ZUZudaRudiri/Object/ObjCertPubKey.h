#pragma once
// The X.509 public-key certificate (CKO_CERTIFICATE, CKC_X_509). A token certificate is kept in the
// certificate file of one key of a key container (0xEF31 + 2i + k), noted in the container's
// record, registered in the user's certificate store and appended to the token's certificate
// cache, as the provider does when a certificate is set on a key. A certificate labelled with its
// container's name followed by "Cert0" is the container's root certificate (file 0xEF41 + i).
//
// Every value is held in a buffer of its own length: the certificate (CKA_VALUE), the subject text
// (CKA_SUBJECT), CKA_ID, the issuer's Name (CKA_ISSUER) and the serial number (CKA_SERIAL_NUMBER).
#include <vector>

#include "ZUZudaRudiri/Object/CObjCert.h"

struct ContainerRecord;

class CCerificateX509 : public CObjCert {
 public:
  explicit CCerificateX509(IDevice* pOwner);
  ~CCerificateX509() override;
  // The factory's maker for CKC_X_509, and its registration (the previous maker out).
  static IObject* Make(IDevice* pOwner);
  static PFN_CV_OBJECT_MAKER Register();

  // A token certificate is taken off its key first (the file keeps its contents).
  void Destroy() override;
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // The certificate's DER length; 0 without a value.
  CK_RV GetObjectSize(CK_ULONG* pulSize) override;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // A copy with every value and no card file: a copy that is a token object stores itself, so
  // that destroying one never takes the other's certificate off the card.
  CK_RV Clone(IObject** ppObject) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // Stores the template. Mode 2: a token object with a card file (the object loader's) reads
  // itself from the card; any other takes CKA_VALUE and CKA_SUBJECT, and a token object stores the
  // certificate on the card. Mode 4: a token copy stores itself. Mode 1 changes the object in
  // memory only.
  CK_RV SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

  // The subject text of a DER Name: the first PrintableString's characters, or the whole Name when
  // it has none (or an element runs past its bytes).
  static std::vector<CK_BYTE> SubjectText(const CK_BYTE* pbName, CK_ULONG cbName);

 private:
  // CKA_SUBJECT reads and matches as the text with its terminating zero.
  bool __MatchSubject(const CK_ATTRIBUTE& attr) const;
  CK_RV __ReadSubject(CK_ATTRIBUTE* pAttr) const;
  CK_RV _SetAttrValueForCreate(const CAttributeMap& map);
  // A label that ends in "Cert0", "Cert1" or "Cert2" names a place in the container before it,
  // unless a container holds the whole label as its name.
  CK_RV _StoreOnSCard();
  bool __LabelNamesContainer();
  CK_RV _WriteCertToSCard();
  CK_RV _WriteCertToContainerByLabel(CK_ULONG ulWhich, const char* szName);
  CK_RV _ReadAttrValueFormSCard();
  CK_RV _DeleteCertFromSCard();
  CK_RV __StoreInSlot(CK_ULONG ulIndex, ContainerRecord* pRecord, WORD wFID, int iKey, ICertificate* pCert,
                      DWORD dwSlot, const char* szSerial);

  std::vector<CK_BYTE> m_subject;  // the text, without a terminator
  std::vector<CK_BYTE> m_id;
  std::vector<CK_BYTE> m_issuer;  // one DER element, or empty
  std::vector<CK_BYTE> m_serial;  // one DER element, or empty
  std::vector<CK_BYTE> m_value;   // the DER certificate, one whole element, or empty
};
