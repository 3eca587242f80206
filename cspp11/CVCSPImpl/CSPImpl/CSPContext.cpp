// CPAcquireContext and CPReleaseContext: the container name and the flags choose a token and open,
// create or delete a key container on it, or make a verification context; the provider parameters
// are the context's container's own.
#include <algorithm>
#include <cstring>

#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "CVCommon/CVLog.h"
#include "ZUZudaRudiri/ContainerBase/CContainerBase.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

// Turns a container argument and mode flags into a context handle, which is the address of an
// IContainer. The argument is first resolved to a token and a bare name; the mode then has that
// token create, open or delete the container, or makes a verification context, which can do
// without a token. A new context joins m_lstProv and keeps the token reference from the lookup
// until its release gives back both. Hash and key operations check their handles through the
// __Get...Context helpers.
constexpr DWORD kParseBufferLen = 260;
// The longest container name taken: the parse buffers hold 259 characters and their NUL.
constexpr size_t kMaxContainerArg = kParseBufferLen - 1;
// The container name handed to the container operations: a whole record name and its NUL.
constexpr DWORD kContainerNameLen = CV_CONTAINER_NAME_LEN + 1;
constexpr const char* kDefaultContainerName = "CV_DEF_CONTAINER_NAME";
constexpr const char* kSlotPrefix = "\\\\@";
constexpr const char* kReaderPrefix = "\\\\.\\";
constexpr size_t kMaxSlotDigits = 5;
// A container qualifies as the default one when a key pair is whole and has its certificate.
constexpr BYTE kKeyPairWhole = 0x11;

bool IsEmpty(LPCSTR sz) { return sz == nullptr || sz[0] == '\0'; }

// A longer name is cut without an error: with a size of 5, "abcdefg" becomes "abcd". A null source
// gives an empty string, and a size of 0 writes nothing.
void CopyName(char* szOut, DWORD dwOutSize, const char* szIn) {
  if (dwOutSize == 0) return;
  const size_t n = szIn ? strnlen(szIn, dwOutSize - 1) : 0;
  if (n) std::memcpy(szOut, szIn, n);
  szOut[n] = '\0';
}

// The slot form "\\@n\name": n of one to five decimal digits, a name after the backslash.
bool ParseSlotForm(LPCSTR szContainer, DWORD* pdwSlot, const char** pszName) {
  if (szContainer == nullptr || std::strncmp(szContainer, kSlotPrefix, 3) != 0) return false;
  const char* szSlot = szContainer + 3;
  const char* szSep = std::strchr(szSlot, '\\');
  if (szSep == nullptr || szSep[1] == '\0') return false;
  const size_t digits = static_cast<size_t>(szSep - szSlot);
  if (digits == 0 || digits > kMaxSlotDigits) return false;
  DWORD dwSlot = 0;
  for (const char* p = szSlot; p < szSep; ++p) {
    if (*p < '0' || *p > '9') return false;
    // For "\\@12\abc" dwSlot goes 0, 1, 12 and the name is "abc". Five digits at most keep the
    // number below 100000, so it cannot overflow.
    dwSlot = dwSlot * 10 + static_cast<DWORD>(*p - '0');
  }
  *pdwSlot = dwSlot;
  *pszName = szSep + 1;
  return true;
}

DWORD Mode(DWORD dwFlags) { return dwFlags & CV_CRYPT_MODE_MASK; }

}  // namespace

// Both buffers must hold kParseBufferLen bytes, as they are cleared whole. "\\.\Reader 0\abc"
// gives the reader "Reader 0" and the container "abc"; plain "abc" gives a container and no
// reader; "\\.\Reader 0" gives a reader and an empty container; an empty argument gives the
// default name.
void CCSPImpl::__ParseContainerName(LPCSTR szName, char* szContainerOut, char* szReaderOut) {
  std::memset(szContainerOut, 0, kParseBufferLen);
  std::memset(szReaderOut, 0, kParseBufferLen);
  if (IsEmpty(szName)) {
    CopyName(szContainerOut, kParseBufferLen, kDefaultContainerName);
    return;
  }
  const char* szReader = std::strstr(szName, kReaderPrefix);
  if (szReader == nullptr) {
    CopyName(szContainerOut, kParseBufferLen, szName);
    return;
  }
  // The reader part starts after "\\.\"; its separator is searched from its fifth character on, so
  // that a device path such as "\\?\..." stays whole.
  const char* szStart = szReader + 4;
  const size_t len = std::strlen(szStart);
  const char* szSep = len > 4 ? std::strchr(szStart + 4, '\\') : nullptr;
  if (szSep == nullptr) {
    CopyName(szReaderOut, kParseBufferLen, szStart);
    return;
  }
  const size_t readerLen = std::min(static_cast<size_t>(szSep - szStart), static_cast<size_t>(kParseBufferLen - 1));
  // The NUL comes from the clearing above: at most 259 of the 260 bytes are written.
  std::memcpy(szReaderOut, szStart, readerLen);
  CopyName(szContainerOut, kParseBufferLen, szSep + 1);
}

