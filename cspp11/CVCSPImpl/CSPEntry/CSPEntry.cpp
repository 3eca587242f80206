// The 25 CryptoAPI entry points of the provider object: each writes its "Enter:" line, runs its
// implementation through the call frame and writes its "Leave:" line. The texts are read by people
// and tools that know this provider's logs: they stay exactly as they are, odd spacing included.
#include <new>

#include "CVCSPImpl/CSPEntry/CCSPCallFrame.h"
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPEntry/CSPLogValue.h"
#include "CVCSPImpl/CSPEntry/MapError.h"
#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"

namespace {
// What an entry point reports when something outside its implementation threw (the logger).
DWORD ErrorOfException() noexcept {
  // Call this from inside a catch block only: the bare throw rethrows the exception being handled
  // in order to sort it by type, and with none active it would end the process.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  } catch (...) {
    return NTE_FAIL;
  }
}
}  // namespace

// The path after initialisation: the frame turns the implementation's exceptions into result
// codes, so what can still throw out of here is the mapping or the logging. Both callers have
// checked the initialisation first, which is what makes m_pTokenMgr non-null at this point.
template <class Impl, class Leave>
BOOL CCSPImpl::__Run(Impl&& impl, Leave&& leave) {
  // The lock is already released when this returns, so the mapping and the "Leave:" line run
  // without it and a slow log write does not hold up other threads' calls.
  const CVRV rv = CCSPCallFrame::Run(m_pTokenMgr, impl);
  // Mapped once and handed to both the log line and the caller, so the LERR in the log is the
  // error the application reads.
  const DWORD dwErr = MapError(rv);
  leave(rv, dwErr);
  // Setting the last error has to come after leave, because writing the log may itself change the
  // thread's last error. It is set on success too, and TRUE or FALSE follows from rv, not from
  // dwErr.
  return __Return(rv, dwErr);
}

// Being noexcept, it must catch everything the three callables throw. The callables capture by
// reference, which is sound because they all finish before the entry point's parameters go out of
// scope.
template <class Enter, class Impl, class Leave>
BOOL CCSPImpl::__Frame(Enter&& enter, Impl&& impl, Leave&& leave) noexcept {
  try {
    enter();
    // Still FALSE when an earlier CPAcquireContext failed to initialise, not just when none was
    // made. The call then ends with an "Enter:" line and no "Leave:" line, and the token manager's
    // lock is not touched.
    if (!m_bInit) {
      SetLastError(NTE_PROVIDER_DLL_FAIL);
      return FALSE;
    }
    return __Run(impl, leave);
  } catch (...) {
    // Reached either from enter, before the implementation ran, or from the steps after it, when
    // its work is already done. The exception's error replaces the mapped one in the second case.
    SetLastError(ErrorOfException());
    return FALSE;
  }
}

// Has its own frame because it is the call that initialises the object, where __Frame would refuse
// to go on. Initialisation runs before the token manager's lock is taken, since the manager to
// lock is obtained by that very step.
BOOL CCSPImpl::CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable) {
  try {
    CVLOG_DBG("Enter:CPAcquireContext(phProv=%08X,szContainer=%s,dwFlags=%08X)", LogU32(phProv), LogStr(szContainer),
              dwFlags);
    // A failure is not remembered: m_bInit stays FALSE, so the next CPAcquireContext tries the
    // whole initialisation again. Once it has succeeded, this costs one short hold of m_initLock.
    if (!__EnsureInit()) {
      CVLOG_ERR("CPAcquireContext. __Init failed. return NTE_PROVIDER_DLL_FAIL(0x%08x)", NTE_PROVIDER_DLL_FAIL);
      SetLastError(NTE_PROVIDER_DLL_FAIL);
      return FALSE;
    }
    // The "Enter:" line shows the address phProv, while the "Leave:" line shows the handle stored
    // there, read after the implementation has returned.
    return __Run([&] { return __AcquireContext(phProv, szContainer, dwFlags, pVTable); },
                 [&](CVRV rv, DWORD dwErr) {
                   CVLOG_DBG("Leave:CPAcquireContext[RV:%08X-LERR:0x%08x](*phProv=%08X))", rv, dwErr, LogDeref(phProv));
                 });
  } catch (...) {
    // Besides the logger, locking the initialisation mutex can throw; a std::system_error from it
    // becomes NTE_FAIL.
    SetLastError(ErrorOfException());
    return FALSE;
  }
}

