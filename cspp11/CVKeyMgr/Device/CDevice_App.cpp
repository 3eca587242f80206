// The card file system the system uses: CREATE FILE from the text templates of the file classes,
// the application DF "ZRKEY" with its key file and files, the default layout, the files of a key
// container, and the deletion of files and DFs.
#include <cstdio>
#include <cstring>
#include <string>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CApdu.h"
#include "CVKeyMgr/Device/CDevice.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVPlatform/Settings.h"
#include "CVUtility/CVUtil.h"

namespace {

// Creates and deletes card files by building CREATE FILE and DELETE commands and sending them
// through _Exchange. File creation goes through _CreateFile, which fills a text template chosen by
// file class; the MF has its own command. The order on the card matters: a DF is created and then
// selected, because the files that follow are created in the current DF, and the key file must
// exist before the PIN keys are loaded into it. Public EFs are usually zeroed after creation,
// which selects them in turn. Container files are numbered from the container index, so creation
// and deletion compute the same identifiers.
constexpr CVRV kSwFileExists = CVR_CARD_STATUS(0x6A, 0x89);
constexpr DWORD kCardInitLen = 8;
const char kMFName[] = "1PAY.SYS.DDF01";

// The CREATE FILE templates by class: fid and size as four hex digits, attributes as two.
const char* const kTemplates[FILE_CLASS_MAX + 1] = {
    "80E0000017%04X%04X%02X%02X%02X%02XFF315041592E5359532E4444463031",
    "80E001000E%04X%04X%02X%02X%02X%02XFF5A524B4559",
    "80E002000B00%04X%04X%02X%02X%02X%02X%02X00",
    "80E002000E04%04X%04X%02X%02X%02X%02XFF00%02X00%02X",
    "80E002000B01%04X%04X%02X%02X%02X%02X%02X00",
    "80E002000B02%04X%04X%02X%02X%02X%02X%02X00",
    "80E002000B03%04X%04X%02X%02X%02X%02X%02X00",
    "80E002000B1E%04X%04X%02X%02X%02X%02XFF00",
};

// Packs the attributes in the order the templates print them. The defaults matter because
// _CreateFile reads a different subset for each class: an EF prints a0 to a4, so a call with four
// attributes sends FF as the fifth, while a private-key file skips a4 and prints a5 and a6.
FILEPARAMS Params(DWORD dwClass, DWORD dwSize, BYTE a0, BYTE a1, BYTE a2, BYTE a3, BYTE a4 = 0xFF, BYTE a5 = 0xFF,
                  BYTE a6 = 0xFF) {
  FILEPARAMS p;
  p.dwClass = dwClass;
  p.dwSize = dwSize;
  const BYTE a[7] = {a0, a1, a2, a3, a4, a5, a6};
  std::memcpy(p.a, a, sizeof(a));
  return p;
}

// Wipes the characters of a string that holds a PIN when the scope ends, on every path.
class CStringWipe {
 public:
  // Holds a pointer and not a copy, so the string must be declared before the guard: locals are
  // destroyed in reverse order, and the guard then still finds the string alive.
  explicit CStringWipe(std::string* pText) : m_pText(pText) {}
  // An empty string is fine here: element 0 is then the terminator and the size of 0 clears
  // nothing.
  ~CStringWipe() { explicit_bzero(&(*m_pText)[0], m_pText->size()); }
  CStringWipe(const CStringWipe&) = delete;
  CStringWipe& operator=(const CStringWipe&) = delete;

 private:
  std::string* m_pText;
};

}  // namespace

// ---- CREATE FILE ----------------------------------------------------------------------------------