// The key type tells the manager what pKey points at: a slot number, a device name or a display
// name. Only the token pointer decides the outcome, so a failed lookup is NTE_NO_MEMORY whatever
// its cause. A token obtained here is owed one ReleaseToken.
CVRV CCSPImpl::__LookupToken(const void* pKey, DWORD dwKeyType, IToken** ppToken) {
  IToken* pToken = nullptr;
  m_pTokenMgr->GetToken(pKey, &dwKeyType, &pToken);
  *ppToken = pToken;
  return pToken ? CVR_OK : NTE_NO_MEMORY;
}

// Lets the user pick a token in a dialog. The list takes at most SAFEUI_MAX_ITEMS names, and the
// index that comes back is checked against the number listed before it is used on pNames.
CVRV CCSPImpl::__ChooseToken(const char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCount, IToken** ppToken) {
  SAFEUI_TOKEN_LIST list;
  std::memset(&list, 0, sizeof(list));
  const DWORD n = std::min(dwCount, SAFEUI_MAX_ITEMS);
  list.bCount = static_cast<BYTE>(n);
  for (DWORD i = 0; i < n; ++i) CopyName(list.szNames[i], sizeof(list.szNames[i]), pNames[i]);
  if (m_pfnCreateSafeUI == nullptr) return NTE_NO_MEMORY;
  DWORD dwReserved = 0;
  const DWORD dwKind = SAFEUI_KIND_SELECT_TOKEN;
  ISafeUI* pUI = m_pfnCreateSafeUI(&dwReserved, &dwKind, &list);
  if (pUI == nullptr) return NTE_NO_MEMORY;
  const int index = pUI->GetSelectedIndex();
  pUI->Release();
  if (index == SAFEUI_CANCELLED) return ERROR_CANCELLED;
  if (index < 0 || static_cast<DWORD>(index) >= n) return NTE_FAIL;
  // The full display name: the list shows it cut to 63 characters.
  return __LookupToken(pNames[index], CV_TOKEN_KEY_DESCRIPTION, ppToken);
}

