#pragma once
// The session's copy of the security officer's PIN, which PIN initialisation needs: padded to a
// multiple of 8 (PKCS#5 style, always at least one byte) and enciphered with two-key triple DES in
// ECB mode under 16 random bytes from the card. Empty means key, ciphertext and lengths zero and
// no device. Every buffer that held the PIN or the key is wiped; so is the holder when it is
// emptied or destroyed.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class IDevice;

constexpr DWORD CV_PINHOLDER_KEY_LEN = 16;
constexpr DWORD CV_PINHOLDER_CIPHER_LEN = 32;
constexpr DWORD CV_PINHOLDER_MAX_PIN = 16;

class SessionPinHolder {
 public:
  SessionPinHolder();
  ~SessionPinHolder();
  SessionPinHolder(const SessionPinHolder&) = delete;
  SessionPinHolder& operator=(const SessionPinHolder&) = delete;

  // Empties the holder; the device stays.
  void Init();
  void SetDevice(IDevice* pDevice) { m_pDevice = pDevice; }
  // Empties the holder, the device included.
  void Clear();
  // No device, or more than 16 bytes: CVR_DATA_INVALID. The card's challenge or the cipher fails:
  // its code (the holder is empty then).
  CVRV SavePin(const BYTE* pbPin, DWORD dwLen);
  // With pbOut null: *pdwLen = the PIN's length. Else the PIN into pbOut, which holds at least
  // *pdwLen bytes (too few: CVR_BUFFER_TOO_SMALL with the length). No device or no PIN:
  // CVR_DATA_INVALID; a damaged padding: CVR_GENERAL_FAILURE.
  CVRV GetPin(BYTE* pbOut, DWORD* pdwLen);

  // What the holder keeps (for tests of its layout).
  DWORD GetPinLen() const { return m_dwPinLen; }
  DWORD GetPaddedLen() const { return m_dwPaddedLen; }
  const BYTE* GetCipher() const { return m_pbCipher; }
  const BYTE* GetKey() const { return m_pbKey; }
  IDevice* GetDevice() const { return m_pDevice; }

 private:
  void __Wipe();

  BYTE m_pbKey[CV_PINHOLDER_KEY_LEN];
  BYTE m_pbCipher[CV_PINHOLDER_CIPHER_LEN];
  DWORD m_dwPinLen;
  DWORD m_dwPaddedLen;
  DWORD m_dwBlockSize;
  IDevice* m_pDevice;
};
