#pragma once
// The "Enter" and "Exit" lines of one operation of the key objects and cipher engines, at DBG.
#include "CVCommon/CVLog.h"
#include "CVCommon/CVRV.h"

class CCallLog {
 public:
  // szExit is the exit line's format: the name and the result.
  CCallLog(const char* szName, const CVRV* pRv, const char* szEnter = "Enter %s.",
           const char* szExit = "Exit %s. rv = 0x%08x")
      : m_szName(szName), m_pRv(pRv), m_szExit(szExit) {
    CVLOG_DBG(szEnter, szName);
  }
  ~CCallLog() { CVLOG_DBG(m_szExit, m_szName, *m_pRv); }
  CCallLog(const CCallLog&) = delete;
  CCallLog& operator=(const CCallLog&) = delete;

 private:
  const char* m_szName;
  const CVRV* m_pRv;
  const char* m_szExit;
};
