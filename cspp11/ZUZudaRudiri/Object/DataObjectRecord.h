#pragma once
// The data-object record a token data object keeps in its data file, and the table of the data
// files in use. Record: 01, u16 length of the rest, then five elements (tag u8, u16 length, value)
// in the order label (01), application (02), private (05, one byte), object id (03), value (04);
// all lengths big-endian. The file is created 16 bytes longer than the record.
#include <cstddef>
#include <vector>

#include "CVPlatform/WinTypes.h"

constexpr BYTE CV_DATAOBJ_TAG_LABEL = 0x01;
constexpr BYTE CV_DATAOBJ_TAG_APPLICATION = 0x02;
constexpr BYTE CV_DATAOBJ_TAG_OBJECT_ID = 0x03;
constexpr BYTE CV_DATAOBJ_TAG_VALUE = 0x04;
constexpr BYTE CV_DATAOBJ_TAG_PRIVATE = 0x05;
// The record's fixed bytes (header and element headers) and the spare bytes of its file.
constexpr DWORD CV_DATAOBJ_RECORD_OVERHEAD = 19;
constexpr DWORD CV_DATAOBJ_FILE_SPARE = 16;
// Data files 0xEF61 + i for i below this, each with table byte i of the data-object table.
constexpr DWORD CV_DATAOBJ_FILE_COUNT = 10;

// One element: bytes and length (a NULL pointer with length 0 for an absent attribute).
struct DataObjectPart {
  const BYTE* pb = nullptr;
  DWORD cb = 0;
};

struct DataObjectParts {
  DataObjectPart label;
  DataObjectPart application;
  BYTE bPrivate = 0;
  DataObjectPart objectId;
  DataObjectPart value;
};

// The record's length for these parts (19 plus the four lengths).
DWORD DataObjectRecordSize(const DataObjectParts& parts);
// True when the record and its file fit the 16-bit lengths and file size of the card.
bool DataObjectRecordFits(const DataObjectParts& parts);
// The record bytes; false when it does not fit (nothing written to *pRecord then).
bool BuildDataObjectRecord(const DataObjectParts& parts, std::vector<BYTE>* pRecord);
// Reads a record of cbRecord bytes: the elements point into pbRecord. The declared length is
// bounded by the bytes given and every element by the declared length; unknown tags are skipped,
// a repeated tag keeps its last value. False for a record that is not whole or not one.
bool ParseDataObjectRecord(const BYTE* pbRecord, DWORD cbRecord, DataObjectParts* pParts);
// Walks the elements of a record's body (the bytes after its three header bytes) up to cbBody,
// into *pParts (whose fields stay for tags that do not occur). An element that would run past the
// end, or 1 or 2 bytes left over, end the walk with false; the elements before stay in *pParts.
bool WalkDataObjectElements(const BYTE* pbBody, DWORD cbBody, DataObjectParts* pParts);
