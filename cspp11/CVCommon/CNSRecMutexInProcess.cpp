#include "CVCommon/CNSRecMutexInProcess.h"

#include <cstdint>

namespace {

uintptr_t Depth(uint32_t index) { return reinterpret_cast<uintptr_t>(TlsGetValue(index)); }

void SetDepth(uint32_t index, uintptr_t depth) { TlsSetValue(index, reinterpret_cast<LPVOID>(depth)); }

}  // namespace

CNSRecMutexInProcess::CNSRecMutexInProcess() : m_dwTlsIndex(TlsAlloc()) { InitializeCriticalSection(&m_cs); }

CNSRecMutexInProcess::~CNSRecMutexInProcess() {
  EnterCriticalSection(&m_cs);
  LeaveCriticalSection(&m_cs);
  DeleteCriticalSection(&m_cs);
  if (m_dwTlsIndex != TLS_OUT_OF_INDEXES) TlsFree(m_dwTlsIndex);
}

void CNSRecMutexInProcess::Lock(uint32_t /*dwTimeout*/) {
  // Without a slot for the depth the section's own re-entrancy counts for the thread.
  if (m_dwTlsIndex == TLS_OUT_OF_INDEXES) return EnterCriticalSection(&m_cs);
  const uintptr_t depth = Depth(m_dwTlsIndex);
  if (depth == 0) EnterCriticalSection(&m_cs);
  SetDepth(m_dwTlsIndex, depth + 1);
}

void CNSRecMutexInProcess::Unlock() {
  if (m_dwTlsIndex == TLS_OUT_OF_INDEXES) return LeaveCriticalSection(&m_cs);
  const uintptr_t depth = Depth(m_dwTlsIndex);
  // An Unlock without a Lock of this thread changes nothing: a depth below zero would wrap and
  // make the thread's next Lock skip the section.
  if (depth == 0) return;
  if (depth == 1) LeaveCriticalSection(&m_cs);
  SetDepth(m_dwTlsIndex, depth - 1);
}