CVRV CDevice::_CreateFile(WORD wFID, const FILEPARAMS* pParams) {
  if (pParams == nullptr) return CVR_INVALID_PARAMETER;
  // The class is the index into kTemplates, so this check must come before the lookup, and the
  // order of the templates must follow the values of the FILE_CLASS constants.
  if (pParams->dwClass > FILE_CLASS_MAX) return CVR_INVALID_HANDLE;
  // A size of five hex digits would shift every later field of the command.
  if (pParams->dwSize > CV_MAX_FILE_SIZE) return CVR_INVALID_PARAMETER;
  const BYTE* a = pParams->a;
  const char* fmt = kTemplates[pParams->dwClass];
  char text[128];
  int n = 0;
  // The argument list must match the placeholders of the template. An EF carries five attributes,
  // a private-key file four plus a[5] and a[6], and the remaining classes four. A new template
  // with another count needs its own case.
  switch (pParams->dwClass) {
    case FILE_CLASS_EF:
    case FILE_CLASS_EF_01:
    case FILE_CLASS_EF_02:
    case FILE_CLASS_EF_03:
      n = std::snprintf(text, sizeof(text), fmt, wFID, pParams->dwSize, a[0], a[1], a[2], a[3], a[4]);
      break;
    case FILE_CLASS_PRIVATE_KEY:
      n = std::snprintf(text, sizeof(text), fmt, wFID, pParams->dwSize, a[0], a[1], a[2], a[3], a[5], a[6]);
      break;
    default:
      n = std::snprintf(text, sizeof(text), fmt, wFID, pParams->dwSize, a[0], a[1], a[2], a[3]);
      break;
  }
  // Two digits make one byte, so an odd count could not be a command. A result of at least the
  // buffer size means that snprintf cut the text off.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(text) || n % 2 != 0) return CVR_GENERAL_FAILURE;
  BYTE bytes[sizeof(text) / 2];
  HexToBytes(text, bytes);
  const DWORD len = static_cast<DWORD>(n / 2);
  CApdu apdu(bytes[0], bytes[1], bytes[2], bytes[3]);
  apdu.Append(bytes + CApdu::HEADER_LEN, len - CApdu::HEADER_LEN);
  // The template states its own body length in the fifth byte, and the builder computes one from
  // what was appended; they must agree. For the EF template that is 0B, or 11: one leading byte,
  // two of fid, two of size, five attributes and a closing 00. A template edited without adjusting
  // its length byte stops here, before anything is sent.
  if (apdu.Bytes()[4] != bytes[4]) return CVR_GENERAL_FAILURE;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD answerLen = sizeof(answer);
  return _Exchange(apdu, answer, &answerLen);
}

// Sends two commands in a fixed order: the card-initialisation value from the settings, then
// CREATE FILE for the MF. Without the configured value nothing is sent at all.
CVRV CDevice::_CreateMF(WORD wSize, BYTE bAttr) {
  BYTE init[kCardInitLen] = {};
  if (!cvplatform::GetSettingBytes("CardInitValue", init, sizeof(init))) {
    CVLOG_ERR("CDevice::_CreateMF: the card-initialisation value is not configured.");
    return CVR_GENERAL_FAILURE;
  }
  CApdu initApdu(0x80, 0x2A, 0x00, 0x00);
  initApdu.Append(init, sizeof(init));
  // Clears the configured value from the stack before the exchange, so it does not stay there
  // while the card works.
  explicit_bzero(init, sizeof(init));
  _Exchange(initApdu);  // its answer does not matter

  CApdu apdu(0x80, 0xE0, 0x00, 0x00);
  // The body is put together by hand and not from a template: two bytes of fid, two of size, five
  // attribute bytes, the 14 characters of the name without their terminator, and a closing 00, 24
  // bytes in all.
  apdu.AppendWord(FID_MF).AppendWord(wSize).AppendByte(0xF0).AppendByte(0xF0).AppendByte(bAttr);
  apdu.AppendByte(0x00).AppendByte(0x00);
  apdu.Append(reinterpret_cast<const BYTE*>(kMFName), sizeof(kMFName) - 1).AppendByte(0x00);
  return _Exchange(apdu);
}

// ---- Application creation -------------------------------------------------------------------------

CVRV CDevice::CreateApp(WORD wDFID, DWORD dwSize, DWORD /*dwUnused1*/, DWORD /*dwUnused2*/, const char* szSOPIN,
                        DWORD dwSOTries, const char* szUserPIN, DWORD dwUserTries) {
  // Arguments are checked before the first command, so a missing PIN or an invalid try count
  // leaves the card as it was.
  if (szSOPIN == nullptr || szUserPIN == nullptr) return CVR_INVALID_PARAMETER;
  if (!CVIsValidPinTries(dwSOTries) || !CVIsValidPinTries(dwUserTries)) return CVR_INVALID_PARAMETER;
  const FILEPARAMS df = Params(FILE_CLASS_DF, dwSize, 0xF0, 0xF0, 0x00, 0x00);
  CVRV rv = _CreateFile(wDFID, &df);
  // Each condition of this chain runs its step and stores the status, so a step runs only when the
  // one before it succeeded, and rv ends up as the status of the first failure.
  if (rv != CVR_OK) {
    CVLOG_ERR("CreateApp-_CreateFile:0x%04x failed.[FILE_CLASS_DF]. rv = 0x%08x", wDFID, rv);
  } else if ((rv = _SelectFile(wDFID)) != CVR_OK) {
    CVLOG_ERR("CreateApp-_SelectFile:0x%04x failed. [FILE_CLASS_DF]. rv = 0x%08x", wDFID, rv);
  } else if ((rv = CreateAppFiles(szSOPIN, dwSOTries, szUserPIN, dwUserTries)) != CVR_OK) {
    CVLOG_ERR("CreateApp-CreateAppFiles:0x%04x failed. rv = 0x%08x", wDFID, rv);
  }
  // Reached after success and after a failed step alike, so the security state is dropped whatever
  // happened to the new DF.
  ClearSecurityState();
  return rv;
}

