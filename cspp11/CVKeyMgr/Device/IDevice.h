#pragma once
// The card command set of one attached token. Every operation the system performs on a token goes
// through one of these virtual operations, each of which becomes one or more APDUs.
//
// The order of the operations is a binary contract: the provider hands an IDevice pointer to the
// user-interface library, which calls through the table. Slot N is the N-th declared operation (the
// virtual destructor is slot 0; g++ gives it two table entries). Do not reorder, insert or remove.
//
// Conventions: results are CVRV codes (0, 0xE2000xxx, or 0xC0000000 + SW1SW2 for a card status);
// a length argument passed by pointer is the capacity in and the actual length out.
#include "CVCommon/CVRV.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVPlatform/WinTypes.h"

class IDevice {
 public:
  /* 0 */ virtual ~IDevice() = default;
  // Destroys the object through slot 0.
  /* 1 */ virtual void Release() = 0;
  // Frees a buffer the device allocated (the key-pair answer of GenKeyPair).
  /* 2 */ virtual void FreeBuffer(BYTE* pbBuffer) = 0;
  // The device type bit of the transport.
  /* 3 */ virtual CVRV GetDevType(DWORD* pdwType) = 0;
  // Resets the card and writes its ATR as upper-case hex text (CV_ATR_TEXT_BUFFER bytes).
  /* 4 */ virtual CVRV GetATR(char* szATR) = 0;
  /* 5 */ virtual CVRV Lock(DWORD dwMilliseconds) = 0;
  /* 6 */ virtual CVRV Unlock() = 0;
  /* 7 */ virtual CVRV Reserved7() = 0;
  // Copies the device name (CV_MAX_DEV_NAME bytes).
  /* 8 */ virtual CVRV GetName(char* szName) = 0;
  /* 9 */ virtual CVRV GetSlotID(DWORD* pdwSlotID) = 0;
  // One command with the status-word conventions, under the device mutex.
  /* 10 */ virtual CVRV SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) = 0;
  /* 11 */ virtual CVRV GetDevInfo(CV_DEVINFO* pDevInfo) = 0;
  /* 12 */ virtual CVRV GetDevCaps(DWORD* pdwCaps1, DWORD* pdwCaps2, DWORD* pdwCaps3) = 0;
  // Keeps a copy of the CV_TOKEN_INFO_LEN bytes; writes EF01 first when dwWrite is set.
  /* 13 */ virtual CVRV SetTokenInfo(const BYTE* pbTokenInfo, DWORD dwWrite) = 0;
  // Copies CV_TOKEN_INFO_LEN bytes; reads EF01 first when dwRefresh is set.
  /* 14 */ virtual CVRV GetTokenInfo(BYTE* pbTokenInfo, DWORD dwRefresh) = 0;
  /* 15 */ virtual CVRV SetLabel(const char* szLabel) = 0;
  // Writes the label, terminated (CV_LABEL_BUFFER bytes).
  /* 16 */ virtual CVRV GetLabel(char* szLabel) = 0;
  // Writes the serial number as 16 or 32 upper-case hex digits, terminated (CV_SN_BUFFER bytes).
  /* 17 */ virtual CVRV GetSN(char* szSN) = 0;
  /* 18 */ virtual CVRV Reserved18() = 0;
  /* 19 */ virtual CVRV GetChallenge(BYTE* pbChallenge, BYTE bLen) = 0;
  /* 20 */ virtual CVRV WriteKeyEncrypted(DWORD dwAlgID, const BYTE* pbKey, DWORD dwKeyLen) = 0;
  /* 21 */ virtual CVRV WriteKeyPlain(const BYTE* pbData, DWORD dwLen) = 0;
  /* 22 */ virtual CVRV ExternalAuthRaw(const BYTE* pbData, DWORD dwLen) = 0;
  /* 23 */ virtual CVRV GetUserPINRetry(DWORD* pdwRetry) = 0;
  /* 24 */ virtual CVRV VerifyPIN(const char* szPIN, DWORD dwPINType) = 0;
  /* 25 */ virtual CVRV GetPINInfo(CV_PININFO* pPINInfo, DWORD dwPINType) = 0;
  // The login flag of this token in the PIN cache (a value, not a result code).
  /* 26 */ virtual DWORD GetCachedLogin() = 0;
  /* 27 */ virtual CVRV ChangePIN(const char* szOldPIN, const char* szNewPIN, DWORD dwPINType) = 0;
  /* 28 */ virtual CVRV UnblockPIN(const char* szSOPIN, const char* szNewUserPIN) = 0;
  /* 29 */ virtual CVRV ClearSecurityState() = 0;
  /* 30 */ virtual CVRV CreateDefaultApp(DWORD dwMode, WORD wFID, DWORD dwSize) = 0;
  /* 31 */ virtual CVRV CreateApp(WORD wDFID, DWORD dwSize, DWORD dwUnused1, DWORD dwUnused2, const char* szSOPIN,
                                  DWORD dwSOTries, const char* szUserPIN, DWORD dwUserTries) = 0;
  /* 32 */ virtual CVRV CreateAppFiles(const char* szSOPIN, DWORD dwSOTries, const char* szUserPIN,
                                       DWORD dwUserTries) = 0;
  /* 33 */ virtual CVRV DeleteDF(WORD wFID) = 0;
  /* 34 */ virtual CVRV CreateContainerFiles(BYTE bIndex, DWORD dwDeleteCerts) = 0;
  /* 35 */ virtual CVRV DeleteContainerFiles(BYTE bIndex) = 0;
  /* 36 */ virtual CVRV DeleteFile(WORD wFID) = 0;
  /* 37 */ virtual CVRV SelectFile(WORD wFID) = 0;
  /* 38 */ virtual CVRV ReadFile(WORD wFID, WORD wOffset, BYTE* pbBuffer, DWORD* pdwLen, DWORD dwMode) = 0;
  /* 39 */ virtual CVRV WriteFile(WORD wFID, WORD wOffset, const BYTE* pbData, DWORD dwLen, DWORD dwMode) = 0;
  // The blob is allocated by the device and freed with FreeBuffer.
  /* 40 */ virtual CVRV GenKeyPair(DWORD dwAlgID, WORD wPubFID, WORD wPriFID, BYTE** ppbBlob, DWORD* pdwBlobLen) = 0;
  /* 41 */ virtual CVRV Reserved41() = 0;
  /* 42 */ virtual CVRV ReadPublicKey(WORD wFID, BYTE* pbBlob, DWORD* pdwBlobLen) = 0;
  /* 43 */ virtual CVRV AsymOpOneShot(DWORD dwFlag, DWORD dwAlgID, WORD wFID, const BYTE* pbData, DWORD dwLen) = 0;
  /* 44 */ virtual CVRV RSAPrivateOp(WORD wFID, const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 45 */ virtual CVRV VerifyWithExtPubKey(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbDigest,
                                            DWORD dwDigestLen, const BYTE* pbSig, DWORD dwSigLen) = 0;
  /* 46 */ virtual CVRV VerifyWithStoredPubKey(WORD wFID, const BYTE* pbDigest, DWORD dwDigestLen, const BYTE* pbSig,
                                               DWORD dwSigLen) = 0;
  /* 47 */ virtual CVRV RSAPublicOpExtKey(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbData, DWORD dwDataLen,
                                          BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 48 */ virtual CVRV PublicKeyEncrypt(WORD wFID, const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen,
                                         DWORD dwRSA) = 0;
  /* 49 */ virtual CVRV PrivateKeyDecrypt(WORD wFID, const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen,
                                          DWORD dwRSA) = 0;
  /* 50 */ virtual CVRV ImportSessionKey(WORD wWrapFID, DWORD dwAlgID, const BYTE* pbKey, DWORD dwKeyLen,
                                         WORD* pwKeyID) = 0;
  /* 51 */ virtual CVRV ImportRSAPubKey(DWORD dwAlgID, const BYTE* pbPubKeyTLV, BYTE* pbOut, DWORD* pdwKeyLen,
                                        WORD* pwKeyID) = 0;
  /* 52 */ virtual CVRV DestroySessionKey(WORD wKeyID) = 0;
  /* 53 */ virtual CVRV Reserved53() = 0;
  /* 54 */ virtual CVRV Reserved54() = 0;
  /* 55 */ virtual CVRV Reserved55() = 0;
  /* 56 */ virtual CVRV EncryptInit(WORD wKeyID, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen) = 0;
  /* 57 */ virtual CVRV EncryptUpdate(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 58 */ virtual CVRV EncryptFinal(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 59 */ virtual CVRV SymCryptOneShot(WORD wKeyID, DWORD dwFlag, const BYTE* pbIV, DWORD dwIVLen, const BYTE* pbData,
                                        DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 60 */ virtual CVRV DecryptInit(WORD wKeyID, DWORD dwMode, const BYTE* pbIV, DWORD dwIVLen) = 0;
  /* 61 */ virtual CVRV DecryptUpdate(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 62 */ virtual CVRV DecryptFinal(const BYTE* pbIn, DWORD dwInLen, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 63 */ virtual CVRV Reserved63() = 0;
  /* 64 */ virtual CVRV Reserved64() = 0;
  /* 65 */ virtual CVRV Reserved65() = 0;
  /* 66 */ virtual CVRV Digest(DWORD dwAlgID, const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 67 */ virtual CVRV DigestInit(DWORD dwAlgID) = 0;
  /* 68 */ virtual CVRV DigestUpdate(const BYTE* pbData, DWORD dwLen) = 0;
  /* 69 */ virtual CVRV DigestFinal(const BYTE* pbData, BYTE bLen, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 70 */ virtual CVRV SM2EncryptExtKey(const ECCPubKeyBlob* pPubKey, const BYTE* pbData, DWORD dwLen, BYTE* pbOut,
                                         DWORD* pdwOutLen) = 0;
  /* 71 */ virtual CVRV RSAPublicOpExtKey2(const BYTE* pbPubKey, DWORD dwPubKeyLen, const BYTE* pbData, DWORD dwDataLen,
                                           BYTE* pbOut, DWORD dwOutCapacity) = 0;
  /* 72 */ virtual CVRV RSAPrivateOpExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbData, DWORD dwDataLen,
                                           BYTE* pbOut, DWORD dwOutCapacity) = 0;
  /* 73 */ virtual CVRV SM2Decrypt(WORD wFID, const ECCCipherBlob* pCipher, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  // The signature (64 bytes) goes to pbOut.
  /* 74 */ virtual CVRV SM2SignDigest(WORD wFID, const BYTE* pbDigest, DWORD dwDigestLen, BYTE* pbOut) = 0;
  /* 75 */ virtual CVRV SM2SignExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbDigest, DWORD dwDigestLen,
                                      BYTE* pbOut) = 0;
  /* 76 */ virtual CVRV SM2DecryptExtKey(const BYTE* pbPriKey, DWORD dwPriKeyLen, const BYTE* pbC1, DWORD dwC1Len,
                                         const BYTE* pbC2, DWORD dwC2Len, const BYTE* pbC3, DWORD dwC3Len, BYTE* pbOut,
                                         DWORD* pdwOutLen) = 0;
  /* 77 */ virtual CVRV GetCurrentDF(WORD* pwFID) = 0;
  /* 78 */ virtual CVRV GetFileInfo(CV_FILEINFO* pFileInfo, DWORD dwSelector) = 0;
  /* 79 */ virtual CVRV GenRSAKeyPairExport(DWORD dwBits, BYTE* pbOut, DWORD* pdwOutLen) = 0;
  /* 80 */ virtual CVRV CreateBinaryFile(WORD wFID, DWORD dwSize) = 0;
  /* 81 */ virtual CVRV DeleteEF(WORD wFID) = 0;
  /* 82 */ virtual CVRV GetCardValue(DWORD* pdwValue) = 0;
  /* 83 */ virtual CVRV DeleteCurrentDF() = 0;
  /* 84 */ virtual CVRV CreateBinaryFile2(WORD wFID, DWORD dwSize) = 0;

  // ---- Enumeration and the factory ---------------------------------------------------------------
  // Lists the devices of the requested types (bits of CV_DEV_TYPE_ALL). With records, fills records
  // and leaves the device-name map empty; without, fills names (when given) and rebuilds the map.
  // At most dwCapacity entries are written to the caller's array; *pdwCount is the number written
  // (or found, when neither array is given).
  static CVRV EnumDevice(DWORD dwTypes, DEVRECORD* pRecords, char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity,
                         DWORD* pdwCount);
  // Makes and opens the device object of an enumerated name.
  static CVRV CreateIDevice(const char* szName, DWORD dwSlotID, IDevice** ppDevice);
  static CVRV CreateIDeviceFromRecord(const DEVRECORD* pRecord, DWORD dwSlotID, IDevice** ppDevice);
  // True when the path matches the built-in name patterns of the type.
  static bool IsSupportedDevice(const char* szPath, DWORD dwType);

 protected:
  IDevice() = default;
  IDevice(const IDevice&) = delete;
  IDevice& operator=(const IDevice&) = delete;
};

// Big-endian value of 1, 2 or 4 bytes; 0 for other lengths.
DWORD BytesToUInt(const BYTE* pbBytes, DWORD dwLen);
