// The commands that sign, verify, export the public key, encrypt and decrypt.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CVPlatform/WinBase.h"
#include "CliCommand.h"
#include "CliSupport.h"
#include "PublicKeyPem.h"

namespace {

// The file encrypt writes: this tag, the SIMPLEBLOB's length (u32 little-endian), the SIMPLEBLOB,
// then the ciphertext.
const BYTE kSealedTag[4] = {'C', 'S', 'P', 'E'};
// RunDecrypt refuses a stored blob length above this, and kMaxSealedFile allows room for a blob of
// this size.
constexpr DWORD kMaxSimpleBlob = 1036;
// The largest message or plain text taken in (a length the provider's calls can carry), the
// largest signature file (the longest signature is 1024 bytes) and the largest encrypted file.
constexpr size_t kMaxData = 0x7FFFFF00u;
constexpr size_t kMaxSignatureFile = 4096;
constexpr size_t kMaxSealedFile = 8 + kMaxSimpleBlob + kMaxData + 16;

// --container wins over the bare word. The result is empty when neither is given, and
// OpenContainer turns that into a usage error.
std::string ContainerOf(const CLI_ARGS& args) {
  if (args.Has("container")) return args.Get("container");
  return args.positional.empty() ? std::string() : args.positional[0];
}

// Names match exactly and in lower case, with sha256 when --hash is absent. For another name *pAlg
// keeps its old value, so callers must stop on false.
bool HashAlgorithm(const CLI_ARGS& args, ALG_ID* pAlg) {
  const std::string name = args.Get("hash", "sha256");
  if (name == "md5")
    *pAlg = CALG_MD5;
  else if (name == "sha1")
    *pAlg = CALG_SHA1;
  else if (name == "sha256")
    *pAlg = CALG_SHA_256;
  else
    return false;
  return true;
}

// Without --key the signature key is taken. RunEncrypt and RunDecrypt don't call this, because
// they work with the exchange key alone.
bool KeySpec(const CLI_ARGS& args, DWORD* pdwSpec) {
  const std::string key = args.Get("key", "signature");
  if (key != "signature" && key != "exchange") return false;
  *pdwSpec = key == "signature" ? AT_SIGNATURE : AT_KEYEXCHANGE;
  return true;
}

// The context of a command's container; false (after the message, in *pStatus) when it fails.
bool OpenContainer(CCliContext& context, const CLI_ARGS& args, int* pStatus) {
  const std::string container = ContainerOf(args);
  // The comma operator stores the status first and then makes false the value returned; the other
  // helpers here use the same form.
  if (container.empty()) return *pStatus = Complain(args.command, "a container name is needed", CLI_USAGE), false;
  if (!context.Acquire(container, args.Has("silent") ? CRYPT_SILENT : 0))
    return *pStatus = ReportFailure(args.command, "CPAcquireContext"), false;
  return true;
}

// A hash of the file's bytes; false (status in *pStatus) on failure.
bool HashFile(ICSPImpl* p, HCRYPTPROV hProv, ALG_ID alg, const CliBytes& data, CCliHash& hash,
              const std::string& command, int* pStatus) {
  // The handle goes straight into the caller's CCliHash, which destroys it later even if hashing
  // the data fails halfway.
  if (!p->CPCreateHash(hProv, alg, 0, 0, hash.Out())) return *pStatus = ReportFailure(command, "CPCreateHash"), false;
  // In pieces, so that no length handed over passes what one call takes.
  constexpr size_t kPiece = 1 << 20;
  // A file of 2.5 MiB goes over as 1048576, 1048576 and 524288 bytes. An empty file skips the
  // loop, and the hash is then that of an empty message.
  for (size_t done = 0; done < data.size(); done += kPiece) {
    const DWORD cb = static_cast<DWORD>(std::min(kPiece, data.size() - done));
    if (!p->CPHashData(hProv, hash.Handle(), data.data() + done, cb, 0))
      return *pStatus = ReportFailure(command, "CPHashData"), false;
  }
  return true;
}

// The words every signing command needs; false with the status of a usage error.
bool SignWords(const CLI_ARGS& args, ALG_ID* pAlg, DWORD* pdwSpec, int* pStatus) {
  // These checks touch neither a file nor the provider, so a mistyped option is reported before
  // any input is read or any container is opened.
  if (!HashAlgorithm(args, pAlg))
    return *pStatus = Complain(args.command, "--hash is md5, sha1 or sha256", CLI_USAGE), false;
  if (!KeySpec(args, pdwSpec))
    return *pStatus = Complain(args.command, "--key is signature or exchange", CLI_USAGE), false;
  if (!args.Has("in")) return *pStatus = Complain(args.command, "--in FILE is needed", CLI_USAGE), false;
  return true;
}

}  // namespace