// Creates an EF in the current DF and fills its whole size with zeros. A null pParams is refused
// by _CreateFile, which is why the size can be read from it afterwards without a check of its own.
CVRV CDevice::__CreateZeroedEF(WORD wFID, const FILEPARAMS* pParams, const char* szWhat) {
  CVRV rv = _CreateFile(wFID, pParams);
  if (rv != CVR_OK) {
    CVLOG_ERR("CreateAppFiles-_CreateFile 0x%04x failed(%s). rv = 0x%08x", wFID, szWhat, rv);
    return rv;
  }
  rv = _ZeroBinary(wFID, pParams->dwSize);
  if (rv != CVR_OK) CVLOG_ERR("CreateAppFiles-_ZeroBinary 0x%04x failed(%s). rv = 0x%08x", wFID, szWhat, rv);
  return rv;
}

// Expects the application DF to be selected already, as CreateApp does. The arguments are checked
// again because this method can also be called by itself, and the try counts are narrowed to one
// byte further down.
CVRV CDevice::CreateAppFiles(const char* szSOPIN, DWORD dwSOTries, const char* szUserPIN, DWORD dwUserTries) {
  if (szSOPIN == nullptr || szUserPIN == nullptr) return CVR_INVALID_PARAMETER;
  if (!CVIsValidPinTries(dwSOTries) || !CVIsValidPinTries(dwUserTries)) return CVR_INVALID_PARAMETER;
  const FILEPARAMS keyFile = Params(FILE_CLASS_KEY, CV_KEYFILE_SIZE, 0xF0, 0xF0, 0x00, 0x00);
  CVRV rv = _CreateFile(FID_KEYFILE, &keyFile);
  if (rv != CVR_OK) {
    CVLOG_ERR("CreateAppFiles-_CreateFile 0x%04x failed(PIN). rv = 0x%08x", FID_KEYFILE, rv);
    return rv;
  }
  // The PINs go in as raw characters with their strlen, so the terminating zero is not part of the
  // key.
  rv = _LoadSafeAppKeys(reinterpret_cast<const BYTE*>(szSOPIN), static_cast<DWORD>(std::strlen(szSOPIN)),
                        reinterpret_cast<const BYTE*>(szUserPIN), static_cast<DWORD>(std::strlen(szUserPIN)),
                        static_cast<BYTE>(dwSOTries), static_cast<BYTE>(dwUserTries));
  if (rv != CVR_OK) {
    CVLOG_ERR("CreateAppFiles-_LoadSafeAppKeys failed. rv = 0x%08x", rv);
    return rv;
  }
  const FILEPARAMS dataInfo = Params(FILE_CLASS_EF, CV_DATAINFO_SIZE, 0xF0, 0xF0, 0x03, 0x00);
  rv = __CreateZeroedEF(FID_DATAINFO, &dataInfo, "DataInfo");
  if (rv != CVR_OK) return rv;
  const FILEPARAMS containerInfo = Params(FILE_CLASS_EF, CV_CONTAINERINFO_SIZE, 0xF0, 0xF0, 0x04, 0x00);
  return __CreateZeroedEF(FID_CONTAINERINFO, &containerInfo, "DataInfo");
}

