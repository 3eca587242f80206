// The commands that manage tokens, containers and keys, and the table of every command.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CVPlatform/SCard.h"
#include "CVPlatform/WinBase.h"
#include "CliCommand.h"
#include "CliSupport.h"
#include "ErrorText.h"

// Declared ahead because g_cliCommands takes their addresses; their signatures must stay those of
// CLI_COMMAND::pfnRun.
int RunSign(CCspFrontEnd& frontEnd, const CLI_ARGS& args);
int RunVerify(CCspFrontEnd& frontEnd, const CLI_ARGS& args);
int RunPubKey(CCspFrontEnd& frontEnd, const CLI_ARGS& args);
int RunEncrypt(CCspFrontEnd& frontEnd, const CLI_ARGS& args);
int RunDecrypt(CCspFrontEnd& frontEnd, const CLI_ARGS& args);

namespace {

// The readers pcsc-lite offers; false with the service's code when it cannot say.
bool ListReaders(std::vector<std::string>* pReaders, DWORD* pdwErr) {
  CVSCARDCONTEXT hContext = 0;
  *pdwErr = CVSCardEstablishContext(cvscard::SCOPE_SYSTEM, &hContext);
  if (*pdwErr != 0) return false;
  DWORD cch = 0;
  *pdwErr = CVSCardListReadersA(hContext, nullptr, nullptr, &cch);
  // The extra zero byte keeps the buffer non-empty and ends the scan below even when the service
  // reports a length of 0.
  std::vector<char> names(cch + 1, '\0');
  if (*pdwErr == 0 && cch > 0) *pdwErr = CVSCardListReadersA(hContext, nullptr, names.data(), &cch);
  CVSCardReleaseContext(hContext);
  // Having no reader is a valid answer, so it becomes success with an empty list.
  if (*pdwErr == cvscard::E_NO_READERS_AVAILABLE) *pdwErr = 0;
  if (*pdwErr != 0) return false;
  // The names lie one after another, each ended by a null, with an empty name at the end. For "A",
  // null, "B", null, null the index goes 0, 2, 4 and stops there.
  for (size_t i = 0; i < names.size() && names[i];) {
    const std::string name(&names[i]);
    pReaders->push_back(name);
    i += name.size() + 1;
  }
  return true;
}

// The container names of the context's token (PP_ENUMCONTAINERS).
BOOL EnumContainers(ICSPImpl* p, HCRYPTPROV hProv, std::vector<std::string>* pNames) {
  // CRYPT_FIRST starts the enumeration afresh and CRYPT_NEXT continues it, so the provider keeps
  // the position between the calls.
  for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = CRYPT_NEXT) {
    char szName[260] = {0};
    // One byte is held back so that the zero-filled buffer stays terminated. The size is set again
    // on each turn because the call writes the returned length into it.
    DWORD cb = sizeof szName - 1;
    // A failing call is the only way out of the loop. Running out of items counts as success, even
    // with no name found; another error gives false, and the names read so far stay in pNames.
    if (!p->CPGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(szName), &cb, dwFlags))
      return GetLastError() == ERROR_NO_MORE_ITEMS;
    pNames->push_back(szName);
  }
}

// "signature 2048-bit key" style notes on the key pairs a container holds.
std::string KeyNotes(ICSPImpl* p, const std::string& container) {
  // Opens a context of its own, silent so that listing many containers does not raise dialogs. A
  // container that fails to open yields a note in place of its keys, and the listing goes on.
  CCliContext context(p);
  if (!context.Acquire(container, CRYPT_SILENT)) return "(cannot be opened: " + ErrorText(GetLastError()) + ")";
  std::string notes;
  for (DWORD dwSpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    // Declared inside the loop so that each key object is destroyed before the context it belongs
    // to.
    CCliKey key(p, context.Handle());
    // A container may hold one pair, both or neither, so a failure here means only that this pair
    // is left out of the notes.
    if (!p->CPGetUserKey(context.Handle(), dwSpec, key.Out())) continue;
    notes += notes.empty() ? "" : ", ";
    notes += dwSpec == AT_SIGNATURE ? "signature key" : "exchange key";
    // The length is an extra: if the query fails, the key is still named, without its bits. Two
    // pairs read "exchange key (2048 bits), signature key (1024 bits)".
    DWORD dwBits = 0, cb = sizeof dwBits;
    if (p->CPGetKeyParam(context.Handle(), key.Handle(), KP_KEYLEN, reinterpret_cast<BYTE*>(&dwBits), &cb, 0))
      notes += " (" + std::to_string(dwBits) + " bits)";
  }
  return notes.empty() ? "(no key pair)" : notes;
}

