/*
 * Turns a numeric error code into one line of text for a person, by searching a fixed table for
 * the code. A known code gives its hex value, symbolic name and meaning, while an unknown one
 * still gives the hex value, so no code is lost from a message. Nothing here reads the thread's
 * last error: the caller fetches the code and passes it in. The table is constant, so calls share
 * no state that changes.
 */
#include "ErrorText.h"

#include <cstdio>

namespace {

// One row of the table. Both pointers refer to string literals, which live as long as the program,
// so nothing has to be freed.
struct ERROR_TEXT {
  DWORD dwCode;
  const char* szName;
  const char* szMeaning;
};

// The rows mix plain Win32 codes with the NTE_ codes of CryptoAPI and the SCARD_ codes of the
// smart-card service. The order is free, since the search goes row by row: 0xEA stands before 0xB7
// without harm. Each code should appear once, because a second row with the same code would never
// be reached. Codes are compared as whole 32-bit values, so 0x00000005 and 0x80090010 stay
// separate although both mean that access is denied.
const ERROR_TEXT kErrors[] = {
    {0x00000000, "ERROR_SUCCESS", "the operation completed successfully"},
    {0x00000001, "ERROR_INVALID_FUNCTION", "incorrect function (not available in this build)"},
    {0x00000002, "ERROR_FILE_NOT_FOUND", "the file cannot be found"},
    {0x00000003, "ERROR_PATH_NOT_FOUND", "the path cannot be found"},
    {0x00000005, "ERROR_ACCESS_DENIED", "access is denied"},
    {0x00000008, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {0x0000000D, "ERROR_INVALID_DATA", "the data is invalid"},
    {0x00000057, "ERROR_INVALID_PARAMETER", "the parameter is incorrect"},
    {0x0000007A, "ERROR_INSUFFICIENT_BUFFER", "the data area passed is too small"},
    {0x0000007E, "ERROR_MOD_NOT_FOUND", "the module cannot be found"},
    {0x000000EA, "ERROR_MORE_DATA", "more data is available"},
    {0x000000B7, "ERROR_ALREADY_EXISTS", "the object already exists (or the certificate is missing)"},
    {0x00000103, "ERROR_NO_MORE_ITEMS", "no more data is available"},
    {0x000003F1, "ERROR_BADDB", "the registry store is corrupt"},
    {0x000004C7, "ERROR_CANCELLED", "the operation was cancelled by the user"},
    {0x0000064A, "ERROR_BAD_CONFIGURATION", "the configuration data is invalid"},
    {0x00000718, "ERROR_NOT_ENOUGH_QUOTA", "not enough quota to complete the command"},
    {0x80090001, "NTE_BAD_UID", "bad provider handle"},
    {0x80090002, "NTE_BAD_HASH", "bad hash"},
    {0x80090003, "NTE_BAD_KEY", "bad key"},
    {0x80090004, "NTE_BAD_LEN", "bad length"},
    {0x80090005, "NTE_BAD_DATA", "bad data"},
    {0x80090006, "NTE_BAD_SIGNATURE", "invalid signature"},
    {0x80090007, "NTE_BAD_VER", "bad version of the provider or blob"},
    {0x80090008, "NTE_BAD_ALGID", "invalid algorithm"},
    {0x80090009, "NTE_BAD_FLAGS", "invalid flags"},
    {0x8009000A, "NTE_BAD_TYPE", "invalid type"},
    {0x8009000B, "NTE_BAD_KEY_STATE", "key not valid for use in this state"},
    {0x8009000C, "NTE_BAD_HASH_STATE", "hash not valid for use in this state"},
    {0x8009000D, "NTE_NO_KEY", "the key does not exist"},
    {0x8009000E, "NTE_NO_MEMORY", "not enough memory (or no such token)"},
    {0x8009000F, "NTE_EXISTS", "the object already exists"},
    {0x80090010, "NTE_PERM", "access denied"},
    {0x80090011, "NTE_NOT_FOUND", "the object was not found"},
    {0x80090015, "NTE_BAD_PUBLIC_KEY", "the provider's public key is invalid"},
    {0x80090016, "NTE_BAD_KEYSET", "the key container does not exist"},
    {0x8009001D, "NTE_PROVIDER_DLL_FAIL", "the provider could not be initialised"},
    {0x80090020, "NTE_FAIL", "an internal error occurred"},
    {0x80090022, "NTE_SILENT_CONTEXT", "the provider would have to show a dialog to a silent caller"},
    {0x80090023, "NTE_TOKEN_KEYSET_STORAGE_FULL", "the token has no room for another container"},
    {0x80100004, "SCARD_E_INVALID_PARAMETER", "one or more of the supplied parameters could not be interpreted"},
    {0x80100006, "SCARD_E_NO_MEMORY", "not enough memory available to complete this command"},
    {0x80100009, "SCARD_E_UNKNOWN_READER", "the specified reader name is not recognised"},
    {0x8010000A, "SCARD_E_TIMEOUT", "the user-specified timeout value has expired"},
    {0x8010000C, "SCARD_E_NO_SMARTCARD", "the operation requires a smart card, but no smart card is in the device"},
    {0x80100014, "SCARD_F_UNKNOWN_ERROR", "an internal error has been detected, but the source is unknown"},
    {0x8010001D, "SCARD_E_NO_SERVICE", "the smart-card resource manager is not running"},
    {0x80100024, "SCARD_E_FILE_NOT_FOUND", "the specified file was not found on the smart card"},
    {0x80100028, "SCARD_E_WRITE_TOO_MANY", "the card cannot be written to: it is full"},
    {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE", "no smart-card reader is available"},
    {0x80100030, "SCARD_E_NO_KEY_CONTAINER", "the requested key container does not exist on the smart card"},
    {0x80100069, "SCARD_W_REMOVED_CARD", "the smart card has been removed"},
    {0x8010006A, "SCARD_W_SECURITY_VIOLATION", "access was denied because of a security violation"},
    {0x8010006B, "SCARD_W_WRONG_CHV", "the card cannot be accessed because the wrong PIN was presented"},
    {0x8010006C, "SCARD_W_CHV_BLOCKED", "the card cannot be accessed because the PIN is blocked"},
    {0x8010006E, "SCARD_W_CANCELLED_BY_USER", "the action was cancelled by the user"},
};

}  // namespace

std::string ErrorText(DWORD dwCode) {
  // The text takes 10 characters and the closing zero, 11 bytes in all, so 16 are enough for any
  // DWORD.
  char szCode[16];
  // The value is padded to eight digits: 87 becomes 0x00000057, in the same form as the codes in
  // the table.
  std::snprintf(szCode, sizeof szCode, "0x%08X", dwCode);
  // The first match ends the search. Code 0x80090006 gives "0x80090006 NTE_BAD_SIGNATURE: invalid
  // signature".
  for (const ERROR_TEXT& e : kErrors)
    if (e.dwCode == dwCode) return std::string(szCode) + " " + e.szName + ": " + e.szMeaning;
  // The characters are copied into the returned string, so the local array may go out of scope.
  return szCode;
}
