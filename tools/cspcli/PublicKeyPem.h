#pragma once
// The public key of an RSA PUBLICKEYBLOB as PEM ("-----BEGIN PUBLIC KEY-----", the X.509
// SubjectPublicKeyInfo that OpenSSL and most tools read).
#include <string>

#include "CVPlatform/WinTypes.h"

// False when the blob is not a well-formed RSA PUBLICKEYBLOB (type 6, "RSA1", whole modulus).
bool PublicKeyBlobToPem(const BYTE* pbBlob, DWORD cbBlob, std::string* pPem);