// The container option of a command: --container NAME, or its first positional word.
std::string ContainerOf(const CLI_ARGS& args) {
  // The option wins when both forms are given. An empty result means that neither was, which
  // callers must check before they acquire a context.
  if (args.Has("container")) return args.Get("container");
  return args.positional.empty() ? std::string() : args.positional[0];
}

DWORD OpenFlags(const CLI_ARGS& args) { return args.Has("silent") ? CRYPT_SILENT : 0; }

// The containers of the token in a reader: through its default container, or, for the first
// token, through the verification context's list (whose first name opens in that reader). False
// when the provider offers no way to list them; *pdwErr then holds the reason.
bool ContainersInReader(ICSPImpl* p, const std::string& reader, const std::vector<std::string>& firstToken,
                        std::vector<std::string>* pNames, DWORD* pdwErr) {
  CCliContext context(p);
  // A name of the form \\.\READER asks for that reader's default container, and the context it
  // opens can enumerate all containers of the token.
  if (context.Acquire("\\\\.\\" + reader, CRYPT_SILENT)) {
    if (EnumContainers(p, context.Handle(), pNames)) return true;
    *pdwErr = GetLastError();
    // Once the default container has opened, a failed enumeration is final and the second way is
    // not tried.
    return false;
  }
  *pdwErr = GetLastError();
  // The second way opens the first token's first container by name in this reader; success is
  // taken to mean that the first token is here. On failure *pdwErr still holds the error of the
  // default container attempt, which RunList uses to tell a missing token from one it cannot list.
  if (firstToken.empty() || !context.Acquire("\\\\.\\" + reader + "\\" + firstToken[0], CRYPT_SILENT)) return false;
  *pNames = firstToken;
  return true;
}

// Works in two passes: it first gathers a result for each reader, then prints them. The printing
// has to wait because the place of the first token may be known only after all readers have been
// tried.
int RunList(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  std::vector<std::string> readers;
  DWORD dwErr = 0;
  if (!ListReaders(&readers, &dwErr)) return Complain(args.command, "the readers: " + ErrorText(dwErr), CLI_FAILED);
  if (!args.positional.empty()) {
    const std::string wanted = args.positional[0];
    // The name must match a reader's full name exactly. The list is then cut down to that one
    // reader, so the loops below need no special case.
    if (std::find(readers.begin(), readers.end(), wanted) == readers.end())
      return Complain(args.command, "pcsc-lite offers no reader \"" + wanted + "\"", CLI_FAILED);
    readers.assign(1, wanted);
  }
  // The first token's containers, which a verification context lists.
  std::vector<std::string> firstToken;
  // Kept apart from the list itself, because a token without containers is present yet leaves
  // firstToken empty.
  bool bAnyToken = false;
  {
    // The inner block ends this context before the readers are tried one by one.
    CCliContext context(p);
    if (context.Acquire("", CRYPT_VERIFYCONTEXT)) bAnyToken = EnumContainers(p, context.Handle(), &firstToken);
  }
  struct READER_LIST {
    bool bListed = false;
    DWORD dwErr = 0;
    std::vector<std::string> names;
  };
  // Entry i belongs to readers[i] in both passes.
  std::vector<READER_LIST> lists(readers.size());
  size_t unlisted = 0, lastUnlisted = 0;
  bool bFirstFound = false;
  for (size_t i = 0; i < readers.size(); ++i) {
    READER_LIST& l = lists[i];
    l.bListed = ContainersInReader(p, readers[i], firstToken, &l.names, &l.dwErr);
    // The first token is recognised by its whole list of names. An empty list proves nothing,
    // since any empty token would match it.
    bFirstFound |= l.bListed && !firstToken.empty() && l.names == firstToken;
    // NTE_NO_MEMORY is taken to mean a reader without a token, so such readers do not count.
    // lastUnlisted is meaningful only when unlisted is not 0.
    if (!l.bListed && l.dwErr != NTE_NO_MEMORY) ++unlisted, lastUnlisted = i;
  }
  // The one token left unlisted is the first token when no other reader showed its list (an empty
  // list has no name to find it by).
  if (bAnyToken && !bFirstFound && unlisted == 1 && args.positional.empty()) {
    // Example: reader A lists one container, reader B fails with another error, and the first
    // token's list is empty. B is then the only place left for the first token and is printed as
    // "(no container)". With a READER argument the other readers were not tried, so this
    // conclusion is not drawn.
    lists[lastUnlisted].bListed = true;
    lists[lastUnlisted].names = firstToken;
  }
  if (readers.empty()) std::printf("No reader is offered by pcsc-lite.\n");
  for (size_t i = 0; i < readers.size(); ++i) {
    const READER_LIST& l = lists[i];
    std::printf("%s\n", readers[i].c_str());
    // The stored error picks the wording: NTE_NO_MEMORY prints as no token, anything else as a
    // token whose containers could not be listed.
    if (!l.bListed) {
      if (l.dwErr == NTE_NO_MEMORY)
        std::printf("  (no token)\n");
      else
        std::printf(
            "  (containers not listed: the provider lists those of the first token and of a token\n"
            "   with a default container; %s)\n",
            ErrorText(l.dwErr).c_str());
      continue;
    }
    if (l.names.empty()) std::printf("  (no container)\n");
    // KeyNotes gets the name with its reader in front, so that a container of the same name on
    // another token is not opened instead.
    for (const std::string& name : l.names)
      std::printf("  %-32s %s\n", name.c_str(), KeyNotes(p, "\\\\.\\" + readers[i] + "\\" + name).c_str());
  }
  return CLI_OK;
}