// The message is read and checked before the container is opened, so a bad path costs no provider
// call. The signature is made in two CPSignHash calls, turned round and written to --out.
int RunSign(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  ALG_ID alg = 0;
  DWORD dwSpec = 0;
  int status = CLI_OK;
  if (!SignWords(args, &alg, &dwSpec, &status)) return status;
  if (!args.Has("out")) return Complain(args.command, "--out SIG is needed", CLI_USAGE);
  CliBytes data;
  if ((status = ReadInputFile(args.command, args.Get("in"), kMaxData, &data)) != CLI_OK) return status;
  // The context is declared before the hash so that it is destroyed after it: the hash handle
  // needs a live context when CPDestroyHash runs.
  CCliContext context(p);
  if (!OpenContainer(context, args, &status)) return status;
  // CCliHash copies the context handle when it is built, so this must come after OpenContainer has
  // succeeded.
  CCliHash hash(p, context.Handle());
  if (!HashFile(p, context.Handle(), alg, data, hash, args.command, &status)) return status;
  DWORD cbSig = 0;
  // With a null buffer the call only reports the length needed. The second call reads cbSig as the
  // room available and sets it to the length written.
  if (!p->CPSignHash(context.Handle(), hash.Handle(), dwSpec, nullptr, 0, nullptr, &cbSig))
    return ReportFailure(args.command, "CPSignHash");
  CliBytes signature(cbSig);
  if (!p->CPSignHash(context.Handle(), hash.Handle(), dwSpec, nullptr, 0, signature.data(), &cbSig))
    return ReportFailure(args.command, "CPSignHash");
  // The first length may exceed the final one. Trimming has to come before the reversal, or unused
  // bytes at the end would become the first bytes of the file.
  signature.resize(std::min<size_t>(cbSig, signature.size()));
  // The provider answers little-endian; files and OpenSSL take the signature big-endian.
  std::reverse(signature.begin(), signature.end());
  if ((status = WriteOutputFile(args.command, args.Get("out"), signature.data(), signature.size(), false)) != CLI_OK)
    return status;
  std::printf("signed %s: %zu-byte signature in %s\n", args.Get("in").c_str(), signature.size(),
              args.Get("out").c_str());
  return CLI_OK;
}

// Checks a signature with the key pair held in the named container, so --hash and --key must match
// what was used for signing. A signature that doesn't match is reported like another provider
// failure, through ReportFailure and its status of 1.
int RunVerify(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  ALG_ID alg = 0;
  DWORD dwSpec = 0;
  int status = CLI_OK;
  if (!SignWords(args, &alg, &dwSpec, &status)) return status;
  if (!args.Has("sig")) return Complain(args.command, "--sig SIG is needed", CLI_USAGE);
  CliBytes data, signature;
  if ((status = ReadInputFile(args.command, args.Get("in"), kMaxData, &data)) != CLI_OK) return status;
  if ((status = ReadInputFile(args.command, args.Get("sig"), kMaxSignatureFile, &signature)) != CLI_OK) return status;
  // The file holds the signature big-endian, as RunSign writes it, and the provider wants it
  // little-endian.
  std::reverse(signature.begin(), signature.end());
  CCliContext context(p);
  if (!OpenContainer(context, args, &status)) return status;
  CCliKey key(p, context.Handle());
  // CPVerifySignature takes a key handle rather than a key spec, so the container's key is fetched
  // first.
  if (!p->CPGetUserKey(context.Handle(), dwSpec, key.Out())) return ReportFailure(args.command, "CPGetUserKey");
  CCliHash hash(p, context.Handle());
  if (!HashFile(p, context.Handle(), alg, data, hash, args.command, &status)) return status;
  // ReadInputFile has already held the signature to kMaxSignatureFile, so the length fits a DWORD
  // unchanged.
  const DWORD cbSig = static_cast<DWORD>(std::min<size_t>(signature.size(), 0xFFFFFFFFu));
  if (!p->CPVerifySignature(context.Handle(), hash.Handle(), signature.empty() ? nullptr : signature.data(), cbSig,
                            key.Handle(), nullptr, 0))
    return ReportFailure(args.command, "CPVerifySignature");
  std::printf("signature verified: %s\n", args.Get("sig").c_str());
  return CLI_OK;
}

