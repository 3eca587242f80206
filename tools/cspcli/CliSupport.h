#pragma once
// Pieces shared by the commands of cspcli: the context a command works on, files, and messages
// naming the provider's Windows code.
#include <string>
#include <vector>

#include "CCspFrontEnd.h"

using CliBytes = std::vector<BYTE>;

// Prints "cspcli COMMAND: CALL failed: <code name: meaning>" for the thread's last error; returns 1.
int ReportFailure(const std::string& command, const char* szCall);
// Prints "cspcli COMMAND: TEXT" on standard error; returns the status given.
int Complain(const std::string& command, const std::string& text, int status);

// The whole file, of at most cbMax bytes; CLI_OK, or CLI_FILE after the message.
int ReadInputFile(const std::string& command, const std::string& path, size_t cbMax, CliBytes* pData);
// Writes the file (mode 0600 when bPrivate, else 0644, for a file it makes), never through a
// symbolic link in the last place; CLI_OK, or CLI_FILE after the message.
int WriteOutputFile(const std::string& command, const std::string& path, const BYTE* pbData, size_t cbData,
                    bool bPrivate);

// One provider context, released when the object ends.
class CCliContext {
 public:
  explicit CCliContext(ICSPImpl* pImpl) : m_pImpl(pImpl) {}
  ~CCliContext() { Release(); }
  CCliContext(const CCliContext&) = delete;
  CCliContext& operator=(const CCliContext&) = delete;

  // CPAcquireContext with the name (null when empty) and flags.
  BOOL Acquire(const std::string& container, DWORD dwFlags);
  BOOL Release();
  HCRYPTPROV Handle() const { return m_hProv; }

 private:
  ICSPImpl* m_pImpl;
  HCRYPTPROV m_hProv = 0;
};

// A key or hash handle of a context, destroyed when the object ends.
class CCliKey {
 public:
  CCliKey(ICSPImpl* pImpl, HCRYPTPROV hProv) : m_pImpl(pImpl), m_hProv(hProv) {}
  ~CCliKey() {
    if (m_hKey) m_pImpl->CPDestroyKey(m_hProv, m_hKey);
  }
  CCliKey(const CCliKey&) = delete;
  CCliKey& operator=(const CCliKey&) = delete;
  HCRYPTKEY* Out() { return &m_hKey; }
  HCRYPTKEY Handle() const { return m_hKey; }

 private:
  ICSPImpl* m_pImpl;
  HCRYPTPROV m_hProv;
  HCRYPTKEY m_hKey = 0;
};

class CCliHash {
 public:
  CCliHash(ICSPImpl* pImpl, HCRYPTPROV hProv) : m_pImpl(pImpl), m_hProv(hProv) {}
  ~CCliHash() {
    if (m_hHash) m_pImpl->CPDestroyHash(m_hProv, m_hHash);
  }
  CCliHash(const CCliHash&) = delete;
  CCliHash& operator=(const CCliHash&) = delete;
  HCRYPTHASH* Out() { return &m_hHash; }
  HCRYPTHASH Handle() const { return m_hHash; }

 private:
  ICSPImpl* m_pImpl;
  HCRYPTPROV m_hProv;
  HCRYPTHASH m_hHash = 0;
};

std::string HexText(const BYTE* pb, size_t cb);
// A decimal number from 0 to dwMax; false for anything else.
bool ParseDecimal(const std::string& text, DWORD dwMax, DWORD* pdwValue);
