/*
 * Forwards smart-card calls to the platform's CVSCard functions and hands back their result codes
 * unchanged, so callers judge the platform's own errors. Nothing is remembered between calls:
 * contexts and card handles stay with the caller, who must give them back through ReleaseContext
 * and Disconnect.
 */
#include "CVKeyMgr/DeviceCCID/CSCardApi.h"

CSCardApi* CSCardApi::Instance() {
  // Constructed on the first call, which C++ makes thread-safe, and kept until the process exits;
  // callers must not delete it.
  static CSCardApi s_api;
  return &s_api;
}

DWORD CSCardApi::EstablishContext(DWORD dwScope, CVSCARDCONTEXT* phContext) {
  return CVSCardEstablishContext(dwScope, phContext);
}

DWORD CSCardApi::ReleaseContext(CVSCARDCONTEXT hContext) { return CVSCardReleaseContext(hContext); }

DWORD CSCardApi::ListReaders(CVSCARDCONTEXT hContext, char* mszReaders, DWORD* pcchReaders) {
  // The null argument is the reader group filter: no group is named.
  return CVSCardListReadersA(hContext, nullptr, mszReaders, pcchReaders);
}

DWORD CSCardApi::Connect(CVSCARDCONTEXT hContext, const char* szReader, DWORD dwShareMode, DWORD dwProtocols,
                         CVSCARDHANDLE* phCard, DWORD* pdwActiveProtocol) {
  return CVSCardConnectA(hContext, szReader, dwShareMode, dwProtocols, phCard, pdwActiveProtocol);
}

DWORD CSCardApi::Reconnect(CVSCARDHANDLE hCard, DWORD dwShareMode, DWORD dwProtocols, DWORD dwInitialization,
                           DWORD* pdwActiveProtocol) {
  return CVSCardReconnect(hCard, dwShareMode, dwProtocols, dwInitialization, pdwActiveProtocol);
}

DWORD CSCardApi::Disconnect(CVSCARDHANDLE hCard, DWORD dwDisposition) {
  return CVSCardDisconnect(hCard, dwDisposition);
}

DWORD CSCardApi::Status(CVSCARDHANDLE hCard, DWORD* pdwState, DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen) {
  // The two nulls decline the reader name and its length; callers get state, protocol and ATR.
  return CVSCardStatusA(hCard, nullptr, nullptr, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

DWORD CSCardApi::Transmit(CVSCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSend, DWORD cbSend, BYTE* pbRecv,
                          DWORD* pcbRecv) {
  return CVSCardTransmit(hCard, dwProtocol, pbSend, cbSend, pbRecv, pcbRecv);
}

DWORD CSCardApi::Control(CVSCARDHANDLE hCard, DWORD dwControlCode, const void* pbIn, DWORD cbIn, void* pbOut,
                         DWORD cbOut, DWORD* pcbReturned) {
  return CVSCardControl(hCard, dwControlCode, pbIn, cbIn, pbOut, cbOut, pcbReturned);
}

// Compared with FALSE, so that every nonzero result counts as success.
bool CSCardApi::GetAccountName(char* szName, DWORD cchName) { return CVSCardGetAccountName(szName, cchName) != FALSE; }