// The frame does not check hProv. Deciding whether the handle is an open context is left to the
// implementation, which runs under the lock, so an invalid handle also gets its "Enter:" and
// "Leave:" lines.
BOOL CCSPImpl::CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return __Frame([&] { CVLOG_DBG("Enter:CPReleaseContext(hProv=%08X,dwFlags=%08X)", LogU32(hProv), dwFlags); },
                 [&] { return __ReleaseContext(hProv, dwFlags); },
                 [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave:CPReleaseContext[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

BOOL CCSPImpl::CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPGenKey(hProv=%08X,Algid = %08X,dwFlags = %08X,phKey=%08X)", LogU32(hProv), Algid, dwFlags,
                  LogU32(phKey));
      },
      [&] { return __GenKey(hProv, Algid, dwFlags, phKey); },
      [&](CVRV rv, DWORD dwErr) {
        // Reads the handle after the implementation has returned; on failure it shows whatever the
        // caller's variable holds at that time.
        CVLOG_DBG("Leave:CPGenKey[RV:%08X-LERR:0x%08x](*phKey=%08X)", rv, dwErr, LogDeref(phKey));
      });
}

// The log calls hBaseData "hHash". The "Leave:" line carries no key handle, so the derived key
// first shows up in the log when a later call uses it.
BOOL CCSPImpl::CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPDeriveKey(hProv=%08X,Algid = %08X,hHash = %08X,dwFlags = %08X,phKey=%08X)", LogU32(hProv),
                  Algid, LogU32(hBaseData), dwFlags, LogU32(phKey));
      },
      [&] { return __DeriveKey(hProv, Algid, hBaseData, dwFlags, phKey); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave:CPDeriveKey[RV:%08X-LERR:0x%08x]", rv, dwErr); });
}

BOOL CCSPImpl::CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  return __Frame([&] { CVLOG_DBG("Enter:CPDestroyKey(hProv=%08X,hKey=%08X)", LogU32(hProv), LogU32(hKey)); },
                 [&] { return __DestroyKey(hProv, hKey); },
                 [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave:CPDestroyKey[RV:%08X-LERR:0x%08x]", rv, dwErr); });
}

// The parameter's data stays out of the log, address included. In CryptoAPI such data can be a
// salt or an initialisation vector.
BOOL CCSPImpl::CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPSetKeyParam(hProv=%08X, hKey = %08X, dwParam = %08X, dwFlags = %08X)", LogU32(hProv),
                  LogU32(hKey), dwParam, dwFlags);
      },
      [&] { return __SetKeyParam(hProv, hKey, dwParam, pbData, dwFlags); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave:CPSetKeyParam[RV:%08X-LERR:0x%08x]", rv, dwErr); });
}

// The length is in-out by CryptoAPI convention: buffer size going in, data size coming out. A
// 16-byte buffer that receives a 4-byte DWORD value is thus logged as 00000010 on entry and
// 00000004 on leaving.
BOOL CCSPImpl::CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                             DWORD dwFlags) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPGetKeyParam(hProv=%08X,hKey=%08X,dwParam = %08X,*pcbDataLen = %08X,dwFlags=%08X)",
                  LogU32(hProv), LogU32(hKey), dwParam, LogDeref(pcbDataLen), dwFlags);
      },
      [&] { return __GetKeyParam(hProv, hKey, dwParam, pbData, pcbDataLen, dwFlags); },
      [&](CVRV rv, DWORD dwErr) {
        CVLOG_DBG("Leave:CPGetKeyParam[RV:%08X-LERR:0x%08x](*pcbDataLen = %08X)", rv, dwErr, LogDeref(pcbDataLen));
      });
}