// Builds the complete default application: DF, key file, PIN keys, zeroed EFs, then the
// private-key files. It stops at the first failure and returns that status.
CVRV CDevice::__CreateDefaultLayout(WORD wFID, DWORD dwSize) {
  const FILEPARAMS df = Params(FILE_CLASS_DF, dwSize, 0xF0, 0xF0, 0x00, 0x00);
  CVRV rv = _CreateFile(wFID, &df);
  if (rv == CVR_OK) rv = _SelectFile(wFID);
  if (rv != CVR_OK) return rv;

  const FILEPARAMS keyFile = Params(FILE_CLASS_KEY, CV_KEYFILE_SIZE, 0xF0, 0xF0, 0x00, 0x00);
  rv = _CreateFile(FID_KEYFILE, &keyFile);
  if (rv != CVR_OK) return rv;
  std::string soPIN = cvplatform::GetSetting("DefaultSOPIN");
  std::string userPIN = cvplatform::GetSetting("DefaultUserPIN");
  // Declared after both strings, so each return from here on clears the PINs before the strings
  // release their memory.
  const CStringWipe wipeSO(&soPIN), wipeUser(&userPIN);
  if (soPIN.empty() || userPIN.empty()) {
    CVLOG_ERR("CDevice::CreateDefaultApp: the default PINs are not configured.");
    return CVR_GENERAL_FAILURE;
  }
  rv = _LoadSafeAppKeys(reinterpret_cast<const BYTE*>(soPIN.data()), static_cast<DWORD>(soPIN.size()),
                        reinterpret_cast<const BYTE*>(userPIN.data()), static_cast<DWORD>(userPIN.size()),
                        CV_DEFAULT_APP_TRIES, CV_DEFAULT_APP_TRIES);
  if (rv != CVR_OK) return rv;

  struct Group {
    WORD first;
    DWORD count;
    DWORD size;
  };
  // EF01 and EF02 share the number 01; the running numbers of the other files start at 03.
  const Group groups[] = {
      {FID_TOKENINFO, 1, CV_TOKENINFO_FILE_SIZE},
      {FID_CONTAINERINFO, 1, CV_CONTAINERINFO_SIZE_DEFAULT},
      {FID_CERT_BASE, 2 * CV_MAX_CONTAINERS, CV_CERT_SIZE_DEFAULT},
      {FID_CONTDATA_BASE, CV_MAX_CONTAINERS, CV_CONTDATA_SIZE_DEFAULT},
      {FID_DATAOBJ_BASE, CV_DATAOBJ_COUNT_DEFAULT, CV_DATAOBJ_SIZE_DEFAULT},
      {FID_PUBKEY_BASE, 2 * CV_MAX_CONTAINERS, CV_KEY_FILE_SIZE},
  };
  // The number becomes the third attribute of each file. With six containers the twelve
  // certificate files get 03 to 0E and the six container-data files 0F to 14, and the counter runs
  // on through the later groups into the private-key files.
  BYTE number = 0x01;
  for (const Group& g : groups) {
    for (DWORD i = 0; i < g.count; ++i) {
      const WORD fid = static_cast<WORD>(g.first + i);
      const FILEPARAMS ef = Params(FILE_CLASS_EF, g.size, 0xF0, 0xF0, number, 0x00);
      rv = _CreateFile(fid, &ef);
      if (rv == CVR_OK) rv = _ZeroBinary(fid, g.size);
      if (rv != CVR_OK) return rv;
      // Works out the number for the next file: after the token information it stays at 01, after
      // the container information it jumps to 03, and otherwise it goes up by one.
      number = static_cast<BYTE>(fid == FID_TOKENINFO ? 0x01 : (fid == FID_CONTAINERINFO ? 0x03 : number + 1));
    }
  }
  // Two private-key files per container. They are created but not zeroed, unlike the EFs above.
  for (DWORD i = 0; i < 2 * CV_MAX_CONTAINERS; ++i) {
    const FILEPARAMS pri =
        Params(FILE_CLASS_PRIVATE_KEY, CV_KEY_FILE_SIZE, 0xEF, 0xF2, number++, 0x30, 0xFF, 0xF0, 0xFF);
    rv = _CreateFile(static_cast<WORD>(FID_PRIKEY_BASE + i), &pri);
    if (rv != CVR_OK) return rv;
  }
  return CVR_OK;
}

// In mode 0 wFID names a new DF that receives the whole layout; in mode 1 it names a single EF in
// the current DF, which is created without being zeroed. Another mode is refused before any
// command.
CVRV CDevice::CreateDefaultApp(DWORD dwMode, WORD wFID, DWORD dwSize) {
  if (dwMode == 0) return __CreateDefaultLayout(wFID, dwSize);
  if (dwMode == 1) {
    const FILEPARAMS ef = Params(FILE_CLASS_EF, dwSize, 0xF0, 0xF0, 0x00, 0x00);
    return _CreateFile(wFID, &ef);
  }
  return CVR_INVALID_PARAMETER;
}

// ---- Container files ------------------------------------------------------------------------------

