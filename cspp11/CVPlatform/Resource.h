#pragma once
// Resources of a module. A Windows module carries its resources in its file; here a module
// registers each of its resources when it is loaded, with a static CVResourceRegistration, and the
// registration ends when the module is unloaded. FindResourceA and its companions (WinBase.h) then
// answer for that module as they do on Windows.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

extern "C" {

// Registers the resource (type, name) of the module that contains addressInModule. Type and name are
// integer identifiers (MAKEINTRESOURCEA) or texts, compared without regard to case. The data is not
// copied: it must live as long as the module. A second registration of the same resource replaces
// the first. FALSE with ERROR_MOD_NOT_FOUND when no module contains the address, or
// ERROR_INVALID_PARAMETER for a null type, name or data with a nonzero size.
CVPLATFORM_API BOOL CVRegisterResource(const void* addressInModule, LPCSTR lpType, LPCSTR lpName, const void* pData,
                                       DWORD cbData);
// Ends every registration made for the module that contains addressInModule.
CVPLATFORM_API void CVUnregisterResources(const void* addressInModule);

}  // extern "C"

// A module's static object that registers one resource for the module's lifetime.
class CVResourceRegistration {
 public:
  CVResourceRegistration(LPCSTR lpType, LPCSTR lpName, const void* pData, DWORD cbData) {
    CVRegisterResource(this, lpType, lpName, pData, cbData);
  }
  ~CVResourceRegistration() { CVUnregisterResources(this); }
  CVResourceRegistration(const CVResourceRegistration&) = delete;
  CVResourceRegistration& operator=(const CVResourceRegistration&) = delete;
};
