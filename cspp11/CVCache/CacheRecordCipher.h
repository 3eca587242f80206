#pragma once
// Encipherment of the data of a PIN-cache record: three-key triple DES (K1 K2 K1) in CBC mode with
// an all-zero vector over the 512 data bytes, under a 16-byte key derived from the record's key
// (selector 0x40). The key is derived again for every record read or write and never kept.
#include <cstdint>

#include "CVCache/CacheRecord.h"
#include "CVCommon/CVRV.h"

// Enciphers (bEncrypt) or deciphers the 512 data bytes of the record in place.
CVRV CVCipherCacheRecordData(CACHERECORD* pRecord, bool bEncrypt);