BOOL CCSPImpl::CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return __Frame(
      [&] {
        // Logs pbData as an address only; the bytes behind it are not written.
        CVLOG_DBG("Enter:CPSetProvParam(hProv=%08X,dwParam = %08X,pbData = %08X,dwFlags=%08X)", LogU32(hProv), dwParam,
                  LogU32(pbData), dwFlags);
      },
      [&] { return __SetProvParam(hProv, dwParam, pbData, dwFlags); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave:CPSetProvParam[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

// The lock covers one call. A caller that enumerates with CRYPT_FIRST and then CRYPT_NEXT gives it
// up between the steps, and another thread's call may run in between.
BOOL CCSPImpl::CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPGetProvParam(hProv=%08X,dwParam = %08X,*pdwDataLen = %08X,dwFlags=%08X)", LogU32(hProv),
                  dwParam, LogDeref(pdwDataLen), dwFlags);
      },
      [&] { return __GetProvParam(hProv, dwParam, pbData, pdwDataLen, dwFlags); },
      [&](CVRV rv, DWORD dwErr) {
        CVLOG_DBG("Leave:CPGetProvParam[RV:%08X-LERR:0x%08x](*pdwDataLen=%08X)", rv, dwErr, LogDeref(pdwDataLen));
      });
}

BOOL CCSPImpl::CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return __Frame(
      [&] {
        // dwParam is printed without zero padding here, unlike in the neighbouring entry points:
        // HP_HASHVAL, which is 2, appears as "dwParam=2" and not as 00000002.
        CVLOG_DBG("Enter:CPSetHashParam(hProv=%08X,hHash=%08X,dwParam=%X,dwFlags=%08X)", LogU32(hProv), LogU32(hHash),
                  dwParam, dwFlags);
      },
      [&] { return __SetHashParam(hProv, hHash, dwParam, pbData, dwFlags); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave:CPSetHashParam[RV:%08X-LERR:0x%08x]", rv, dwErr); });
}

BOOL CCSPImpl::CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                              DWORD dwFlags) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPGetHashParam(hProv=%08X,hHash=%08X,dwParam = %08X,*pcbDataLen = %08X,dwFlags=%08X)",
                  LogU32(hProv), LogU32(hHash), dwParam, LogDeref(pcbDataLen), dwFlags);
      },
      [&] { return __GetHashParam(hProv, hHash, dwParam, pbData, pcbDataLen, dwFlags); },
      [&](CVRV rv, DWORD dwErr) {
        // This line begins with a small "leave:", so a case-sensitive search for "Leave:" passes
        // over it.
        CVLOG_DBG("leave:CPGetHashParam[RV:%08X-LERR:0x%08x](*pcbDataLen=%08X)", rv, dwErr, LogDeref(pcbDataLen));
      });
}

// CryptoAPI callers often ask for the size first with a null pbData. The log does not show pbData,
// so such a query and the real export differ there only by their lengths.
BOOL CCSPImpl::CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pcbDataLen) {
  return __Frame(
      [&] {
        CVLOG_DBG(
            "Enter:CPExportKey(hProv=%08X,hKey=%08X,hPubKey = %08X,dwBlobType = %08X,dwFlags = %08X,*pcbDataLen = "
            "%08X)",
            LogU32(hProv), LogU32(hKey), LogU32(hPubKey), dwBlobType, dwFlags, LogDeref(pcbDataLen));
      },
      [&] { return __ExportKey(hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen); },
      [&](CVRV rv, DWORD dwErr) {
        CVLOG_DBG("Leave:CPExportKey[RV:%08X-LERR:0x%08x](*pcbDataLen = %08X)", rv, dwErr, LogDeref(pcbDataLen));
      });
}

// Neither the blob nor its length is logged, as a blob may carry key material.
BOOL CCSPImpl::CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY* phKey) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPImportKey(hProv=%08X,hPubKey = %08X,dwFlags = %08X,phKey= %08X)", LogU32(hProv),
                  LogU32(hPubKey), dwFlags, LogU32(phKey));
      },
      [&] { return __ImportKey(hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey); },
      [&](CVRV rv, DWORD dwErr) {
        CVLOG_DBG("Leave:CPImportKey[RV:%08X-LERR:0x%08x](*phKey= %08X)", rv, dwErr, LogDeref(phKey));
      });
}

