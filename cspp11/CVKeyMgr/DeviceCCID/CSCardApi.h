/*
 * Declares the ISCardApi implementation that works on real readers, reached through one shared
 * instance. It has no fields, so all state of a connection lies in the context and card handles
 * that callers pass in and keep.
 */
#pragma once
// The smart-card service of the system: the platform's facade over pcsc-lite.
#include "CVKeyMgr/DeviceCCID/ISCardApi.h"

class CSCardApi : public ISCardApi {
 public:
  // The object belongs to the process, not to the caller. Repeated calls answer the same pointer,
  // so it can be compared with another service's.
  static CSCardApi* Instance();

  DWORD EstablishContext(DWORD dwScope, CVSCARDCONTEXT* phContext) override;
  DWORD ReleaseContext(CVSCARDCONTEXT hContext) override;
  DWORD ListReaders(CVSCARDCONTEXT hContext, char* mszReaders, DWORD* pcchReaders) override;
  DWORD Connect(CVSCARDCONTEXT hContext, const char* szReader, DWORD dwShareMode, DWORD dwProtocols,
                CVSCARDHANDLE* phCard, DWORD* pdwActiveProtocol) override;
  DWORD Reconnect(CVSCARDHANDLE hCard, DWORD dwShareMode, DWORD dwProtocols, DWORD dwInitialization,
                  DWORD* pdwActiveProtocol) override;
  DWORD Disconnect(CVSCARDHANDLE hCard, DWORD dwDisposition) override;
  DWORD Status(CVSCARDHANDLE hCard, DWORD* pdwState, DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen) override;
  DWORD Transmit(CVSCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSend, DWORD cbSend, BYTE* pbRecv,
                 DWORD* pcbRecv) override;
  DWORD Control(CVSCARDHANDLE hCard, DWORD dwControlCode, const void* pbIn, DWORD cbIn, void* pbOut, DWORD cbOut,
                DWORD* pcbReturned) override;
  bool GetAccountName(char* szName, DWORD cchName) override;
};
