#pragma once
// The front end's side of the provider: the module, its provider object and the one context the
// commands work on.
#include <string>

#include "CVCSPImpl/CSPEntry/ICSPImpl.h"

class CCspFrontEnd {
 public:
  CCspFrontEnd() = default;
  ~CCspFrontEnd();
  CCspFrontEnd(const CCspFrontEnd&) = delete;
  CCspFrontEnd& operator=(const CCspFrontEnd&) = delete;

  // Loads the module, calls CreateICSPImpl and hands the provider this program's module handle.
  // False with a message when any step fails.
  bool Load(const std::string& modulePath, std::string* pError);

  ICSPImpl* Provider() const { return m_pImpl; }
  // The context of the low-level steps; released by the destructor when still open.
  HCRYPTPROV& Context() { return m_hProv; }

 private:
  HMODULE m_hModule = nullptr;
  ICSPImpl* m_pImpl = nullptr;
  HCRYPTPROV m_hProv = 0;
};