// Creating and deleting differ only in the flag given to CPAcquireContext, and that call does the
// whole work.
int RunCreateOrDelete(CCspFrontEnd& frontEnd, const CLI_ARGS& args, bool bCreate) {
  const std::string container = ContainerOf(args);
  if (container.empty()) return Complain(args.command, "a container name is needed", CLI_USAGE);
  CCliContext context(frontEnd.Provider());
  if (!context.Acquire(container, (bCreate ? CRYPT_NEWKEYSET : CRYPT_DELETEKEYSET) | OpenFlags(args)))
    return ReportFailure(args.command, "CPAcquireContext");
  // Released explicitly so that a failure is reported; the success line is printed only after it.
  if (!context.Release()) return ReportFailure(args.command, "CPReleaseContext");
  std::printf("%s container %s\n", bCreate ? "created" : "deleted", container.c_str());
  return CLI_OK;
}

int RunCreate(CCspFrontEnd& frontEnd, const CLI_ARGS& args) { return RunCreateOrDelete(frontEnd, args, true); }
int RunDelete(CCspFrontEnd& frontEnd, const CLI_ARGS& args) { return RunCreateOrDelete(frontEnd, args, false); }

int RunGenKey(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  const std::string container = ContainerOf(args);
  const std::string type = args.Get("type", "signature");
  const std::string bits = args.Get("bits", "2048");
  // The arguments are all checked before a context is opened, so a usage error does not touch the
  // token.
  if (container.empty()) return Complain(args.command, "a container name is needed", CLI_USAGE);
  if (type != "signature" && type != "exchange")
    return Complain(args.command, "--type is signature or exchange", CLI_USAGE);
  if (bits != "1024" && bits != "2048") return Complain(args.command, "--bits is 1024 or 2048", CLI_USAGE);
  CCliContext context(p);
  if (!context.Acquire(container, OpenFlags(args))) return ReportFailure(args.command, "CPAcquireContext");
  // CPGenKey accepts the key specs AT_SIGNATURE and AT_KEYEXCHANGE in place of an algorithm id.
  const ALG_ID alg = type == "signature" ? AT_SIGNATURE : AT_KEYEXCHANGE;
  // The upper 16 bits of the flags carry the key length: 2048 becomes 0x08000000 and 1024 becomes
  // 0x04000000. The lower half stays 0, so the key is not asked to be exportable. std::stoul
  // cannot throw here, as bits is one of two checked strings.
  const DWORD dwFlags = static_cast<DWORD>(std::stoul(bits)) << 16;
  CCliKey key(p, context.Handle());
  if (!p->CPGenKey(context.Handle(), alg, dwFlags, key.Out())) return ReportFailure(args.command, "CPGenKey");
  std::printf("generated a %s-bit %s key pair in container %s\n", bits.c_str(), type.c_str(), container.c_str());
  return CLI_OK;
}

