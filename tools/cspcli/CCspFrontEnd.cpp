#include "CCspFrontEnd.h"

#include "CVPlatform/WinBase.h"
#include "ErrorText.h"

namespace {
// This program's own module handle, which the provider keeps as its front end's.
HMODULE ProgramModule() { return CVGetModuleOfAddress(reinterpret_cast<const void*>(&ProgramModule)); }
}  // namespace

CCspFrontEnd::~CCspFrontEnd() {
  // A context the steps left open is released, so that its container and token are given back.
  if (m_pImpl && m_hProv) m_pImpl->CPReleaseContext(m_hProv, 0);
  if (m_pImpl) m_pImpl->Release();
  m_pImpl = nullptr;
  if (m_hModule) FreeLibrary(m_hModule);
}

bool CCspFrontEnd::Load(const std::string& modulePath, std::string* pError) {
  m_hModule = LoadLibraryExA(modulePath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!m_hModule) {
    *pError = "cannot load " + modulePath + ": " + ErrorText(GetLastError());
    return false;
  }
  FARPROC pfn = GetProcAddress(m_hModule, "CreateICSPImpl");
  if (!pfn) {
    *pError = modulePath + " has no CreateICSPImpl";
    return false;
  }
  PFN_CreateICSPImpl pfnCreate = reinterpret_cast<PFN_CreateICSPImpl>(reinterpret_cast<void (*)()>(pfn));
  m_pImpl = pfnCreate();
  if (!m_pImpl) {
    *pError = "CreateICSPImpl returned no provider object";
    return false;
  }
  m_pImpl->SetModule(ProgramModule());
  return true;
}
