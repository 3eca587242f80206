#pragma once
// The contract with the user-interface library "DE_DI32.dll": its export "CreateSafeUI" makes one
// dialog object of a kind, which the provider shows and then releases. The order of the operations
// is a binary contract; the provider and the library both compile this header. Slot N is the N-th
// declared operation (the virtual destructor is slot 0; g++ gives it two table entries, so slot N
// is table entry N + 1). Do not reorder, insert or remove.
#include "CVPlatform/WinTypes.h"

class IDevice;
class IContainer;

// The dialog kinds the provider asks for, and what it passes with each.
constexpr DWORD SAFEUI_KIND_PIN = 0;               // IDevice* of the token: the dialog verifies the user PIN
constexpr DWORD SAFEUI_KIND_GENKEY_PROGRESS = 4;   // null: key-pair generation with progress
constexpr DWORD SAFEUI_KIND_SELECT_TOKEN = 5;      // SAFEUI_TOKEN_LIST*
constexpr DWORD SAFEUI_KIND_SELECT_CONTAINER = 6;  // SAFEUI_CONTAINER_LIST*

// Results of the int-valued operations.
constexpr int SAFEUI_OK = 0;          // DoModal: the PIN was verified
constexpr int SAFEUI_NONE = -1;       // nothing chosen, or no dialog could be shown
constexpr int SAFEUI_CANCELLED = -2;  // cancelled by the user

constexpr DWORD SAFEUI_MAX_ITEMS = 12;

#pragma pack(push, 1)
// Token choice: the number of tokens (2 to 12), then twelve NUL-terminated display names.
struct SAFEUI_TOKEN_LIST {
  BYTE bCount;
  char szNames[SAFEUI_MAX_ITEMS][64];
};

struct SAFEUI_CERT_SUMMARY {
  char szIssuerCN[64];
  char szSubjectCN[64];
  FILETIME ftNotBefore;
  FILETIME ftNotAfter;
  DWORD dwUsage;  // key usage 0x30 -> 1, 0xB0 -> 2, 0xF0 -> 3, otherwise 0
  BYTE reserved[4];
};

// One container offered for deletion; everything not written is zero.
struct SAFEUI_CONTAINER_RECORD {
  char szName[64];
  BYTE reserved0;
  BYTE bHasExchangeCert;
  BYTE bHasSignatureCert;
  BYTE reserved1;
  SAFEUI_CERT_SUMMARY exchange;
  SAFEUI_CERT_SUMMARY signature;
  BYTE reserved2[156];
};

struct SAFEUI_CONTAINER_LIST {
  DWORD dwCount;
  SAFEUI_CONTAINER_RECORD records[SAFEUI_MAX_ITEMS];
};
#pragma pack(pop)
static_assert(sizeof(SAFEUI_TOKEN_LIST) == 1 + 12 * 64, "token list layout");
static_assert(sizeof(SAFEUI_CERT_SUMMARY) == 152, "certificate summary layout");
static_assert(offsetof(SAFEUI_CONTAINER_RECORD, bHasExchangeCert) == 65, "container record layout");
static_assert(offsetof(SAFEUI_CONTAINER_RECORD, bHasSignatureCert) == 66, "container record layout");
static_assert(offsetof(SAFEUI_CONTAINER_RECORD, exchange) == 68, "container record layout");
static_assert(offsetof(SAFEUI_CONTAINER_RECORD, exchange) + offsetof(SAFEUI_CERT_SUMMARY, ftNotBefore) == 196,
              "container record layout");
static_assert(offsetof(SAFEUI_CONTAINER_RECORD, exchange) + offsetof(SAFEUI_CERT_SUMMARY, dwUsage) == 212,
              "container record layout");
static_assert(offsetof(SAFEUI_CONTAINER_RECORD, signature) == 220, "container record layout");
static_assert(offsetof(SAFEUI_CONTAINER_RECORD, signature) + offsetof(SAFEUI_CERT_SUMMARY, dwUsage) == 364,
              "container record layout");
static_assert(sizeof(SAFEUI_CONTAINER_RECORD) == 528, "container record layout");
static_assert(sizeof(SAFEUI_CONTAINER_LIST) == 4 + 12 * 528, "container list layout");

// The export of the library: a new dialog object of the kind *pdwKind with its parameter, or null.
// The provider passes a DWORD set to 0 as the first argument.
class ISafeUI;
typedef ISafeUI* (*PFN_CreateSafeUI)(DWORD* pdwReserved, const DWORD* pdwKind, void* pParam);

// The key-pair generation the progress dialog runs once; its result code is the dialog's result.
typedef DWORD (*PFN_GENKEYPAIR_CALLBACK)(IContainer* pContainer, DWORD dwAlgId, DWORD dwKeySpec, HCRYPTKEY* phKey);

class ISafeUI {
 protected:
  /* 0 */ virtual ~ISafeUI() {}

 public:
  // PIN entry: SAFEUI_OK when the PIN was verified, SAFEUI_CANCELLED, any other value a failure.
  /* 1 */ virtual int DoModal() = 0;
  // Destroys the dialog object; called once after use.
  /* 2 */ virtual void Release() = 0;
  // Token choice: the chosen index, SAFEUI_CANCELLED, or SAFEUI_NONE.
  /* 3 */ virtual int GetSelectedIndex() = 0;
  // Container choice: the chosen index, negative when none.
  /* 4 */ virtual int SelectContainer() = 0;
  // Not used by the provider; keeps the place of the next operation.
  /* 5 */ virtual int Reserved() = 0;
  // Runs the callback once with the given arguments while showing progress; its result code.
  /* 6 */ virtual DWORD RunWithProgress(PFN_GENKEYPAIR_CALLBACK pfnCallback, IContainer* pContainer, DWORD dwAlgId,
                                        DWORD dwKeySpec, HCRYPTKEY* phKey) = 0;
};
