/*
 * Fixes the widths, record layouts and numeric values shared by code written in the Windows style.
 * Scalars and opaque handles come first, then packed CryptoAPI records whose sizes are checked at
 * compile time, then the algorithm, flag, parameter, error, registry, wait and window values.
 * There is no run-time state and no call order. The same number recurs in unrelated groups, so a
 * value has a meaning only together with the argument or result that carries it. Special handle
 * values are macros because a reinterpret_cast cannot initialise a constexpr.
 */
#pragma once
// Windows-style types and constants the system is written in, with the values of the public
// documentation. Our own definitions: never include a platform header that defines them too
// (pcsc-lite's wintypes.h has an 8-byte DWORD; it stays inside the PC/SC facade's source).
#include <cstddef>
#include <cstdint>

// ---- Types ----------------------------------------------------------------------------------
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// Stays 32 bits wide where the built-in long has 64, so the two must not be mixed in records or
// through pointers.
typedef int32_t LONG;
typedef uint32_t ULONG;
// An int, not a bool: GetMessageA also returns -1 through it, so comparing a result with TRUE
// misses other non-zero answers.
typedef int32_t BOOL;
typedef uint32_t UINT;
typedef char CHAR;
// wchar_t has 4 bytes on Linux, not the 2 of Windows, so byte counts need sizeof(WCHAR) and the
// data is not laid out as UTF-16.
typedef wchar_t WCHAR;
// As wide as a pointer, so it can carry one in a message parameter; narrowing it to DWORD loses
// the upper half on a 64-bit system.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef DWORD* LPDWORD;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
// Pointers to distinct incomplete structs let the compiler reject one kind of handle where another
// is expected; a plain HANDLE is void* and accepts them all.
typedef struct CVModule_* HMODULE;
typedef HMODULE HINSTANCE;
typedef struct CVRegKey_* HKEY;
typedef HKEY* PHKEY;
typedef struct CVWindow_* HWND;
typedef struct CVResInfo_* HRSRC;
typedef HANDLE HGLOBAL;
// Empty parentheses mean no parameters in C++, so a pointer of this type must be cast to the real
// signature before a call with arguments.
typedef long (*FARPROC)();
// The three CryptoAPI handles are one integer type: the compiler cannot notice a hash passed as a
// key, and the empty value is 0, not nullptr.
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef uint32_t ALG_ID;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define WINAPI
#define CALLBACK

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// Counts the terminating null. GetModuleDir treats a returned length of 260 or more as failure, so
// 259 characters is the longest path it accepts.
constexpr DWORD MAX_PATH = 260;
// All bits set, hence not null: a null check alone does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// One 64-bit count in two halves, low half first: high 1 with low 0 is 4294967296. The struct is
// only 4-byte aligned, so combine the halves by shifting rather than by casting its address to a
// 64-bit pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Handed over by the CryptoAPI host to CPAcquireContext; the provider does not read it.
struct VTableProvStruc {
  DWORD Version;
  FARPROC FuncVerifyImage;
  FARPROC FuncReturnhWnd;
  DWORD dwProvType;
  BYTE* pbContextInfo;
  DWORD cbContextInfo;
  LPSTR pszProvName;
};
typedef VTableProvStruc* PVTableProvStruc;

// ---- CryptoAPI structures -------------------------------------------------------------------
#pragma pack(push, 1)
struct BLOBHEADER {
  // The packed records have alignment 1 and can overlay a byte buffer at any offset, but a pointer
  // taken to a wider member may be misaligned; copy the member instead.
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
};
typedef BLOBHEADER PUBLICKEYSTRUC;
struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};
struct PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  CHAR szName[20];
};
// Six 4-byte fields make 24, szName ends at 44, dwLongNameLen at 48 and szLongName at 88, which is
// the size asserted below.
struct PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  CHAR szName[20];
  DWORD dwLongNameLen;
  CHAR szLongName[40];
};
#pragma pack(pop)
static_assert(sizeof(BLOBHEADER) == 8, "BLOBHEADER layout");
static_assert(sizeof(RSAPUBKEY) == 12, "RSAPUBKEY layout");
static_assert(sizeof(PROV_ENUMALGS) == 32, "PROV_ENUMALGS layout");
static_assert(sizeof(PROV_ENUMALGS_EX) == 88, "PROV_ENUMALGS_EX layout");