int RunRandom(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  DWORD dwLen = 0;
  // The count is tested first, so positional[0] is read only when it exists.
  if (args.positional.size() != 1 || !ParseDecimal(args.positional[0], 65536, &dwLen))
    return Complain(args.command, "usage: cspcli random N (N from 0 to 65536)", CLI_USAGE);
  CCliContext context(p);
  const std::string container = args.Get("container");
  // Without a container a verification context is enough, and --silent has no effect; with one,
  // the numbers come from that container's token.
  if (!context.Acquire(container, container.empty() ? CRYPT_VERIFYCONTEXT : OpenFlags(args)))
    return ReportFailure(args.command, "CPAcquireContext");
  CliBytes buffer(dwLen);
  if (!p->CPGenRandom(context.Handle(), dwLen, buffer.data())) {
    // A context without a container has no token behind it when none is present: the card makes
    // the numbers, so say so rather than leave the bare "key does not exist".
    const bool bNoToken = container.empty() && GetLastError() == static_cast<DWORD>(NTE_NO_KEY);
    // bNoToken is worked out before this call because printing the report may change the last
    // error.
    ReportFailure(args.command, "CPGenRandom");
    if (bNoToken) std::fprintf(stderr, "cspcli random: no token is present; the numbers come from the card\n");
    return CLI_FAILED;
  }
  std::printf("%s\n", HexText(buffer.data(), buffer.size()).c_str());
  return CLI_OK;
}

int RunAlgs(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  ICSPImpl* p = frontEnd.Provider();
  CCliContext context(p);
  if (!context.Acquire("", CRYPT_VERIFYCONTEXT)) return ReportFailure(args.command, "CPAcquireContext");
  std::printf("%-8s %-8s %-6s %-6s %-13s %s\n", "ALG_ID", "default", "min", "max", "name", "long name");
  for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = CRYPT_NEXT) {
    PROV_ENUMALGS_EX alg;
    // Set again for each algorithm, since the provider overwrites it with the size it returned.
    DWORD cb = sizeof alg;
    if (!p->CPGetProvParam(context.Handle(), PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&alg), &cb, dwFlags)) {
      // The normal end of the enumeration; any other error ends the command as failed, after the
      // rows already printed.
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      return ReportFailure(args.command, "CPGetProvParam(PP_ENUMALGS_EX)");
    }
    // Both names are fixed arrays printed with %s, so a terminator is forced into the last byte of
    // each. A name that fills its array loses its last character.
    alg.szName[sizeof alg.szName - 1] = 0;
    alg.szLongName[sizeof alg.szLongName - 1] = 0;
    std::printf("0x%04X   %-8u %-6u %-6u %-13s %s\n", alg.aiAlgid, alg.dwDefaultLen, alg.dwMinLen, alg.dwMaxLen,
                alg.szName, alg.szLongName);
  }
  return CLI_OK;
}

int RunRegister(CCspFrontEnd& frontEnd, const CLI_ARGS& args) {
  // One function serves both table entries and tells them apart by the command word, so renaming
  // "register" in the table means changing this comparison too.
  const bool bRegister = args.command == "register";
  ICSPImpl* p = frontEnd.Provider();
  // These calls return their error code directly, so GetLastError is not consulted.
  const DWORD dwErr = bRegister ? p->RegisterProvider() : p->UnregisterProvider();
  std::printf("%s: %s\n", bRegister ? "RegisterProvider" : "UnregisterProvider", ErrorText(dwErr).c_str());
  return dwErr == 0 ? CLI_OK : CLI_FAILED;
}

// Printed by PrintCommandHelp below the help of commands whose synopsis contains the word
// CONTAINER.
const char kContainerHelp[] =
    "CONTAINER is a container name on a token chosen among the present ones (a dialog asks when\n"
    "  several could hold it), \\\\.\\READER\\NAME for the token in that reader, \\\\.\\READER for its\n"
    "  default container, or \\\\@SLOT\\NAME for the token in that slot.\n"
    "  --silent        no token-choice dialog: the first token that holds the container\n";

}  // namespace