// Goes by a slot number first, then a reader name, then the mode, and leaves in szName the name
// without its slot or reader part. The slot and reader forms do not search for the container; a
// missing one shows when it is opened or deleted. On success *ppToken is a reference the caller
// must release, or null for no device or an unknown mode.
CVRV CCSPImpl::__SelectToken(LPCSTR szContainer, DWORD* pdwFlags, IToken** ppToken, char* szName, DWORD dwNameSize) {
  *ppToken = nullptr;
  CopyName(szName, dwNameSize, "");
  char names[SAFEUI_MAX_ITEMS][CV_MAX_DEV_NAME];
  std::memset(names, 0, sizeof(names));
  DWORD dwNameType = CV_TOKEN_NAME_DISPLAY;
  DWORD dwCount = SAFEUI_MAX_ITEMS;
  if (m_pTokenMgr->EnumTokens(&dwNameType, CV_SLOT_FLAG_CSP, nullptr, names, &dwCount) != CVR_OK) return NTE_FAIL;
  // No device is no error here: a verification context works without one, and the other modes'
  // methods answer a null token themselves.
  if (dwCount == 0) {
    CopyName(szName, dwNameSize, szContainer);
    return CVR_OK;
  }

  DWORD dwSlot = 0;
  const char* szSlotName = nullptr;
  if (ParseSlotForm(szContainer, &dwSlot, &szSlotName)) {
    const CVRV rv = __LookupToken(&dwSlot, CV_TOKEN_KEY_SLOTID, ppToken);
    if (rv == CVR_OK) CopyName(szName, dwNameSize, szSlotName);
    return rv;
  }

  char szParsed[kParseBufferLen];
  char szReader[kParseBufferLen];
  __ParseContainerName(szContainer, szParsed, szReader);
  if (szReader[0] != '\0') {
    const CVRV rv = __LookupToken(szReader, CV_TOKEN_KEY_DEVNAME, ppToken);
    if (rv == CVR_OK) CopyName(szName, dwNameSize, szParsed);
    return rv;
  }

  CopyName(szName, dwNameSize, szContainer);
  const bool bSilent = (*pdwFlags & CRYPT_SILENT) != 0;
  switch (Mode(*pdwFlags)) {
    case CV_CRYPT_NEWKEYSET:
      // A silent caller gets no dialog, so the first token listed takes the new container even
      // when there are several.
      if (dwCount == 1 || bSilent) return __LookupToken(names[0], CV_TOKEN_KEY_DESCRIPTION, ppToken);
      return __ChooseToken(names, dwCount, ppToken);
    case CV_CRYPT_VERIFYCONTEXT:
      return __LookupToken(names[0], CV_TOKEN_KEY_DESCRIPTION, ppToken);
    case 0:
    case CV_CRYPT_DELETEKEYSET:
      break;
    default:
      return CVR_OK;
  }

  // Only a container list that was read and lacks the name means "no such container": a token
  // whose list cannot be read (taken out, reset, a card error) may hold it, and a caller told
  // NTE_BAD_KEYSET would make the container anew. Such a failure is the answer instead.
  if (bSilent) {
    // Holds the first read failure while the search goes on. With a card error on the first of two
    // tokens, finding the container on the second still succeeds; if the second lacks it, the card
    // error is returned.
    CVRV rvUnread = CVR_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
      IToken* pToken = nullptr;
      const CVRV rv = __LookupToken(names[i], CV_TOKEN_KEY_DESCRIPTION, &pToken);
      if (rv != CVR_OK) return rv;
      const CVRV rvFind = pToken->FindContainer(szParsed);
      if (rvFind == CVR_OK) {
        *ppToken = pToken;
        return CVR_OK;
      }
      // A token passed over gives its reference back; the one that matches stays held.
      m_pTokenMgr->ReleaseToken(pToken);
      if (rvFind != CVR_CONTAINER_NOT_FOUND && rvUnread == CVR_OK) rvUnread = rvFind;
    }
    return rvUnread != CVR_OK ? rvUnread : NTE_BAD_KEYSET;
  }
  // With several tokens the user chooses and only the chosen one is searched, so a container on
  // another token counts as not found.
  IToken* pToken = nullptr;
  const CVRV rv = dwCount == 1 ? __LookupToken(names[0], CV_TOKEN_KEY_DESCRIPTION, &pToken)
                               : __ChooseToken(names, dwCount, &pToken);
  if (rv != CVR_OK) return rv;
  const CVRV rvFind = pToken->FindContainer(szParsed);
  if (rvFind != CVR_OK) {
    m_pTokenMgr->ReleaseToken(pToken);
    return rvFind == CVR_CONTAINER_NOT_FOUND ? NTE_BAD_KEYSET : rvFind;
  }
  *ppToken = pToken;
  return CVR_OK;
}

// Settles who owns the token reference. A successful creation, opening or verification context
// returns at once and leaves it with the new context; a failure or a deletion goes on to the
// release at the end.
CVRV CCSPImpl::__AcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc) {
  if (phProv) *phProv = 0;
  // The parse buffers take 259 characters; a longer name is no container of this provider.
  if (szContainer && strnlen(szContainer, kMaxContainerArg + 1) > kMaxContainerArg) return NTE_BAD_KEYSET;

  IToken* pToken = nullptr;
  char szName[kContainerNameLen];
  CVRV rv = __SelectToken(szContainer, &dwFlags, &pToken, szName, sizeof(szName));
  if (rv == CVR_OK) {
    // Keeps null apart from empty, which szName cannot: __VerifyContext accepts a null name only.
    const char* szSelected = szContainer ? szName : nullptr;
    switch (Mode(dwFlags)) {
      case CV_CRYPT_NEWKEYSET:
        rv = __CreateContainer(pToken, szSelected, dwFlags, phProv);
        if (rv == CVR_OK) return CVR_OK;
        break;
      case CV_CRYPT_DELETEKEYSET:
        rv = __DeleteContainer(pToken, szName, dwFlags, phProv);
        break;
      case CV_CRYPT_VERIFYCONTEXT:
        rv = __VerifyContext(pToken, szSelected, dwFlags, phProv);
        if (rv == CVR_OK) return CVR_OK;
        break;
      case 0:
        // The argument itself is tested, not the parsed name, so a reader given without a
        // container still passes and gets that token's default container.
        if (IsEmpty(szContainer)) {
          rv = CVR_INVALID_PARAMETER;
          break;
        }
        rv = __OpenContainer(pToken, szName, dwFlags, phProv);
        if (rv == CVR_OK) return CVR_OK;
        break;
      default:
        rv = NTE_BAD_FLAGS;
        break;
    }
  }
  if (pToken) m_pTokenMgr->ReleaseToken(pToken);
  return rv;
}