CVRV CDevice::__CreateContainerFiles(BYTE bIndex, DWORD dwDeleteCerts) {
  // Ten numbers are set aside per container and four are used: container 0 takes 1 to 4 and
  // container 5 takes 51 to 54. The public-key files come first, so the order of the two loops
  // decides the numbers.
  BYTE number = static_cast<BYTE>(10 * bIndex + 1);
  for (DWORD k = 0; k < 2; ++k) {
    const WORD fid = static_cast<WORD>(FID_PUBKEY_BASE + 2 * bIndex + k);
    const FILEPARAMS pub = Params(FILE_CLASS_EF, CV_KEY_FILE_SIZE, 0xF0, 0xF0, number++, 0x00);
    CVRV rv = _CreateFile(fid, &pub);
    // A file that is already there is reused. Zeroing it below then removes the old public key,
    // and fails if the existing file is smaller than CV_KEY_FILE_SIZE.
    if (rv != CVR_OK && rv != kSwFileExists) return rv;
    rv = _ZeroBinary(fid, CV_KEY_FILE_SIZE);
    if (rv != CVR_OK) return rv;
  }
  for (DWORD k = 0; k < 2; ++k) {
    const WORD fid = static_cast<WORD>(FID_PRIKEY_BASE + 2 * bIndex + k);
    const FILEPARAMS pri =
        Params(FILE_CLASS_PRIVATE_KEY, CV_KEY_FILE_SIZE, 0xEF, 0xF2, number++, 0xF0, 0xFF, 0xF2, 0xF2);
    const CVRV rv = _CreateFile(fid, &pri);
    // An existing private-key file is accepted as it is: its content is left alone here.
    if (rv != CVR_OK && rv != kSwFileExists) return rv;
  }
  // The results are ignored, so a container without certificate files still counts as created.
  if (dwDeleteCerts) {
    DeleteEF(static_cast<WORD>(FID_CERT_BASE + 2 * bIndex));
    DeleteEF(static_cast<WORD>(FID_CERT_BASE + 2 * bIndex + 1));
  }
  return CVR_OK;
}

CVRV CDevice::CreateContainerFiles(BYTE bIndex, DWORD dwDeleteCerts) {
  // The layout has six containers; further indexes leave it, and from 8 on the "private-key files"
  // would be other containers' public-key files (EF11 + 16 is EF21).
  if (bIndex >= CV_MAX_CONTAINERS) return CVR_INVALID_PARAMETER;
  const CVRV rv = __CreateContainerFiles(bIndex, dwDeleteCerts);
  // Removes all four key files after a failure, including any that existed before the call. The
  // caller receives the creation error and not the result of this clean-up.
  if (rv != CVR_OK) DeleteContainerFiles(bIndex);
  return rv;
}

CVRV CDevice::DeleteContainerFiles(BYTE bIndex) {
  if (bIndex >= CV_MAX_CONTAINERS) return CVR_INVALID_PARAMETER;
  const WORD fids[] = {
      static_cast<WORD>(FID_PUBKEY_BASE + 2 * bIndex), static_cast<WORD>(FID_PUBKEY_BASE + 2 * bIndex + 1),
      static_cast<WORD>(FID_PRIKEY_BASE + 2 * bIndex), static_cast<WORD>(FID_PRIKEY_BASE + 2 * bIndex + 1)};
  // One failed deletion does not stop the others; the status returned is that of the last one that
  // failed. Certificate files are not touched here.
  CVRV result = CVR_OK;
  for (WORD fid : fids) {
    const CVRV rv = DeleteEF(fid);
    if (rv != CVR_OK) result = rv;
  }
  return result;
}

// ---- Binary files and deletion --------------------------------------------------------------------

CVRV CDevice::CreateBinaryFile(WORD wFID, DWORD dwSize) {
  const FILEPARAMS ef = Params(FILE_CLASS_EF, dwSize, 0xF0, 0xF0, 0x01, 0x00);
  const CVRV rv = _CreateFile(wFID, &ef);
  if (rv != CVR_OK) return rv;
  return _ZeroBinary(wFID, dwSize);
}

CVRV CDevice::CreateBinaryFile2(WORD wFID, DWORD dwSize) {
  const FILEPARAMS ef = Params(FILE_CLASS_EF, dwSize, 0xF0, 0xF0, 0x01, 0x00);
  const CVRV rv = _CreateFile(wFID, &ef);
  // The difference from CreateBinaryFile: the result of zeroing is not reported, so CVR_OK says
  // that the file was created.
  if (rv == CVR_OK) _ZeroBinary(wFID, dwSize);
  return rv;
}

// P2 00 with a fid deletes a DF; DeleteEF sends the same instruction with P2 01.
CVRV CDevice::DeleteDF(WORD wFID) {
  CApdu apdu(0x80, 0xEE, 0x00, 0x00);
  apdu.AppendWord(wFID);
  return _Exchange(apdu);
}

// Without a fid in the body the command applies to the DF that is selected at the moment, so the
// caller must know which one that is.
CVRV CDevice::DeleteCurrentDF() { return _Exchange(CApdu(0x80, 0xEE, 0x00, 0x00, 0x00)); }