// The order here is the order in PrintOverview. FindCommand and PrintOverview stop at the null
// name, so new commands go before it. A new option that takes a value must also be added to
// kValueOptions in ParseCommandWords.
const CLI_COMMAND g_cliCommands[] = {
    {"list", "[READER]",
     "Lists the readers pcsc-lite offers (or READER alone) and under each the containers of its token\n"
     "with the key pairs they hold. The provider lists the containers of the first token and of a\n"
     "token that has a default container (a key pair with a certificate); other tokens are marked.\n",
     RunList},
    {"create", "CONTAINER [--silent]", "Creates an empty container on a token.\n", RunCreate},
    {"delete", "CONTAINER [--silent]", "Deletes a container and its keys from its token.\n", RunDelete},
    {"genkey", "CONTAINER [--type signature|exchange] [--bits 1024|2048] [--silent]",
     "Generates a key pair on the token in the container (default: a 2048-bit signature pair).\n"
     "The PIN is asked for when it is not verified yet, and a progress line runs while the card works.\n",
     RunGenKey},
    {"sign", "CONTAINER --in FILE --out SIG [--hash md5|sha1|sha256] [--key signature|exchange] [--silent]",
     "Signs FILE with the container's key (PKCS#1 v1.5, default SHA-256 and the signature key) and\n"
     "writes the signature big-endian, as `openssl dgst -verify` reads it.\n",
     RunSign},
    {"verify", "CONTAINER --in FILE --sig SIG [--hash md5|sha1|sha256] [--key signature|exchange] [--silent]",
     "Verifies a big-endian signature of FILE with the container's public key.\n", RunVerify},
    {"pubkey", "CONTAINER [--key signature|exchange] [--out FILE] [--silent]",
     "Writes the public key of the container's key pair as PEM (to standard output without --out).\n", RunPubKey},
    {"encrypt", "CONTAINER --in FILE --out FILE [--silent]",
     "Encrypts FILE with a fresh triple-DES session key, which is written before the data in a\n"
     "SIMPLEBLOB wrapped under the container's exchange key.\n",
     RunEncrypt},
    {"decrypt", "CONTAINER --in FILE --out FILE [--silent]",
     "Decrypts a file that encrypt wrote: the token unwraps the session key with the exchange key.\n", RunDecrypt},
    {"random", "N [--container CONTAINER]",
     "Prints N random bytes from the card in hex (the first token, or the container's token).\n", RunRandom},
    {"algs", "", "Prints the provider's algorithms (PP_ENUMALGS_EX) as a table.\n", RunAlgs},
    {"register", "", "Registers the provider with this program as its front end.\n", RunRegister},
    {"unregister", "", "Removes the provider's registration.\n", RunRegister},
    {nullptr, nullptr, nullptr, nullptr},
};

// Matches the whole name, case included, and returns a pointer into the static table, or null for
// an unknown name.
const CLI_COMMAND* FindCommand(const std::string& name) {
  for (const CLI_COMMAND* c = g_cliCommands; c->szName; ++c)
    if (name == c->szName) return c;
  return nullptr;
}

bool ParseCommandWords(const std::vector<std::string>& words, CLI_ARGS* pArgs) {
  static const char* const kValueOptions[] = {"container", "in", "out", "sig", "hash", "key", "type", "bits"};
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h" || w == "--silent") {
      // Switches are stored with an empty value, so they have to be tested with Has and not by
      // what Get returns.
      pArgs->options[w == "--silent" ? "silent" : "help"] = "";
      continue;
    }
    // Anything that is not "--" plus at least one character is positional, including "-", "--" and
    // "-x".
    if (w.size() < 3 || w.compare(0, 2, "--") != 0) {
      pArgs->positional.push_back(w);
      continue;
    }
    const std::string name = w.substr(2);
    bool bKnown = false;
    // The list is shared by all commands, so an option that the chosen command does not use is
    // still accepted here.
    for (const char* szOption : kValueOptions) bKnown |= name == szOption;
    // The comma drops the exit status that Complain returns and makes the result false; the caller
    // has to supply the status.
    if (!bKnown) return Complain(pArgs->command, "unknown option " + w, CLI_USAGE), false;
    if (i + 1 >= words.size()) return Complain(pArgs->command, w + " needs a value", CLI_USAGE), false;
    // The next word is taken as it stands, even if it begins with "--", and the index moves past
    // it. A repeated option keeps its last value.
    pArgs->options[name] = words[++i];
  }
  return true;
}

// The search for CONTAINER also matches "[--container CONTAINER]", so the help of random gets the
// container notes as well.
void PrintCommandHelp(const CLI_COMMAND& command) {
  std::printf("usage: cspcli [--module PATH] %s %s\n\n%s", command.szName, command.szSynopsis, command.szHelp);
  if (std::strstr(command.szSynopsis, "CONTAINER")) std::printf("\n%s", kContainerHelp);
  std::printf(
      "\nExit status: 0 done, 1 the provider refused (the message names the Windows code and its\n"
      "meaning) or an input is not what the command reads, 2 a usage error, 3 a file that cannot be\n"
      "read or written (or is larger than the command takes).\n");
}

// The command lines come from the table, but the low-level steps are fixed text that must be kept
// up to date by hand.
void PrintOverview() {
  std::printf("usage: cspcli [--module PATH] COMMAND [ARGS] (cspcli COMMAND --help for each)\n\ncommands:\n");
  for (const CLI_COMMAND* c = g_cliCommands; c->szName; ++c) std::printf("  %-10s %s\n", c->szName, c->szSynopsis);
  std::printf(
      "\nlow-level steps, run in order on one context:\n"
      "  cspcli acquire [CONTAINER|-] [FLAGS] | release | random N | provparam PARAM | register | unregister\n");
}