// Data is encrypted in place, so cbBufLen must leave room for padding. With a 16-byte block and
// PKCS#5, a final call on 16 bytes yields 32: the length goes from 00000010 to 00000020, which
// needs a cbBufLen of at least 00000020.
BOOL CCSPImpl::CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                         DWORD* pcbDataLen, DWORD cbBufLen) {
  return __Frame(
      [&] {
        // The text says pcbDataLen, but the value printed is the length it points at. fFinal is
        // cast because BOOL is a signed int and %08X takes an unsigned one.
        CVLOG_DBG(
            "Enter:CPEncrypt(hProv = %08X, hKey = %08X, hHash = %08X, Final = %08X, dwFlags = %08X, pcbDataLen = "
            "%08X, cbBufLen = %08X)",
            LogU32(hProv), LogU32(hKey), LogU32(hHash), static_cast<DWORD>(fFinal), dwFlags, LogDeref(pcbDataLen),
            cbBufLen);
      },
      [&] { return __Encrypt(hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen); },
      [&](CVRV rv, DWORD dwErr) {
        CVLOG_DBG("Leave:CPEncrypt[RV:%08X-LERR:0x%08x](pcbDataLen = %08X, cbBufLen = %08X)", rv, dwErr,
                  LogDeref(pcbDataLen), cbBufLen);
      });
}

// Takes no buffer size, unlike CPEncrypt: the plaintext replaces the ciphertext in the same buffer
// and is not longer than it.
BOOL CCSPImpl::CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                         DWORD* pcbDataLen) {
  return __Frame(
      [&] {
        CVLOG_DBG(
            "Enter:CPDecrypt(hProv = %08X, hKey = %08X, hHash = %08X, Final = %08X, dwFlags = %08X, pcbDataLen = "
            "%08X)",
            LogU32(hProv), LogU32(hKey), LogU32(hHash), static_cast<DWORD>(fFinal), dwFlags, LogDeref(pcbDataLen));
      },
      [&] { return __Decrypt(hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen); },
      [&](CVRV rv, DWORD dwErr) {
        CVLOG_DBG("Leave:CPDecrypt[RV:%08X-LERR:0x%08x](pcbDataLen = %08X)", rv, dwErr, LogDeref(pcbDataLen));
      });
}

