#pragma once
// The certificate files of the container directory, as the provider's containers and the PKCS#11
// certificate objects both read and write them: a big-endian u16 length L, then L bytes (the DER
// certificate), in file 0xEF31 + 2i + k for key k of container record i, or 0xEF41 + i for the
// container's root certificate.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class IDevice;

constexpr DWORD CV_CERT_FILE_PREFIX_LEN = 2;
// A certificate file is made this much larger than its certificate.
constexpr DWORD CV_CERT_FILE_SLACK = 16;

WORD CertFileFID(DWORD dwIndex, DWORD k);
WORD RootCertFileFID(DWORD dwIndex);
// File ids of the six records' certificate files (0xEF31 to 0xEF3C) and root-certificate files
// (0xEF41 to 0xEF46).
bool IsCertFileFID(WORD wFID);
bool IsRootCertFileFID(WORD wFID);

// The stored bytes of a length-prefixed file. pbOut NULL: *pdwLen gets the stored length plus
// dwExtra. A buffer shorter than that: the length needed and CVR_BUFFER_TOO_SMALL. A stored length
// the file does not hold: CVR_CERT_INVALID and *pdwLen 0.
CVRV ReadLengthPrefixedFile(IDevice* pDevice, WORD wFID, BYTE* pbOut, DWORD* pdwLen, DWORD dwExtra);
// Creates the file for n bytes of certificate and writes the prefix and the bytes. A file in the
// way (status 6A 89: a stale file whose record flag is clear) is deleted and created again. A
// failure after the file was made deletes it again, so that it cannot block the next store. A
// certificate whose file would be larger than CREATE FILE can express: CVR_DATA_LEN_INVALID.
CVRV WriteCertFile(IDevice* pDevice, WORD wFID, const BYTE* pbDer, DWORD n);
