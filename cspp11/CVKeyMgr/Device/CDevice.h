#pragma once
// The card command set on top of three transport operations (connect, disconnect, exchange one
// APDU) that each transport class supplies. CDevice implements slots 1 to 84 of IDevice and adds
// slots 85 to 89.
//
// Sources: CDevice.cpp (the object, open and close, the device mutex, device information),
// CDevice_APDU.cpp (the exchange and its status-word conventions), CDevice_File.cpp (file
// commands), CDevice_PIN.cpp (PINs, secure messaging, key records), CDevice_App.cpp (application
// and container files), CDevice_Key.cpp (keys, ciphers, digests), CDevice_Ext.cpp (external keys
// and SM2).
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/WinTypes.h"

class CApdu;
class ICache;
struct CV_KEYRECORD;
struct FILEPARAMS;

// Answer capacity of most commands.
constexpr DWORD CV_APDU_ANSWER_MAX = 2048;
// Piece size of every READ BINARY and UPDATE BINARY of the file commands.
constexpr DWORD CV_FILE_PIECE = 128;
// Rounds of GET RESPONSE after which a card that keeps answering 61 xx is given up.
constexpr DWORD CV_MAX_GET_RESPONSE_ROUNDS = 64;
// Waits on the device mutex.
constexpr DWORD CV_DEVICE_APDU_WAIT = 60000;
constexpr DWORD CV_DEVICE_OPEN_WAIT = 10000;
// Result of GetTokenInfo when EF01 cannot be read (outside the 0xE2000xxx family).
constexpr CVRV CVR_TOKENINFO_READ_FAILED = 0x30;

class CDevice : public IDevice {
 public:
  ~CDevice() override;

  // Checks the name and slot, creates the device mutex and connects the transport under it.
  CVRV Open(const char* szName, DWORD dwSlotID);