// hKey matters for keyed hashes such as a MAC and is 0 for plain ones by CryptoAPI convention. The
// new handle is not logged; the "Enter:" line has just the address that receives it.
BOOL CCSPImpl::CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPCreateHash(hProv = %08X,Algid = %08X, hKey = %08X, dwFlags = %08X, phHash = %08X)",
                  LogU32(hProv), Algid, LogU32(hKey), dwFlags, LogU32(phHash));
      },
      [&] { return __CreateHash(hProv, Algid, hKey, dwFlags, phHash); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPCreateHash[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

// The lock is held while the whole buffer is processed. Calls from other threads wait for it up to
// LOCK_TIMEOUT_MS, 60 seconds, and then fail without running their implementation, so very large
// inputs are better fed in pieces.
BOOL CCSPImpl::CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPHashData(hProv = %08X,hHash = %08X, cbDataLen = %08X, dwFlags = %08X)", LogU32(hProv),
                  LogU32(hHash), cbDataLen, dwFlags);
      },
      [&] { return __HashData(hProv, hHash, pbData, cbDataLen, dwFlags); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPHashData[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

// Both handles are used within one hold of the lock, so another thread's entry point cannot
// destroy the key or the hash halfway through.
BOOL CCSPImpl::CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter:CPHashSessionKey(hProv = %08X,hHash = %08X,hKey = %08X, dwFlags = %08X)", LogU32(hProv),
                  LogU32(hHash), LogU32(hKey), dwFlags);
      },
      [&] { return __HashSessionKey(hProv, hHash, hKey, dwFlags); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPHashSessionKey[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

// A private-key operation may need the PIN dialog, during which the lock is given up. If it cannot
// be taken again, the implementation marks it lost and the frame skips the release, but the result
// is mapped and logged as usual.
BOOL CCSPImpl::CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                          BYTE* pbSignature, DWORD* pcbSigLen) {
  return __Frame(
      [&] {
        // The converted description is a temporary that lives until the end of the logging
        // expression; keeping its c_str() in a variable beforehand would leave a dangling pointer.
        // If the conversion throws, __Frame catches it and signing does not start.
        CVLOG_DBG(
            "Enter:CPSignHash(hProv =%08X, hHash =%08X, dwKeySpec =%08X, szDescription=%s, dwFlags =%08X,  pcbSigLen "
            "=%08X)",
            LogU32(hProv), LogU32(hHash), dwKeySpec, LogWideStr(szDescription).c_str(), dwFlags, LogU32(pcbSigLen));
      },
      [&] { return __SignHash(hProv, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pcbSigLen); },
      [&](CVRV rv, DWORD dwErr) {
        // The comma after NULL is the full-width comma of the system's narrow code page (A3 AC).
        CVLOG_DBG("Leave:CPSignHash[RV:%08X-LERR:0x%08x](pbSignature=NULL\xA3\xAC  pcbSigLen =%08X)", rv, dwErr,
                  LogDeref(pcbSigLen));
      });
}

// The handle appears in the "Enter:" line alone, so pair the two lines to learn which hash a
// logged result belongs to.
BOOL CCSPImpl::CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  return __Frame([&] { CVLOG_DBG("Enter: CPDestroyHash(hProv=%08X, hHash=%08X)", LogU32(hProv), LogU32(hHash)); },
                 [&] { return __DestroyHash(hProv, hHash); },
                 [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPDestroyHash[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

// A signature that does not match comes back like any other failure, as FALSE; the caller has to
// read the last error to tell it from a bad handle or a removed token.
BOOL CCSPImpl::CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                                 HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter: CPVerifySignature(hProv = %08X, hHash = %08X, dwFlags = %08X)", LogU32(hProv), LogU32(hHash),
                  dwFlags);
      },
      [&] { return __VerifySignature(hProv, hHash, pbSignature, cbSigLen, hPubKey, szDescription, dwFlags); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPVerifySignature[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

BOOL CCSPImpl::CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  // The length is in hexadecimal, so a request for 32 bytes reads 00000020. The generated bytes
  // are kept out of the log because callers may use them as keys.
  return __Frame([&] { CVLOG_DBG("Enter: CPGenRandom(hProv = %08X, cbLen = %08X)", LogU32(hProv), dwLen); },
                 [&] { return __GenRandom(hProv, dwLen, pbBuffer); },
                 [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPGenRandom[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

// dwKeySpec is logged as given, AT_KEYEXCHANGE as 00000001 and AT_SIGNATURE as 00000002; any other
// value is for the implementation to reject.
BOOL CCSPImpl::CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return __Frame(
      [&] {
        CVLOG_DBG("Enter: CPGetUserKey(hProv = %08X, dwKeySpec = %08X,phUserKey = %08X)", LogU32(hProv), dwKeySpec,
                  LogU32(phUserKey));
      },
      [&] { return __GetUserKey(hProv, dwKeySpec, phUserKey); },
      [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPGetUserKey[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

// pdwReserved is handed on unchecked; CryptoAPI requires it to be null. Neither the source hash
// nor the copy's handle is logged.
BOOL CCSPImpl::CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                               HCRYPTHASH* phHash) {
  return __Frame([&] { CVLOG_DBG("Enter: CPDuplicateHash(hProv = %08X, dwFlags = %08X)", LogU32(hProv), dwFlags); },
                 [&] { return __DuplicateHash(hProv, hHash, pdwReserved, dwFlags, phHash); },
                 [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPDuplicateHash[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}

// Follows the same pattern as CPDuplicateHash: the log identifies the context and the flags, not
// the key that is copied.
BOOL CCSPImpl::CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
  return __Frame([&] { CVLOG_DBG("Enter: CPDuplicateKey(hProv = %08X, dwFlags = %08X)", LogU32(hProv), dwFlags); },
                 [&] { return __DuplicateKey(hProv, hKey, pdwReserved, dwFlags, phKey); },
                 [&](CVRV rv, DWORD dwErr) { CVLOG_DBG("Leave: CPDuplicateKey[RV:%08X-LERR:0x%08x])", rv, dwErr); });
}
