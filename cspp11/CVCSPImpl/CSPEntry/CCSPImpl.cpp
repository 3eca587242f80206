#include "CVCSPImpl/CSPEntry/CCSPImpl.h"

#include <algorithm>
#include <cstdio>

#include "CVCSPImpl/CSPEntry/CSPDllMain.h"
#include "CVCSPImpl/CSPEntry/CSPInstance.h"
#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"
#include "CVUtility/CVUtil.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

namespace {

constexpr const char* SAFEUI_FILE_NAME = "DE_DI32.dll";
constexpr const char* SAFEUI_EXPORT_NAME = "CreateSafeUI";

}  // namespace

CCSPImpl::CCSPImpl()
    : m_hFrontModule(nullptr),
      m_hSafeUI(nullptr),
      m_pfnCreateSafeUI(nullptr),
      m_pTokenMgr(nullptr),
      m_bInit(FALSE),
      m_lstProv() {}

CCSPImpl::~CCSPImpl() {
  // The contexts on tokens belong to their tokens, which the token manager releases; a verification
  // context without a device belongs to no token and goes here, before the token manager's end
  // frees the others.
  for (IContainer* pContainer : m_lstProv)
    if (pContainer->GetToken() == nullptr) pContainer->Release();
  m_lstProv.clear();
  // Matches the Initialize of a successful __Init.
  if (m_pTokenMgr) m_pTokenMgr->Finalize();
  m_pTokenMgr = nullptr;
  if (m_hSafeUI) FreeLibrary(m_hSafeUI);
  m_hSafeUI = nullptr;
  m_pfnCreateSafeUI = nullptr;
}

void CCSPImpl::Release() { CSPReleaseInstance(this); }

void CCSPImpl::SetModule(HMODULE hModule) { m_hFrontModule = hModule; }

BOOL CCSPImpl::__EnsureInit() {
  std::lock_guard<std::mutex> guard(m_initLock);
  if (!m_bInit) m_bInit = __Init();
  return m_bInit;
}

BOOL CCSPImpl::__Init() {
  // The process's token manager; its Initialize starts the device-change monitor (its result is
  // not looked at), and every failure below ends with its Finalize.
  m_pTokenMgr = CTokenMgr::GetInstance();
  if (!m_pTokenMgr) {
    CVLOG_ERR("CCSPImpl::__Init. The token manager could not be made.");
    return FALSE;
  }
  m_pTokenMgr->Initialize();

  char szFolder[MAX_PATH] = {0};
  char szPath[MAX_PATH] = {0};
  const bool bPath = GetModuleDir(GetCSPModuleHandle(), szFolder)[0] != '\0';
  const int cch = std::snprintf(szPath, sizeof(szPath), "%s%s", szFolder, SAFEUI_FILE_NAME);
  HMODULE hSafeUI = nullptr;
  if (bPath && cch > 0 && cch < static_cast<int>(sizeof(szPath)))
    hSafeUI = LoadLibraryExA(szPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  else
    SetLastError(ERROR_MOD_NOT_FOUND);
  if (!hSafeUI) {
    CVLOG_ERR("CCSPImpl::__Init. Load %s failed. LastError:0x%08x", szPath, GetLastError());
    m_pTokenMgr->Finalize();
    m_pTokenMgr = nullptr;
    return FALSE;
  }

  FARPROC pfn = GetProcAddress(hSafeUI, SAFEUI_EXPORT_NAME);
  if (!pfn) {
    CVLOG_ERR("CCSPImpl::__Init. GetProcAddress CreateSafeUI [%s] failed. LastError:0x%08x", szPath, GetLastError());
    FreeLibrary(hSafeUI);
    m_pTokenMgr->Finalize();
    m_pTokenMgr = nullptr;
    return FALSE;
  }
  m_hSafeUI = hSafeUI;
  // Through the generic function type: the export's own type is the one of the shared header.
  m_pfnCreateSafeUI = reinterpret_cast<PFN_CreateSafeUI>(reinterpret_cast<void (*)()>(pfn));
  return TRUE;
}

DWORD CCSPImpl::__IsValidProv(HCRYPTPROV hProv) {
  if (!hProv) return NTE_BAD_UID;
  IContainer* pContainer = reinterpret_cast<IContainer*>(hProv);
  const bool bOpen = std::find(m_lstProv.begin(), m_lstProv.end(), pContainer) != m_lstProv.end();
  return bOpen ? 0 : NTE_BAD_UID;
}

BOOL CCSPImpl::__Return(CVRV rv, DWORD dwErr) {
  SetLastError(dwErr);
  return rv == CVR_OK ? TRUE : FALSE;
}
