#pragma once
// One system store as a folder: "<CertStoreRoot>/<CurrentUser|LocalMachine>/<NAME>", one
// "<SHA-1>.der" per certificate and a "<SHA-1>.properties" text file beside it for the
// key-provider information. Changes are made under an exclusive flock on the folder's ".lock" file
// and every file is replaced by rename, so that processes serialise their changes and a reader
// always sees whole files. An HCERTSTORE points at one of these objects. Internal to the platform
// library.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CVPlatform/CertContext.h"

namespace cvplatform {

class CCertStoreFolder : public std::enable_shared_from_this<CCertStoreFolder> {
 public:
  // A store of a location (CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE) by name; the handle
  // holds the object until CertCloseStore. ERROR_SUCCESS or the error for CertOpenStore.
  static DWORD Open(DWORD location, const std::string& name, bool openExisting, bool readOnly,
                    std::shared_ptr<CCertStoreFolder>& out);
  // The object of a store handle, open or kept alive by its contexts, or null (E_INVALIDARG).
  static CCertStoreFolder* FromHandle(HCERTSTORE h);
  HCERTSTORE Handle() { return this; }
  // Ends the handle's hold; the object lives on while contexts from it do. False when the handle
  // was closed already.
  bool CloseHandle();

  const std::string& Path() const { return m_path; }

  // The stems of the certificate files, in order.
  std::vector<std::string> List() const;
  // A new context (refs 1) of a stored certificate with its property; null when the file is gone or
  // does not decode.
  CCertContext* Load(const std::string& stem);
  // Adds as CertAddCertificateContextToStore does; *stored (when not null) gets the stored context.
  DWORD Add(const CCertContext& src, DWORD disposition, CCertContext** stored);
  // Writes (info not null) or removes the property of a stored certificate.
  DWORD WriteProperty(const std::string& stem, const CertKeyProvInfo* info);
  DWORD Remove(const std::string& stem);

  ~CCertStoreFolder();

 private:
  CCertStoreFolder() = default;
  std::string FilePath(const std::string& stem, const char* ext) const;
  DWORD WritePropertyLocked(const std::string& stem, const CertKeyProvInfo* info);

  std::string m_path;
  bool m_readOnly = false;
  std::shared_ptr<CCertStoreFolder> m_self;  // the handle's hold
};

}  // namespace cvplatform