  // ---- IDevice ---------------------------------------------------------------------------------
  void Release() override;
  void FreeBuffer(BYTE* pbBuffer) override;
  CVRV GetDevType(DWORD* pdwType) override;
  CVRV GetATR(char* szATR) override;
  CVRV Lock(DWORD dwMilliseconds) override;
  CVRV Unlock() override;
  CVRV Reserved7() override;
  CVRV GetName(char* szName) override;
  CVRV GetSlotID(DWORD* pdwSlotID) override;
  CVRV SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override;
  CVRV GetDevInfo(CV_DEVINFO* pDevInfo) override;
  CVRV GetDevCaps(DWORD* pdwCaps1, DWORD* pdwCaps2, DWORD* pdwCaps3) override;
  CVRV SetTokenInfo(const BYTE* pbTokenInfo, DWORD dwWrite) override;
  CVRV GetTokenInfo(BYTE* pbTokenInfo, DWORD dwRefresh) override;
  CVRV SetLabel(const char* szLabel) override;
  CVRV GetLabel(char* szLabel) override;
  CVRV GetSN(char* szSN) override;
  CVRV Reserved18() override;
  CVRV GetChallenge(BYTE* pbChallenge, BYTE bLen) override;
  CVRV WriteKeyEncrypted(DWORD dwAlgID, const BYTE* pbKey, DWORD dwKeyLen) override;
  CVRV WriteKeyPlain(const BYTE* pbData, DWORD dwLen) override;
  CVRV ExternalAuthRaw(const BYTE* pbData, DWORD dwLen) override;
  CVRV GetUserPINRetry(DWORD* pdwRetry) override;
  CVRV VerifyPIN(const char* szPIN, DWORD dwPINType) override;
  CVRV GetPINInfo(CV_PININFO* pPINInfo, DWORD dwPINType) override;
  DWORD GetCachedLogin() override;
  CVRV ChangePIN(const char* szOldPIN, const char* szNewPIN, DWORD dwPINType) override;
  CVRV UnblockPIN(const char* szSOPIN, const char* szNewUserPIN) override;
  CVRV ClearSecurityState() override;
  CVRV CreateDefaultApp(DWORD dwMode, WORD wFID, DWORD dwSize) override;
  CVRV CreateApp(WORD wDFID, DWORD dwSize, DWORD dwUnused1, DWORD dwUnused2, const char* szSOPIN, DWORD dwSOTries,
                 const char* szUserPIN, DWORD dwUserTries) override;
  CVRV CreateAppFiles(const char* szSOPIN, DWORD dwSOTries, const char* szUserPIN, DWORD dwUserTries) override;
  CVRV DeleteDF(WORD wFID) override;
  CVRV CreateContainerFiles(BYTE bIndex, DWORD dwDeleteCerts) override;
  CVRV DeleteContainerFiles(BYTE bIndex) override;
  CVRV DeleteFile(WORD wFID) override;
  CVRV SelectFile(WORD wFID) override;
  CVRV ReadFile(WORD wFID, WORD wOffset, BYTE* pbBuffer, DWORD* pdwLen, DWORD dwMode) override;
  CVRV WriteFile(WORD wFID, WORD wOffset, const BYTE* pbData, DWORD dwLen, DWORD dwMode) override;
  CVRV GenKeyPair(DWORD dwAlgID, WORD wPubFID, WORD wPriFID, BYTE** ppbBlob, DWORD* pdwBlobLen) override;
  CVRV Reserved41() override;
  CVRV ReadPublicKey(WORD wFID, BYTE* pbBlob, DWORD* pdwBlobLen) override;
  CVRV AsymOpOneShot(DWORD dwFlag, DWORD dwAlgID, WORD wFID, const BYTE* pbData, DWORD dwLen) override;
  CVRV RSAPrivateOp(WORD wFID, const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV VerifyWithExtPubKey(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbDigest, DWORD dwDigestLen,
                           const BYTE* pbSig, DWORD dwSigLen) override;
  CVRV VerifyWithStoredPubKey(WORD wFID, const BYTE* pbDigest, DWORD dwDigestLen, const BYTE* pbSig,
                              DWORD dwSigLen) override;
  CVRV RSAPublicOpExtKey(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbData, DWORD dwDataLen, BYTE* pbOut,
                         DWORD* pdwOutLen) override;
  CVRV PublicKeyEncrypt(WORD wFID, const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen,
                        DWORD dwRSA) override;
  CVRV PrivateKeyDecrypt(WORD wFID, const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen,
                         DWORD dwRSA) override;
  CVRV ImportSessionKey(WORD wWrapFID, DWORD dwAlgID, const BYTE* pbKey, DWORD dwKeyLen, WORD* pwKeyID) override;
  CVRV ImportRSAPubKey(DWORD dwAlgID, const BYTE* pbPubKeyTLV, BYTE* pbOut, DWORD* pdwKeyLen, WORD* pwKeyID) override;
  CVRV DestroySessionKey(WORD wKeyID) override;
  CVRV Reserved53() override;
  CVRV Reserved54() override;
  CVRV Reserved55() override;
  CVRV EncryptInit(WORD wKeyID, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen) override;
  CVRV EncryptUpdate(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV EncryptFinal(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV SymCryptOneShot(WORD wKeyID, DWORD dwFlag, const BYTE* pbIV, DWORD dwIVLen, const BYTE* pbData, DWORD dwLen,
                       BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV DecryptInit(WORD wKeyID, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen) override;
  CVRV DecryptUpdate(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV DecryptFinal(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV Reserved63() override;
  CVRV Reserved64() override;
  CVRV Reserved65() override;
  CVRV Digest(DWORD dwAlgID, const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV DigestInit(DWORD dwAlgID) override;
  CVRV DigestUpdate(const BYTE* pbData, DWORD dwLen) override;
  CVRV DigestFinal(const BYTE* pbData, BYTE bLen, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV SM2EncryptExtKey(const ECCPubKeyBlob* pPubKey, const BYTE* pbData, DWORD dwLen, BYTE* pbOut,
                        DWORD* pdwOutLen) override;
  CVRV RSAPublicOpExtKey2(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbData, DWORD dwDataLen, BYTE* pbOut,
                          DWORD dwOutCapacity) override;
  CVRV RSAPrivateOpExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbData, DWORD dwDataLen, BYTE* pbOut,
                          DWORD dwOutCapacity) override;
  CVRV SM2Decrypt(WORD wFID, const ECCCipherBlob* pCipher, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV SM2SignDigest(WORD wFID, const BYTE* pbDigest, DWORD dwDigestLen, BYTE* pbOut) override;
  CVRV SM2SignExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbDigest, DWORD dwDigestLen,
                     BYTE* pbOut) override;
  CVRV SM2DecryptExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbC1, DWORD dwC1Len, const BYTE* pbC2,
                        DWORD dwC2Len, const BYTE* pbC3, DWORD dwC3Len, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV GetCurrentDF(WORD* pwFID) override;
  CVRV GetFileInfo(CV_FILEINFO* pFileInfo, DWORD dwSelector) override;
  CVRV GenRSAKeyPairExport(DWORD dwBits, BYTE* pbOut, DWORD* pdwOutLen) override;
  CVRV CreateBinaryFile(WORD wFID, DWORD dwSize) override;
  CVRV DeleteEF(WORD wFID) override;
  CVRV GetCardValue(DWORD* pdwValue) override;
  CVRV DeleteCurrentDF() override;
  CVRV CreateBinaryFile2(WORD wFID, DWORD dwSize) override;

  // ---- Slots 85 to 89 ----------------------------------------------------------------------------
  /* 85 */ virtual CVRV SymUpdatePiece(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen);
  // The transport: open the named device, close it, one raw exchange. The raw exchange sends the
  // APDU unchanged, copies the answer data without SW1 SW2 when it fits the capacity (else
  // CVR_BUFFER_TOO_SMALL), writes its length, and returns 0 for 90 00 or CVR_CARD_STATUS(SW1, SW2).
  /* 86 */ virtual CVRV Connect(const char* szName) = 0;
  /* 87 */ virtual void Disconnect() = 0;
  /* 88 */ virtual CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) = 0;
  /* 89 */ virtual CVRV WriteFileData(WORD wFID, WORD wOffset, const BYTE* pbData, DWORD dwLen, DWORD dwMode);

  // ---- Helpers -----------------------------------------------------------------------------------
  // The name of a device's mutex: 64 upper-case hex digits of SM3 over the upper-cased
  // "CV_Ukey_Mutex_<name>". False when the name does not fit.
  static bool _FormatDeviceMutexName(const char* szName, char szMutexName[65]);
  static bool _CreateDeviceMutex(const char* szName, HANDLE* phMutex);
  // High and low nibble of the first answer byte of 80 32 00 04 07.
  CVRV _GetVersionNibbles(BYTE* pbHigh, BYTE* pbLow);
  // The answer byte of 80 32 00 06 01.
  CVRV _GetByte06(BYTE* pbValue);
  static ICache* GetCachePIN();

  CVRV _SelectFile(WORD wFID);
  CVRV _GetFileInfoRaw(BYTE bSelector, BYTE** ppbInfo, DWORD* pdwLen);
  CVRV _ReadBinary(DWORD dwMode, WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe);
  CVRV _UpdateBinary(DWORD dwMode, WORD wOffset, const BYTE* pbData, DWORD dwLen);
  CVRV _ReadWholeFile(BYTE** ppbBuffer, DWORD* pdwLen);
  CVRV _ZeroBinary(WORD wFID, DWORD dwLen);
  CVRV _GetSNInfo(char* szSN);
  CVRV _ClearCachedLogin();

  // PIN commands, key records and application files (CDevice_PIN.cpp, CDevice_App.cpp).
  CVRV _VerifyPIN(const char* szPIN, DWORD dwPINType);
  CVRV _LoadSafeAppKeys(const BYTE* pbSOPIN, DWORD dwSOLen, const BYTE* pbUserPIN, DWORD dwUserLen, BYTE bSOTries,
                        BYTE bUserTries);
  CVRV _WriteKey(const CV_KEYRECORD* pRecord);
  // The challenge (8), the cryptogram and wrapped new key (24) and the old PIN key (16) of CHANGE.
  CVRV _ChangePINCryptograms(const char* szOldPIN, const char* szNewPIN, BYTE* pbChallenge, BYTE* pbData,
                             BYTE* pbOldKey);
  // Without a caller in the system: the erase of the application area under external
  // authentication, the secure read keyed by the built-in key string (a wrong MAC gives
  // CVR_DATA_LEN_INVALID), and cryptogram helpers.
  CVRV _EraseAppArea();
  CVRV _ReadBinaryBuiltinKey(WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe);
  static CVRV _PadAndEncrypt(DWORD dwAlgID, const BYTE* pbKey, DWORD dwKeyLen, const BYTE* pbData, DWORD dwLen,
                             BYTE* pbOut, DWORD* pdwOutLen);
  static CVRV _EncryptWithPINKey(const char* szPIN, const BYTE* pbData, DWORD dwLen, BYTE* pbOut);
  static CVRV _PadAndEncryptForKeyWrite(const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen);
  CVRV _CreateFile(WORD wFID, const FILEPARAMS* pParams);
  CVRV _CreateMF(WORD wSize, BYTE bAttr);
  // The 68-byte SM2 public-key TLV of a caller's key (BitLen 256).
  static CVRV _ECCPubKeyToTLV(const ECCPubKeyBlob* pPubKey, BYTE* pbTLV);

 protected:
  CDevice();

  // The exchange helper every command uses: one APDU through SendAPDU into the caller's buffer,
  // *pdwLen the capacity in and the answer length out.
  CVRV _Exchange(const CApdu& apdu, BYTE* pbAnswer, DWORD* pdwLen);
  // The same, for commands whose answer is not needed.
  CVRV _Exchange(const CApdu& apdu);
  // The device-information item of selector bP2 (80 32 00 P2 Le) into the caller's buffer as
  // _Exchange does; CVR_DATA_INVALID when the card answers fewer than dwMinLen bytes.
  CVRV _ReadDevInfoItem(BYTE bP2, BYTE bLe, DWORD dwMinLen, BYTE* pbAnswer, DWORD* pdwLen);

  // Secure-messaging forms of READ BINARY and UPDATE BINARY (mode 2).
  CVRV _ReadBinarySM(WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe);
  CVRV _UpdateBinarySM(WORD wOffset, const BYTE* pbData, DWORD dwLen);

  char m_szName[CV_MAX_DEV_NAME];
  HANDLE m_hMutex;
  DWORD m_ulSlotID;
  DWORD m_ulHashAlg;
  BYTE m_TokenInfo[CV_TOKEN_INFO_LEN];
  DWORD m_nSignMode;

 private:
  // Waits for the device mutex; an abandoned mutex is taken over. 0 when held.
  CVRV __AcquireMutex(DWORD dwMilliseconds);
  // Plain READ BINARY and UPDATE BINARY (mode 1).
  CVRV __ReadBinaryPlain(WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe);
  CVRV __UpdateBinaryPlain(WORD wOffset, const BYTE* pbData, DWORD dwLen);
  // Select by identifier with its answer (capacity 128).
  CVRV __Select(WORD wFID, BYTE* pbFCI, DWORD* pdwFCILen);
  // Select and ask the selected file's size (0 when either fails).
  CVRV __SelectAndSize(WORD wFID, DWORD* pdwSize);
  // UPDATE BINARY pieces from an offset; null data writes zero bytes.
  CVRV __WritePieces(DWORD dwMode, WORD wOffset, const BYTE* pbData, DWORD dwLen);
  // READ BINARY under secure messaging with the given key; a wrong MAC gives rvBadMac.
  CVRV __SecureRead(const BYTE* pbKey, CVRV rvBadMac, WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe);
  // MAC4 of the command built so far, appended to it.
  CVRV __AppendMac(CApdu* pApdu, const BYTE* pbKey, const BYTE* pbChallenge);
  CVRV __CreateZeroedEF(WORD wFID, const FILEPARAMS* pParams, const char* szWhat);
  CVRV __CreateDefaultLayout(WORD wFID, DWORD dwSize);
  CVRV __CreateContainerFiles(BYTE bIndex, DWORD dwDeleteCerts);
  // Key commands (CDevice_Key.cpp).
  CVRV __ReadPublicBlob(WORD wFID, BYTE* pbBlob, DWORD* pdwBlobLen);
  CVRV __SelectPrivateKey(WORD wFID);
  // The data blocks of the private-key operation; SW 69 85 on the last one becomes rvLastNotUsable.
  CVRV __SendPrivateBlocks(const BYTE* pbIn, DWORD dwInLen, BYTE* pbAnswer, DWORD* pdwAnswerLen, CVRV rvLastNotUsable);
  CVRV __CipherInit(WORD wKeyID, BYTE bDirection, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen);
  // External keys and SM2 (CDevice_Ext.cpp): a caller's key in blocks of 128 bytes, and an RSA
  // data block of 128 or 256 bytes in a first and a last block.
  CVRV __SendKeyBlocks(BYTE bCla, BYTE bIns, BYTE bP1, const BYTE* pbKey, DWORD dwKeyLen);
  CVRV __SendDataBlocks(BYTE bCla, BYTE bIns, BYTE bP1, const BYTE* pbData, DWORD dwLen, BYTE* pbAnswer,
                        DWORD* pdwAnswerLen);
  CVRV __RSAPublicExt(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbData, DWORD dwDataLen, BYTE* pbAnswer,
                      DWORD* pdwAnswerLen);
  CVRV __SM2DecryptKeyFile(WORD wFID, const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen);
};