// Fetches the chosen key of the container, exports its public half as a PUBLICKEYBLOB and has
// PublicKeyBlobToPem turn that into text.
int RunPubKey(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  DWORD dwSpec = 0;
  int status = CLI_OK;
  if (!KeySpec(args, &dwSpec)) return Complain(args.command, "--key is signature or exchange", CLI_USAGE);
  CCliContext context(p);
  if (!OpenContainer(context, args, &status)) return status;
  CCliKey key(p, context.Handle());
  if (!p->CPGetUserKey(context.Handle(), dwSpec, key.Out())) return ReportFailure(args.command, "CPGetUserKey");
  DWORD cbBlob = 0;
  // The export key is 0 because a PUBLICKEYBLOB is not encrypted. As in RunSign, the first call
  // asks for the length and the second fills the buffer.
  if (!p->CPExportKey(context.Handle(), key.Handle(), 0, PUBLICKEYBLOB, 0, nullptr, &cbBlob))
    return ReportFailure(args.command, "CPExportKey");
  CliBytes blob(cbBlob);
  if (!p->CPExportKey(context.Handle(), key.Handle(), 0, PUBLICKEYBLOB, 0, blob.data(), &cbBlob))
    return ReportFailure(args.command, "CPExportKey");
  std::string pem;
  if (!PublicKeyBlobToPem(blob.data(), std::min<DWORD>(cbBlob, static_cast<DWORD>(blob.size())), &pem))
    return Complain(args.command, "the provider's PUBLICKEYBLOB is not a well-formed RSA key", CLI_FAILED);
  // Without --out the PEM text alone goes to standard output, with no status line, so it can be
  // piped into another program.
  if (!args.Has("out")) {
    std::fputs(pem.c_str(), stdout);
    return CLI_OK;
  }
  if ((status = WriteOutputFile(args.command, args.Get("out"), reinterpret_cast<const BYTE*>(pem.data()), pem.size(),
                                false)) != CLI_OK)
    return status;
  std::printf("public key written to %s\n", args.Get("out").c_str());
  return CLI_OK;
}

// Encrypts the data under a new 3DES session key and stores that key, wrapped with the container's
// exchange key, in front of the ciphertext. RunDecrypt needs the matching private exchange key to
// get the session key back.
int RunEncrypt(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  int status = CLI_OK;
  if (!args.Has("in") || !args.Has("out"))
    return Complain(args.command, "--in FILE and --out FILE are needed", CLI_USAGE);
  CliBytes data;
  if ((status = ReadInputFile(args.command, args.Get("in"), kMaxData, &data)) != CLI_OK) return status;
  CCliContext context(p);
  if (!OpenContainer(context, args, &status)) return status;
  CCliKey exchange(p, context.Handle()), session(p, context.Handle());
  if (!p->CPGetUserKey(context.Handle(), AT_KEYEXCHANGE, exchange.Out()))
    return ReportFailure(args.command, "CPGetUserKey(AT_KEYEXCHANGE)");
  // Without CRYPT_EXPORTABLE the provider could refuse the SIMPLEBLOB export below, and the
  // session key would be lost with the handle.
  if (!p->CPGenKey(context.Handle(), CALG_3DES, CRYPT_EXPORTABLE, session.Out()))
    return ReportFailure(args.command, "CPGenKey(CALG_3DES)");
  DWORD cbBlob = 0;
  // Passing the exchange key makes the export come out encrypted under it, so the session key
  // never reaches the file in the clear.
  if (!p->CPExportKey(context.Handle(), session.Handle(), exchange.Handle(), SIMPLEBLOB, 0, nullptr, &cbBlob))
    return ReportFailure(args.command, "CPExportKey(SIMPLEBLOB)");
  CliBytes blob(cbBlob);
  if (!p->CPExportKey(context.Handle(), session.Handle(), exchange.Handle(), SIMPLEBLOB, 0, blob.data(), &cbBlob))
    return ReportFailure(args.command, "CPExportKey(SIMPLEBLOB)");
  blob.resize(std::min<size_t>(cbBlob, blob.size()));
  // The padding adds one block at most.
  CliBytes cipher(data);
  // CPEncrypt works in place and its output is longer than its input. A 3DES block is 8 bytes, so
  // 8 bytes of data become 16, and the 16 spare bytes are enough.
  cipher.resize(data.size() + 16);
  // On entry cbData is the plain length, while the buffer's full size goes in as the last
  // argument; on return it is the ciphertext length. Even kMaxData plus 16 fits a DWORD.
  DWORD cbData = static_cast<DWORD>(data.size());
  if (!p->CPEncrypt(context.Handle(), session.Handle(), 0, TRUE, 0, cipher.data(), &cbData,
                    static_cast<DWORD>(cipher.size())))
    return ReportFailure(args.command, "CPEncrypt");
  cipher.resize(std::min<size_t>(cbData, cipher.size()));
  CliBytes sealed(kSealedTag, kSealedTag + 4);
  const DWORD cb = static_cast<DWORD>(blob.size());
  // The lowest byte goes first: a 268-byte blob (0x10C) is stored as 0C 01 00 00. RunDecrypt reads
  // it back with the same shifts.
  for (int i = 0; i < 4; ++i) sealed.push_back(static_cast<BYTE>(cb >> (8 * i)));
  sealed.insert(sealed.end(), blob.begin(), blob.end());
  sealed.insert(sealed.end(), cipher.begin(), cipher.end());
  if ((status = WriteOutputFile(args.command, args.Get("out"), sealed.data(), sealed.size(), false)) != CLI_OK)
    return status;
  std::printf("encrypted %s into %s (%zu-byte SIMPLEBLOB, %zu bytes of data)\n", args.Get("in").c_str(),
              args.Get("out").c_str(), blob.size(), cipher.size());
  return CLI_OK;
}