CVRV CCSPImpl::__VerifyContext(IToken* pToken, const char* szName, DWORD dwFlags, HCRYPTPROV* phProv) {
  if (phProv == nullptr) return CVR_INVALID_PARAMETER;
  *phProv = 0;
  if (szName != nullptr) return CVR_INVALID_PARAMETER;
  IContainer* pContainer = nullptr;
  const CVRV rv = pToken ? pToken->OpenContainer(nullptr, &dwFlags, &pContainer)
                         : CContainerBase::OpenContainer(nullptr, nullptr, &dwFlags, &pContainer);
  if (rv != CVR_OK) return rv;
  m_lstProv.push_back(pContainer);
  *phProv = reinterpret_cast<HCRYPTPROV>(pContainer);
  return CVR_OK;
}

// A null phProv is refused before the token is asked; otherwise a container would be made on it
// with no handle to return.
CVRV CCSPImpl::__CreateContainer(IToken* pToken, const char* szName, DWORD dwFlags, HCRYPTPROV* phProv) {
  if (phProv == nullptr) return CVR_INVALID_PARAMETER;
  if (pToken == nullptr) return CVR_NO_DEVICE;
  *phProv = 0;
  IContainer* pContainer = nullptr;
  const CVRV rv = pToken->CreateContainer(szName, &dwFlags, &pContainer);
  if (rv != CVR_OK) {
    CVLOG_WRN("pIToken->CreateContainer failed. rv = 0x%08x", rv);
    return rv;
  }
  m_lstProv.push_back(pContainer);
  *phProv = reinterpret_cast<HCRYPTPROV>(pContainer);
  return CVR_OK;
}

CVRV CCSPImpl::__OpenContainer(IToken* pToken, const char* szName, DWORD dwFlags, HCRYPTPROV* phProv) {
  if (phProv == nullptr) return CVR_INVALID_PARAMETER;
  *phProv = 0;
  IContainer* pContainer = nullptr;
  CVRV rv = CVR_OK;
  if (!IsEmpty(szName)) {
    if (pToken == nullptr) return CVR_CONTAINER_NOT_FOUND;
    rv = pToken->OpenContainer(szName, &dwFlags, &pContainer);
    if (rv != CVR_OK) {
      CVLOG_ERR("pIToken->OpenContainer:%s failed. rv = 0x%08x", szName, rv);
      return rv;
    }
  } else {
    rv = __OpenDefaultContainer(pToken, dwFlags, &pContainer);
    if (rv != CVR_OK) {
      CVLOG_WRN("__OpenDefaultContainer failed. rv = 0x%08x", rv);
      return rv;
    }
  }
  m_lstProv.push_back(pContainer);
  *phProv = reinterpret_cast<HCRYPTPROV>(pContainer);
  return CVR_OK;
}

// Keeps the first listed container whose key pair and certificate belong to the same key. An
// exchange pair without a certificate does not qualify, even if the signature slot has a
// certificate but no whole pair. The caller owns the container returned.
CVRV CCSPImpl::__OpenDefaultContainer(IToken* pToken, DWORD dwFlags, IContainer** ppContainer) {
  *ppContainer = nullptr;
  if (pToken == nullptr) {
    CVLOG_WRN("__OpenDefaultContainer Failed.:No Device");
    return CVR_CONTAINER_NOT_FOUND;
  }
  char names[CV_CONTAINER_RECORD_COUNT][CV_CONTAINER_NAME_LEN];
  std::memset(names, 0, sizeof(names));
  DWORD dwCount = CV_CONTAINER_RECORD_COUNT;
  const CVRV rv = pToken->EnumContainer(names, &dwCount);
  if (rv != CVR_OK) {
    CVLOG_ERR("__OpenDefaultContainer:pIToken->EnumContainer failed. rv = 0x%08x", rv);
    return rv;
  }
  if (dwCount == 0) {
    CVLOG_WRN("__OpenDefaultContainer.No Container is found.");
    return CVR_CONTAINER_NOT_FOUND;
  }
  for (DWORD i = 0; i < dwCount && i < CV_CONTAINER_RECORD_COUNT; ++i) {
    // A record name may fill all its bytes without a NUL; the extra zero byte ends it.
    char szName[kContainerNameLen] = {0};
    std::memcpy(szName, names[i], CV_CONTAINER_NAME_LEN);
    if (szName[0] == '\0') continue;
    // A fresh copy for each try, because OpenContainer takes the flags by address.
    DWORD dwOpenFlags = dwFlags;
    IContainer* pContainer = nullptr;
    if (pToken->OpenContainer(szName, &dwOpenFlags, &pContainer) != CVR_OK) continue;
    ContainerRecord record;
    if (pContainer->GetContainerInfo(&record) == CVR_OK) {
      const bool bExchange = record.bKeyFlags[0] == kKeyPairWhole && record.bCert[0] == 1;
      const bool bSignature = record.bKeyFlags[1] == kKeyPairWhole && record.bCert[1] == 1;
      if (bExchange || bSignature) {
        *ppContainer = pContainer;
        return CVR_OK;
      }
    }
    // Also reached when the record cannot be read: a rejected container must not stay open while
    // the search goes on.
    pToken->CloseContainer(pContainer);
  }
  CVLOG_WRN("__OpenDefaultContainer.No Cert Container is found.");
  return CVR_CONTAINER_NOT_FOUND;
}

