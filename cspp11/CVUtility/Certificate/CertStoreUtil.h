#pragma once
// Store operations on a certificate given by its bytes.
#include <memory>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

// Removes the certificate from the current user's store of its type: "MY" for a type other than 2,
// else "ROOT" with the root flag and "CA" without. 0, CVR_GENERAL_FAILURE, or CVR_INVALID_PARAMETER
// for an empty certificate.
CVRV DeleteCertFromStore(const BYTE* pbCert, DWORD dwLength, DWORD dwType, BOOL bRoot);

// Shows the certificate in the certificate dialog. 0, CVR_INVALID_PARAMETER for a null window or an
// empty certificate, or the last error when the certificate does not decode.
CVRV ViewCertificate(HWND hParent, const BYTE* pbCert, DWORD dwLength);

// Adds the certificate to the current user's "ROOT" store. 0, CVR_INVALID_PARAMETER or
// CVR_GENERAL_FAILURE.
CVRV AddCertToRootStore(const BYTE* pbCert, const DWORD* pdwLength);

// A wide copy of UTF-8 text allocated with CoTaskMemAlloc (free it with CoTaskMemFree), or null.
wchar_t* AnsiToWideAlloc(const char* szText);

struct CoTaskMemDeleter {
  void operator()(wchar_t* p) const;
};
using CoTaskWideString = std::unique_ptr<wchar_t, CoTaskMemDeleter>;