// Takes apart what RunEncrypt wrote, checking the layout before the container is opened, then
// unwraps the session key and decrypts in place.
int RunDecrypt(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  int status = CLI_OK;
  if (!args.Has("in") || !args.Has("out"))
    return Complain(args.command, "--in FILE and --out FILE are needed", CLI_USAGE);
  CliBytes sealed;
  if ((status = ReadInputFile(args.command, args.Get("in"), kMaxSealedFile, &sealed)) != CLI_OK) return status;
  DWORD cbBlob = 0;
  // The length is decoded only when all 8 header bytes are there; a shorter file leaves cbBlob at
  // 0 and is refused by the next test.
  if (sealed.size() >= 8)
    for (int i = 0; i < 4; ++i) cbBlob |= static_cast<DWORD>(sealed[4 + i]) << (8 * i);
  // The size test comes first because the later ones rely on it: memcmp needs 4 bytes, and size()
  // - 8 would wrap round for a shorter file. In a 300-byte file with a 268-byte blob, 24 bytes are
  // left as ciphertext. The last test matters because a small blob leaves room under
  // kMaxSealedFile for a ciphertext longer than 0x7FFFFFFF.
  if (sealed.size() < 8 || std::memcmp(sealed.data(), kSealedTag, 4) != 0 || cbBlob > kMaxSimpleBlob ||
      cbBlob > sealed.size() - 8 || sealed.size() - 8 - cbBlob > 0x7FFFFFFFu)
    return Complain(args.command, args.Get("in") + " is not a file that encrypt wrote", CLI_FAILED);
  const CliBytes blob(sealed.begin() + 8, sealed.begin() + 8 + cbBlob);
  CliBytes data(sealed.begin() + 8 + cbBlob, sealed.end());
  CCliContext context(p);
  if (!OpenContainer(context, args, &status)) return status;
  // Both keys are declared after the context, so they are destroyed before it is released.
  CCliKey exchange(p, context.Handle()), session(p, context.Handle());
  if (!p->CPGetUserKey(context.Handle(), AT_KEYEXCHANGE, exchange.Out()))
    return ReportFailure(args.command, "CPGetUserKey(AT_KEYEXCHANGE)");
  // The exchange key unwraps the blob here, so a container with a different exchange pair can't
  // recover the session key.
  if (!p->CPImportKey(context.Handle(), blob.data(), cbBlob, exchange.Handle(), 0, session.Out()))
    return ReportFailure(args.command, "CPImportKey(SIMPLEBLOB)");
  // cbData carries the ciphertext length in and the plain length out; the difference is the
  // padding, which the resize below cuts off.
  DWORD cbData = static_cast<DWORD>(data.size());
  if (!p->CPDecrypt(context.Handle(), session.Handle(), 0, TRUE, 0, data.data(), &cbData))
    return ReportFailure(args.command, "CPDecrypt");
  data.resize(std::min<size_t>(cbData, data.size()));
  // The output is plain text again, so a newly made file is readable by its owner only, unlike the
  // other commands' output.
  if ((status = WriteOutputFile(args.command, args.Get("out"), data.data(), data.size(), true)) != CLI_OK)
    return status;
  std::printf("decrypted %s into %s (%zu bytes)\n", args.Get("in").c_str(), args.Get("out").c_str(), data.size());
  return CLI_OK;
}