// A null phProv is accepted, as there is no context to return. The token reference is left to
// __AcquireContext.
CVRV CCSPImpl::__DeleteContainer(IToken* pToken, const char* szName, DWORD, HCRYPTPROV* phProv) {
  if (phProv) *phProv = 0;
  if (pToken == nullptr) return CVR_NO_DEVICE;
  return pToken->DeleteContainer(szName);
}

// The handle is a raw address, so it is validated before it is cast and called; a stale one could
// point at freed memory. A removed device gives CVR_NO_DEVICE, although the context still exists
// and can be released.
CVRV CCSPImpl::__GetContext(HCRYPTPROV hProv, IContainer** ppContainer) {
  *ppContainer = nullptr;
  if (__IsValidProv(hProv) != 0) return NTE_BAD_UID;
  IContainer* pContainer = reinterpret_cast<IContainer*>(hProv);
  // A verification context without a device has no token that could go away.
  if (pContainer->GetToken() != nullptr && pContainer->IsDeviceRemoved()) return CVR_NO_DEVICE;
  *ppContainer = pContainer;
  return CVR_OK;
}

// On a bad hash *ppContainer is already set while *ppHash is untouched, so callers must go by the
// return value.
CVRV CCSPImpl::__GetHashContext(HCRYPTPROV hProv, HCRYPTHASH hHash, IContainer** ppContainer, IHash** ppHash) {
  const CVRV rv = __GetContext(hProv, ppContainer);
  if (rv != CVR_OK) return rv;
  return CSPCheckHash(*ppContainer, hHash, ppHash);
}

CVRV CCSPImpl::__GetKeyContext(HCRYPTPROV hProv, HCRYPTKEY hKey, IContainer** ppContainer, IKey** ppKey) {
  const CVRV rv = __GetContext(hProv, ppContainer);
  if (rv != CVR_OK) return rv;
  return CSPCheckKey(*ppContainer, hKey, ppKey);
}

CVRV CCSPImpl::__GetHashKeyContext(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, IContainer** ppContainer,
                                   IHash** ppHash, IKey** ppKey) {
  const CVRV rv = __GetHashContext(hProv, hHash, ppContainer, ppHash);
  if (rv != CVR_OK) return rv;
  return CSPCheckKey(*ppContainer, hKey, ppKey);
}

CVRV CCSPImpl::__ReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  if (__IsValidProv(hProv) != 0) return NTE_BAD_UID;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  IContainer* pContainer = reinterpret_cast<IContainer*>(hProv);
  IToken* pToken = pContainer->GetToken();
  // A context whose token was removed is released all the same: its container, its keys and
  // hashes and its token reference (and with the last one the device) go.
  if (pToken != nullptr && !pContainer->IsDeviceRemoved()) pContainer->ReLogin(0);
  // Taken out while the object still exists, so that the list is not left holding a closed
  // container.
  m_lstProv.remove(pContainer);
  if (pToken != nullptr) {
    // The token must still be held to close its container, so its reference goes last.
    pToken->CloseContainer(pContainer);
    m_pTokenMgr->ReleaseToken(pToken);
  } else {
    pContainer->Release();
  }
  return CVR_OK;
}

// Validates the handle but not the device, so the call still reaches the container of a context
// whose token was removed.
CVRV CCSPImpl::__SetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  if (__IsValidProv(hProv) != 0) return NTE_BAD_UID;
  return reinterpret_cast<IContainer*>(hProv)->SetProvParam(dwParam, pbData, dwFlags);
}

CVRV CCSPImpl::__GetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (__IsValidProv(hProv) != 0) {
    if (pdwDataLen) *pdwDataLen = 0;
    return NTE_BAD_UID;
  }
  return reinterpret_cast<IContainer*>(hProv)->GetProvParam(dwParam, pbData, pdwDataLen, dwFlags);
}
