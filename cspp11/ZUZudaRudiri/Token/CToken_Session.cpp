// PKCS#11 sessions of a token and their counters, which the device cache keeps for all processes.
#include <cstring>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSharedMutexLock.h"
#include "CVCache/CacheData.h"
#include "CVCache/CacheInstances.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"

namespace {

DWORD AddClamped(DWORD dwValue, int nDelta) {
  if (nDelta < 0 && static_cast<DWORD>(-nDelta) > dwValue) return 0;
  return static_cast<DWORD>(static_cast<int64_t>(dwValue) + nDelta);
}

}  // namespace

CVRV CToken::__AddSessionCounts(const char* szSerial, int nSessions, int nRwSessions) {
  ICache* pCache = CCacheInstances::GetDev();
  if (pCache == nullptr) return CVR_GENERAL_FAILURE;
  // The read and the write of both counters are one step for all processes.
  CScopedSharedLock<ICache> lock(*pCache);
  if (!lock.Locked()) return CVR_GENERAL_FAILURE;
  DWORD dwSessions = 0, dwRwSessions = 0;
  CVRV rv = __GetDevField(CV_CACHEDEV_SESSIONS, &dwSessions);
  if (rv == CVR_OK) rv = __GetDevField(CV_CACHEDEV_RWSESSIONS, &dwRwSessions);
  if (rv != CVR_OK) return rv;
  dwSessions = AddClamped(dwSessions, nSessions);
  dwRwSessions = AddClamped(dwRwSessions, nRwSessions);
  rv = __SetDevField(szSerial, CV_CACHEDEV_SESSIONS, &dwSessions);
  if (rv == CVR_OK) rv = __SetDevField(szSerial, CV_CACHEDEV_RWSESSIONS, &dwRwSessions);
  return rv;
}

CVRV CToken::OpenSession(DWORD dwFlags, void* pApplication, void* pNotify, ISession** ppSession) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  if (ppSession == nullptr) return CKR_ARGUMENTS_BAD_;
  *ppSession = nullptr;
  if ((dwFlags & CKF_SERIAL_SESSION_) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED_;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  const bool bRW = (dwFlags & CKF_RW_SESSION_) != 0;
  if (!bRW && m_dwLoginState == CV_LOGIN_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS_;
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pLayer == nullptr) return CKR_FUNCTION_NOT_SUPPORTED_;
  ISession* pSession = nullptr;
  CVRV rv = pLayer->CreateSession(this, dwFlags, pApplication, pNotify, &pSession);
  if (rv != CVR_OK) return rv;
  if (pSession == nullptr) return CKR_HOST_MEMORY_;
  if (m_dwSerialLen == 0) {
    pLayer->DestroySession(pSession);
    return CVR_NO_DEVICE;
  }
  rv = __AddSessionCounts(m_szSerial, 1, bRW ? 1 : 0);
  if (rv != CVR_OK) {
    pLayer->DestroySession(pSession);
    return rv;
  }
  // The first session of a token loads its objects: a token made after another one had sessions
  // (a second card, or a token of a token layer attached again) would otherwise fill a list that
  // its first search then rebuilds from the card, giving its objects new handles.
  if (!m_bObjectsLoaded) {
    // The stamp is read before the card: a change another process publishes while the objects are
    // read leaves a stamp other than this one, and the next refresh loads again.
    CPKCSObjectChangeEventShareMemory* pBlock = CPKCSObjectChangeEventShareMemory::GetInstance();
    uint32_t dwBefore = 0;
    const bool bBefore = pBlock->GetChangeStamp(m_szSerial, &dwBefore) != FALSE;
    if (LoadObjects() != CVR_OK) {
      DropObjects(&m_lstObject);
      // The next session tries again.
      m_bObjectsLoaded = false;
      pLayer->DestroySession(pSession);
      // The session did not come about: its counts go again.
      __AddSessionCounts(m_szSerial, -1, bRW ? -1 : 0);
      return CKR_GENERAL_ERROR_;
    }
    const bool bLocked = pBlock->Lock() == CVR_OK;
    uint32_t dwStamp = 0;
    if (pBlock->GetChangeStamp(m_szSerial, &dwStamp)) {
      m_dwChangeStamp = dwStamp;
      if (!bBefore || dwStamp != dwBefore) m_bObjectsStale = true;
    } else {
      m_dwChangeStamp = GetTickCount();
      pBlock->SetChangeStamp(m_szSerial, m_dwChangeStamp);
    }
    if (bLocked) pBlock->Unlock();
  }
  m_lstSession.push_back(pSession);
  *ppSession = pSession;
  return CKR_OK_;
}

CVRV CToken::CloseSession(ISession* pSession) {
  if (m_bRemoved || m_pSKeyDevice == nullptr) return CVR_NO_DEVICE;
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pLayer == nullptr) return CKR_FUNCTION_NOT_SUPPORTED_;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  bool bListed = false, bRW = false;
  for (auto it = m_lstSession.begin(); it != m_lstSession.end(); ++it) {
    if (*it != pSession) continue;
    CV_TOKEN_SESSION_INFO info = {};
    if (pLayer->GetSessionInfo(pSession, &info) == CVR_OK) bRW = (info.dwFlags & CKF_RW_SESSION_) != 0;
    m_lstSession.erase(it);
    bListed = true;
    break;
  }
  if (pSession) pLayer->DestroySession(pSession);
  if (m_lstSession.empty()) SetLoginState(CV_LOGIN_NONE);
  if (!bListed || m_dwSerialLen == 0) return CVR_OK;
  return __AddSessionCounts(m_szSerial, -1, bRW ? -1 : 0);
}

CVRV CToken::CloseAllSessions() {
  if (m_bRemoved) return CVR_NO_DEVICE;
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (m_lstSession.empty()) {
    SetLoginState(CV_LOGIN_NONE);
    return CVR_OK;
  }
  int nSessions = 0, nRwSessions = 0;
  for (ISession* pSession : m_lstSession) {
    CV_TOKEN_SESSION_INFO info = {};
    if (pLayer && pLayer->GetSessionInfo(pSession, &info) == CVR_OK && (info.dwFlags & CKF_RW_SESSION_)) ++nRwSessions;
    ++nSessions;
    if (pLayer) pLayer->DestroySession(pSession);
  }
  m_lstSession.clear();
  SetLoginState(CV_LOGIN_NONE);
  if (m_dwSerialLen == 0) return CVR_NO_DEVICE;
  return __AddSessionCounts(m_szSerial, -nSessions, -nRwSessions);
}

CVRV CToken::HasSession(BYTE* pbHas) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  if (pbHas == nullptr) return CVR_INVALID_PARAMETER;
  DWORD dwSessions = 0;
  const CVRV rv = __GetDevField(CV_CACHEDEV_SESSIONS, &dwSessions);
  if (rv != CVR_OK) return rv;
  *pbHas = dwSessions > 0 ? 1 : 0;
  return CVR_OK;
}
