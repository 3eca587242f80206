/*
 * Turns the parts of a data object into one tag-length-value record and reads such a record back.
 * Building checks the sizes first and then writes the elements in a fixed order; parsing checks
 * the header and leaves the body to the element walker, which takes tags in any order. Parsed
 * parts are views into the caller's buffer, so that buffer must outlive them.
 */
#include "ZUZudaRudiri/Object/DataObjectRecord.h"

namespace {

constexpr DWORD kMaxFileSize = 0xFFFF;

void PutWord(std::vector<BYTE>* p, DWORD w) {
  p->push_back(static_cast<BYTE>(w >> 8));
  p->push_back(static_cast<BYTE>(w));
}

void PutElement(std::vector<BYTE>* p, BYTE tag, const DataObjectPart& part) {
  p->push_back(tag);
  PutWord(p, part.cb);
  // An absent part still gets its tag and a zero length; its NULL pointer is never used.
  if (part.cb != 0) p->insert(p->end(), part.pb, part.pb + part.cb);
}

}  // namespace

DWORD DataObjectRecordSize(const DataObjectParts& parts) {
  // The 19 fixed bytes are 3 of header, 5 times 3 of element headers and the one private byte.
  return CV_DATAOBJ_RECORD_OVERHEAD + parts.label.cb + parts.application.cb + parts.objectId.cb + parts.value.cb;
}

bool DataObjectRecordFits(const DataObjectParts& parts) {
  // Each length alone must fit its u16 before the sum is taken, so that the sum cannot wrap.
  for (const DataObjectPart* p : {&parts.label, &parts.application, &parts.objectId, &parts.value})
    if (p->cb > kMaxFileSize || (p->cb != 0 && p->pb == nullptr)) return false;
  // With 19 fixed and 16 spare bytes, the four lengths may add up to 65500 at most.
  return DataObjectRecordSize(parts) + CV_DATAOBJ_FILE_SPARE <= kMaxFileSize;
}

bool BuildDataObjectRecord(const DataObjectParts& parts, std::vector<BYTE>* pRecord) {
  if (pRecord == nullptr || !DataObjectRecordFits(parts)) return false;
  std::vector<BYTE> record;
  const DWORD size = DataObjectRecordSize(parts);
  record.reserve(size);
  record.push_back(0x01);
  // The length leaves out the three header bytes: a 5-byte label alone makes a 24-byte record and
  // stores 21 (00 15).
  PutWord(&record, size - 3);
  PutElement(&record, CV_DATAOBJ_TAG_LABEL, parts.label);
  PutElement(&record, CV_DATAOBJ_TAG_APPLICATION, parts.application);
  const DataObjectPart priv{&parts.bPrivate, 1};
  PutElement(&record, CV_DATAOBJ_TAG_PRIVATE, priv);
  PutElement(&record, CV_DATAOBJ_TAG_OBJECT_ID, parts.objectId);
  PutElement(&record, CV_DATAOBJ_TAG_VALUE, parts.value);
  pRecord->swap(record);
  return true;
}

bool WalkDataObjectElements(const BYTE* pbBody, DWORD cbBody, DataObjectParts* pParts) {
  if (pParts == nullptr || (pbBody == nullptr && cbBody != 0)) return false;
  const BYTE* p = pbBody;
  DWORD left = cbBody;
  while (left >= 3) {
    const BYTE tag = p[0];
    const DWORD cb = static_cast<DWORD>(p[1]) << 8 | p[2];
    // The loop condition guarantees at least 3 bytes, so the subtraction cannot wrap.
    if (cb > left - 3) return false;
    const DataObjectPart part{cb != 0 ? p + 3 : nullptr, cb};
    switch (tag) {
      case CV_DATAOBJ_TAG_LABEL:
        pParts->label = part;
        break;
      case CV_DATAOBJ_TAG_APPLICATION:
        pParts->application = part;
        break;
      case CV_DATAOBJ_TAG_OBJECT_ID:
        pParts->objectId = part;
        break;
      case CV_DATAOBJ_TAG_VALUE:
        pParts->value = part;
        break;
      case CV_DATAOBJ_TAG_PRIVATE:
        // The length test also makes p[3] readable; a private element of another length is
        // skipped.
        if (cb == 1) pParts->bPrivate = p[3];
        break;
      default:
        break;
    }
    p += 3 + cb;
    left -= 3 + cb;
  }
  return left == 0;
}

bool ParseDataObjectRecord(const BYTE* pbRecord, DWORD cbRecord, DataObjectParts* pParts) {
  if (pbRecord == nullptr || pParts == nullptr || cbRecord < 3 || pbRecord[0] != 0x01) return false;
  const DWORD declared = static_cast<DWORD>(pbRecord[1]) << 8 | pbRecord[2];
  // Bytes beyond the declared length are accepted and ignored, which lets a whole file be passed
  // with its spare bytes.
  if (declared > cbRecord - 3) return false;
  // Parsing into a local leaves *pParts unchanged on failure and gives tags that do not occur
  // their defaults.
  DataObjectParts parts;
  if (!WalkDataObjectElements(pbRecord + 3, declared, &parts)) return false;
  *pParts = parts;
  return true;
}
