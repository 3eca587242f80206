#pragma once
// The smart-card service calls of the PC/SC transport, as one replaceable interface: the system
// uses CSCardApi (the platform facade over pcsc-lite); tests put a scripted service in its place.
#include "CVPlatform/SCard.h"
#include "CVPlatform/WinTypes.h"

class ISCardApi {
 public:
  virtual ~ISCardApi() = default;
  virtual DWORD EstablishContext(DWORD dwScope, CVSCARDCONTEXT* phContext) = 0;
  virtual DWORD ReleaseContext(CVSCARDCONTEXT hContext) = 0;
  // All readers as a multi-string; *pcchReaders is the buffer size in and the length used out.
  virtual DWORD ListReaders(CVSCARDCONTEXT hContext, char* mszReaders, DWORD* pcchReaders) = 0;
  virtual DWORD Connect(CVSCARDCONTEXT hContext, const char* szReader, DWORD dwShareMode, DWORD dwProtocols,
                        CVSCARDHANDLE* phCard, DWORD* pdwActiveProtocol) = 0;
  virtual DWORD Reconnect(CVSCARDHANDLE hCard, DWORD dwShareMode, DWORD dwProtocols, DWORD dwInitialization,
                          DWORD* pdwActiveProtocol) = 0;
  virtual DWORD Disconnect(CVSCARDHANDLE hCard, DWORD dwDisposition) = 0;
  // State, protocol and ATR of the connected card; *pcbAtrLen is the capacity in and the length out.
  virtual DWORD Status(CVSCARDHANDLE hCard, DWORD* pdwState, DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen) = 0;
  virtual DWORD Transmit(CVSCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSend, DWORD cbSend, BYTE* pbRecv,
                         DWORD* pcbRecv) = 0;
  virtual DWORD Control(CVSCARDHANDLE hCard, DWORD dwControlCode, const void* pbIn, DWORD cbIn, void* pbOut,
                        DWORD cbOut, DWORD* pcbReturned) = 0;
  // The account name of the calling thread's user; false when it cannot be read.
  virtual bool GetAccountName(char* szName, DWORD cchName) = 0;
};