// The lowest byte, 0x52, is 'R', so the characters appear in reading order only when the value is
// stored little-endian.
constexpr DWORD RSA1_MAGIC = 0x31415352;  // "RSA1"
constexpr DWORD RSA2_MAGIC = 0x32415352;  // "RSA2"

// Blob types
constexpr BYTE SIMPLEBLOB = 0x1;
constexpr BYTE PUBLICKEYBLOB = 0x6;
constexpr BYTE PRIVATEKEYBLOB = 0x7;
constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
constexpr BYTE CUR_BLOB_VERSION = 2;

// Algorithm identifiers
constexpr ALG_ID CALG_DES = 0x6601;
// The value packs a class in the top 3 bits, a type in the next 4 and a number in the low 9:
// 0x6603 is 0x6000 + 0x0600 + 3.
constexpr ALG_ID CALG_3DES = 0x6603;
constexpr ALG_ID CALG_3DES_112 = 0x6609;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
// Differs from CALG_RSA_SIGN only in the class bits (0xA000 against 0x2000); the RSA type bits
// 0x0400 are shared.
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
// The same value as CALG_SHA1, so a switch cannot have a case for both.
constexpr ALG_ID CALG_SHA = CALG_SHA1;
constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
constexpr ALG_ID CALG_HMAC = 0x8009;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
// Key specs are not algorithm identifiers: 1 corresponds to CALG_RSA_KEYX and 2 to CALG_RSA_SIGN
// only through an explicit mapping.
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD PROV_RSA_FULL = 1;

// CPAcquireContext flags
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
// A single bit, unlike CRYPT_VERIFYCONTEXT, which sets four; test that one by comparing the masked
// value with the whole constant.
constexpr DWORD CRYPT_NEWKEYSET = 0x8;
constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
constexpr DWORD CRYPT_SILENT = 0x40;

// Key flags (the key size in bits sits in the upper 16 bits)
constexpr DWORD CRYPT_EXPORTABLE = 0x1;
// With the size included, an exportable 2048-bit key is 0x08000001: shifting right by 16 gives
// 2048, and the low half holds the flags.
constexpr DWORD CRYPT_USER_PROTECTED = 0x2;
constexpr DWORD CRYPT_CREATE_SALT = 0x4;
constexpr DWORD CRYPT_NO_SALT = 0x10;
constexpr DWORD CRYPT_PREGEN = 0x40;

constexpr DWORD CRYPT_USERDATA = 1;
constexpr DWORD CRYPT_FIRST = 1;
constexpr DWORD CRYPT_NEXT = 2;
// Implementation types are bits that add up: hardware that is also removable is 9.
constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

// Provider parameters
constexpr DWORD PP_ENUMALGS = 1;
constexpr DWORD PP_ENUMCONTAINERS = 2;
constexpr DWORD PP_IMPTYPE = 3;
constexpr DWORD PP_NAME = 4;
constexpr DWORD PP_VERSION = 5;
constexpr DWORD PP_CONTAINER = 6;
constexpr DWORD PP_PROVTYPE = 16;
constexpr DWORD PP_KEYSTORAGE = 17;
constexpr DWORD PP_ENUMALGS_EX = 22;
constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
constexpr DWORD PP_SIGNATURE_PIN = 33;
constexpr DWORD PP_SIG_KEYSIZE_INC = 34;
constexpr DWORD PP_KEYX_KEYSIZE_INC = 35;
constexpr DWORD PP_UNIQUE_CONTAINER = 36;
constexpr DWORD PP_USE_HARDWARE_RNG = 38;
constexpr DWORD PP_KEYSPEC = 39;

// Key parameters
constexpr DWORD KP_IV = 1;
constexpr DWORD KP_SALT = 2;
constexpr DWORD KP_PADDING = 3;
constexpr DWORD KP_MODE = 4;
constexpr DWORD KP_MODE_BITS = 5;
constexpr DWORD KP_PERMISSIONS = 6;
constexpr DWORD KP_ALGID = 7;
constexpr DWORD KP_BLOCKLEN = 8;
constexpr DWORD KP_KEYLEN = 9;
constexpr DWORD KP_SALT_EX = 10;
constexpr DWORD KP_CERTIFICATE = 26;

// Modes are consecutive numbers, not bits: CRYPT_MODE_OFB is 3, which is also CBC | ECB, so
// compare them for equality.
constexpr DWORD CRYPT_MODE_CBC = 1;
constexpr DWORD CRYPT_MODE_ECB = 2;
constexpr DWORD CRYPT_MODE_OFB = 3;
constexpr DWORD CRYPT_MODE_CFB = 4;
constexpr DWORD PKCS5_PADDING = 1;
constexpr DWORD CRYPT_ENCRYPT = 0x1;
constexpr DWORD CRYPT_DECRYPT = 0x2;
// A permission bit for KP_PERMISSIONS, not to be confused with the key flag CRYPT_EXPORTABLE,
// which is 1.
constexpr DWORD CRYPT_EXPORT = 0x4;
constexpr DWORD CRYPT_READ = 0x8;
constexpr DWORD CRYPT_WRITE = 0x10;

// Hash parameters
constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;

// ---- Error codes ----------------------------------------------------------------------------
constexpr DWORD NTE_BAD_UID = 0x80090001;
// These codes have the top bit set but are held unsigned, so a test for a negative value never
// succeeds on a DWORD; compare with the constants.
constexpr DWORD NTE_BAD_HASH = 0x80090002;
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_LEN = 0x80090004;
constexpr DWORD NTE_BAD_DATA = 0x80090005;
constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
constexpr DWORD NTE_BAD_VER = 0x80090007;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
constexpr DWORD NTE_NO_KEY = 0x8009000D;
constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
constexpr DWORD NTE_EXISTS = 0x8009000F;
constexpr DWORD NTE_PERM = 0x80090010;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_PROVIDER_DLL_FAIL = 0x8009001D;
constexpr DWORD NTE_FAIL = 0x80090020;
constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
constexpr DWORD NTE_TOKEN_KEYSET_STORAGE_FULL = 0x80090023;

// Smart-card codes, under names of their own so that they never meet pcsc-lite's macros.
namespace cvscard {
// The preprocessor ignores namespaces, so it is the shortened names, without pcsc-lite's SCARD_
// prefix, that prevent a clash.
constexpr DWORD E_INVALID_PARAMETER = 0x80100004;
constexpr DWORD E_NO_MEMORY = 0x80100006;
constexpr DWORD E_UNKNOWN_READER = 0x80100009;
constexpr DWORD E_TIMEOUT = 0x8010000A;
constexpr DWORD F_UNKNOWN_ERROR = 0x80100014;
constexpr DWORD E_FILE_NOT_FOUND = 0x80100024;
constexpr DWORD E_WRITE_TOO_MANY = 0x80100028;
constexpr DWORD E_NO_SUCH_CERTIFICATE = 0x8010002C;
constexpr DWORD E_CERTIFICATE_UNAVAILABLE = 0x8010002D;
constexpr DWORD E_NO_KEY_CONTAINER = 0x80100030;
constexpr DWORD W_SECURITY_VIOLATION = 0x8010006A;
constexpr DWORD W_WRONG_CHV = 0x8010006B;
constexpr DWORD W_CHV_BLOCKED = 0x8010006C;
constexpr DWORD W_CANCELLED_BY_USER = 0x8010006E;
}  // namespace cvscard

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_BAD_CONFIGURATION = 1610;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// ---- Registry, resources, loading ------------------------------------------------------------
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
// A marker, not an address: compare a key with these values before following it as a pointer.
// Going through an unsigned value keeps the upper half zero on a 64-bit system.
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
// Shares bit 0x20000 with KEY_READ, so a non-zero result of access & KEY_WRITE does not prove
// write access; test KEY_SET_VALUE (2) or KEY_CREATE_SUB_KEY (4).
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
// An integer, so it needs MAKEINTRESOURCEA where a resource type is expected as LPCSTR.
constexpr uintptr_t RT_RCDATA = 10;
// The cast to WORD keeps 16 bits, so 65546 silently becomes 10.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
// Must be checked before the argument is read as a string: 10 >> 16 is 0, so it is an identifier.
// A null pointer also passes, as identifier 0.
#define IS_INTRESOURCE(r) ((reinterpret_cast<uintptr_t>(r) >> 16) == 0)
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;

// ---- Waits, access and DLL reasons -------------------------------------------------------------
constexpr DWORD WAIT_OBJECT_0 = 0;
// The wait did obtain the mutex, but its previous owner ended without releasing it: the data it
// guards may be half changed, and it must still be released.
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
// Marks a missing index, since 0 is a valid one; a variable that starts at 0 would look allocated.
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// ---- Window messages the system posts ---------------------------------------------------------
constexpr UINT WM_DEVICECHANGE = 0x0219;
// Not the handle of any window, so it has to be recognised before a handle is looked up.
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<uintptr_t>(0xFFFF)))
