// Key derivation in a session: the master secret and the key block of SSL 3.0 (RFC 6101, 6.1 and
// 6.2.2), computed with the token's hash objects. Every parameter and size from the caller is
// bounded before it is used.
#include <cstring>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVCrypto/IHash.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Session/CSession.h"
#include "ZUZudaRudiri/Session/SessionKeyValue.h"
#include "ZUZudaRudiri/Session/SessionTemplate.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

constexpr CK_MECHANISM_TYPE CKM_SSL3_MASTER_KEY_DERIVE = 0x371;
constexpr CK_MECHANISM_TYPE CKM_SSL3_KEY_AND_MAC_DERIVE = 0x372;
// Three rounds of one 16-byte MD5 digest give the 48 bytes; the same length is required of the
// base key in both derivations.
constexpr CK_ULONG kMasterLen = 48;
constexpr CK_ULONG kMd5Len = 16;
constexpr CK_ULONG kSha1Len = 20;
// The salts run from 'A' to 'Z': 26 rounds of 16 bytes at most.
constexpr CK_ULONG kMaxRounds = 26;
// 26 * 16 = 416 bytes. The largest sizes accepted below need 2 * 64 + 2 * 64 + 2 * 32 = 320, which
// is 20 rounds.
constexpr CK_ULONG kMaxKeyBlock = kMaxRounds * kMd5Len;
// Randoms of the handshake are 32 bytes; longer ones are refused.
constexpr CK_ULONG kMaxRandom = 256;
// The sizes of the derived secrets: 2m + 2k + 2v stays within the key block.
constexpr CK_ULONG kMaxMacBits = 512, kMaxKeyBits = 512, kMaxIvBits = 256;

// The algorithm is chosen afresh at each init, which lets one hash object alternate between SHA-1
// and MD5.
CK_RV HashInit(IHash* pHash, stdAlgID alg) { return pHash->Init(&alg); }
// An empty piece is skipped and counts as success, so Md5Of can be given a NULL part of length 0.
CK_RV HashFeed(IHash* pHash, const CK_BYTE* pb, CK_ULONG ul) { return ul ? pHash->HashData(pb, &ul) : CVR_OK; }

// Both randoms must be present and 1 to 256 bytes long. This checks the pointers and lengths only;
// the bytes stay in the caller's memory.
bool RandomOk(const CK_SSL3_RANDOM_DATA& r) {
  return r.pClientRandom != nullptr && r.pServerRandom != nullptr && r.ulClientRandomLen != 0 &&
         r.ulServerRandomLen != 0 && r.ulClientRandomLen <= kMaxRandom && r.ulServerRandomLen <= kMaxRandom;
}

// One round of the SSL 3.0 derivation: MD5(secret, SHA-1(salt, secret, first, second)).
CK_RV Round(IHash* pHash, CK_ULONG ulRound, const CK_BYTE* pbSecret, CK_ULONG ulSecret, const CK_BYTE* pbFirst,
            CK_ULONG ulFirst, const CK_BYTE* pbSecond, CK_ULONG ulSecond, CK_BYTE* pbOut) {
  CK_BYTE salt[kMaxRounds];
  // Round 0 salts with "A", round 1 with "BB", round 2 with "CCC". ulRound must be at most 25:
  // that round writes 26 bytes and fills the buffer exactly.
  std::memset(salt, 'A' + static_cast<int>(ulRound), ulRound + 1);
  CWipedBytes<kSha1Len> inner;
  CK_ULONG ulInner = kSha1Len, ulOut = kMd5Len;
  CK_RV rv = HashInit(pHash, CV_ALGID_SHA1);
  if (rv == CVR_OK) rv = HashFeed(pHash, salt, ulRound + 1);
  if (rv == CVR_OK) rv = HashFeed(pHash, pbSecret, ulSecret);
  if (rv == CVR_OK) rv = HashFeed(pHash, pbFirst, ulFirst);
  if (rv == CVR_OK) rv = HashFeed(pHash, pbSecond, ulSecond);
  if (rv == CVR_OK) rv = pHash->Final(inner.get(), &ulInner);
  // The inner SHA-1 has been finished by now, so the same object can be started again for the
  // outer MD5.
  if (rv == CVR_OK) rv = HashInit(pHash, CV_ALGID_MD5);
  if (rv == CVR_OK) rv = HashFeed(pHash, pbSecret, ulSecret);
  if (rv == CVR_OK) rv = HashFeed(pHash, inner.get(), ulInner);
  if (rv == CVR_OK) rv = pHash->Final(pbOut, &ulOut);
  return rv;
}

// Hashes up to three pieces as if joined, in the order given, and writes 16 bytes to pbOut. The
// export branch uses it for its final keys and its IVs.
CK_RV Md5Of(IHash* pHash, const CK_BYTE* pb1, CK_ULONG ul1, const CK_BYTE* pb2, CK_ULONG ul2, const CK_BYTE* pb3,
            CK_ULONG ul3, CK_BYTE* pbOut) {
  CK_ULONG ulOut = kMd5Len;
  CK_RV rv = HashInit(pHash, CV_ALGID_MD5);
  if (rv == CVR_OK) rv = HashFeed(pHash, pb1, ul1);
  if (rv == CVR_OK) rv = HashFeed(pHash, pb2, ul2);
  if (rv == CVR_OK) rv = HashFeed(pHash, pb3, ul3);
  if (rv == CVR_OK) rv = pHash->Final(pbOut, &ulOut);
  return rv;
}

// Releases the hash object on any return path. It must not be copied, because both copies would
// release the same reference.
struct HashHolder {
  IHash* p = nullptr;
  ~HashHolder() {
    if (p) p->Release();
  }
};

// The object comes from the token's device, so a missing token or device is refused. SHA-1 is just
// the starting algorithm; Round and Md5Of select their own.
CK_RV MakeSha1Hash(IToken* pToken, HashHolder* pHolder) {
  IDevice* pDevice = pToken ? pToken->GetDevice() : nullptr;
  if (pDevice == nullptr) return CVR_INVALID_PARAMETER;
  const stdAlgID alg = CV_ALGID_SHA1;
  const CVRV rv = IHash::CreateIHash(pDevice, &alg, &pHolder->p);
  return rv == CVR_OK ? CKR_OK : (rv == CVR_NO_MEMORY ? CVR_NO_MEMORY : rv);
}

}  // namespace

CK_RV CSession::Ssl3MasterSecret(IHash* pHash, const CK_BYTE* pbPreMaster, const CK_SSL3_RANDOM_DATA* pRandom,
                                 CK_BYTE* pbMaster) {
  if (pHash == nullptr || pbPreMaster == nullptr || pRandom == nullptr || pbMaster == nullptr || !RandomOk(*pRandom))
    return CKR_ARGUMENTS_BAD;
  // The rounds write at offsets 0, 16 and 32, with the client's random first. pbPreMaster must
  // hold 48 bytes and pbMaster must have room for 48, as neither length is passed in. A failing
  // round leaves the earlier ones in pbMaster.
  for (CK_ULONG i = 0; i < 3; ++i) {
    const CK_RV rv = Round(pHash, i, pbPreMaster, kMasterLen, pRandom->pClientRandom, pRandom->ulClientRandomLen,
                           pRandom->pServerRandom, pRandom->ulServerRandomLen, pbMaster + i * kMd5Len);
    if (rv != CVR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CSession::Ssl3KeyBlock(IHash* pHash, const CK_BYTE* pbMaster, const CK_SSL3_RANDOM_DATA* pRandom,
                             CK_BYTE* pbBlock, CK_ULONG ulBlockLen) {
  if (pHash == nullptr || pbMaster == nullptr || pRandom == nullptr || pbBlock == nullptr || !RandomOk(*pRandom) ||
      ulBlockLen % kMd5Len != 0 || ulBlockLen > kMaxKeyBlock)
    return CKR_ARGUMENTS_BAD;
  // The key block puts the server's random first.
  for (CK_ULONG i = 0; i < ulBlockLen / kMd5Len; ++i) {
    // For 112 bytes this runs 7 rounds, salted "A" to "GGGGGGG"; a length of 0 runs none and
    // succeeds.
    const CK_RV rv = Round(pHash, i, pbMaster, kMasterLen, pRandom->pServerRandom, pRandom->ulServerRandomLen,
                           pRandom->pClientRandom, pRandom->ulClientRandomLen, pbBlock + i * kMd5Len);
    if (rv != CVR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CSession::DeriveKey(CK_MECHANISM* pMechanism, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount,
                          CK_OBJECT_HANDLE* phKey) {
  if (pMechanism == nullptr || pBaseKey == nullptr || pTemplate == nullptr || phKey == nullptr || pulCount == nullptr ||
      *pulCount == 0)
    return CKR_ARGUMENTS_BAD;
  if (m_sessionInfo.ulDeviceError != 0) return CKR_DEVICE_REMOVED;
  CK_RV rv = CheckObjectAccess(pBaseKey);
  if (rv != CKR_OK) return rv;
  IKey* pIKey = nullptr;
  // This key is taken just to read out the base secret; the derivations work on the exported
  // bytes.
  rv = __TakeOperationKey(pBaseKey, &pIKey);
  if (rv != CKR_OK) return rv;
  CSessionKeyValue base;
  CK_ULONG ulBaseLen = 0;
  rv = ExportKeyValue(pIKey, &base, &ulBaseLen);
  // Released before rv is looked at, so a failed export does not leak the key.
  pIKey->Release();
  if (rv != CKR_OK) return rv;
  switch (pMechanism->mechanism) {
    case CKM_SSL3_MASTER_KEY_DERIVE:
      return Ssl3MasterKeyDerive(pMechanism, pBaseKey, base.get(), ulBaseLen, pTemplate, *pulCount, phKey);
    case CKM_SSL3_KEY_AND_MAC_DERIVE:
      // phKey is not written for this mechanism: the four handles go back through the structure
      // that the mechanism parameter points to.
      return Ssl3KeyAndMacDerive(pMechanism, pBaseKey, base.get(), ulBaseLen, pTemplate, *pulCount);
    default:
      return CKR_MECHANISM_INVALID;
  }
}

CK_RV CSession::Ssl3MasterKeyDerive(CK_MECHANISM* pMechanism, IObject* pBaseKey, const CK_BYTE* pbBase,
                                    CK_ULONG ulBaseLen, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                    CK_OBJECT_HANDLE* phKey) {
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS))
    return CKR_MECHANISM_PARAM_INVALID;
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS params;
  // Working on a copy means the lengths that were checked are the lengths used later, and the
  // caller's pointer need not be aligned for the structure. The randoms themselves are still read
  // through the caller's pointers.
  std::memcpy(&params, pMechanism->pParameter, sizeof(params));
  if (!RandomOk(params.RandomInfo)) return CKR_MECHANISM_PARAM_INVALID;
  CK_BBOOL bDerive = 0;
  CK_RV rv = ReadKeyAttr(pBaseKey, CKA_DERIVE, &bDerive, sizeof(bDerive));
  if (rv != CKR_OK) return rv;
  // A base key that may not derive and one that is not 48 bytes long get the same answer.
  if (!bDerive || ulBaseLen != kMasterLen) return CKR_FUNCTION_FAILED;
  CAttributeMap map;
  rv = map.Insert(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  // The three attributes have no defaults here: a missing one is CKR_ATTRIBUTE_TYPE_INVALID, while
  // a present one with another value than a 48-byte generic secret needs is
  // CKR_TEMPLATE_INCONSISTENT below.
  if (!MapHas(map, CKA_CLASS) || !MapHas(map, CKA_KEY_TYPE) || !MapHas(map, CKA_VALUE_LEN))
    return CKR_ATTRIBUTE_TYPE_INVALID;
  CK_ULONG ulClass = 0, ulType = 0, ulLen = 0;
  rv = MapU32(map, CKA_CLASS, &ulClass);
  if (rv == CKR_OK) rv = MapU32(map, CKA_KEY_TYPE, &ulType);
  if (rv == CKR_OK) rv = MapU32(map, CKA_VALUE_LEN, &ulLen);
  if (rv != CKR_OK) return rv;
  if (ulClass != CKO_SECRET_KEY || ulType != CKK_GENERIC_SECRET || ulLen != kMasterLen)
    return CKR_TEMPLATE_INCONSISTENT;
  HashHolder hash;
  rv = MakeSha1Hash(m_pIToken, &hash);
  if (rv != CKR_OK) return rv;
  CWipedBytes<kMasterLen> master;
  rv = Ssl3MasterSecret(hash.p, pbBase, &params.RandomInfo, master.get());
  // The computed secret joins the template's attributes, so the factory builds the object from one
  // complete map.
  if (rv == CKR_OK) rv = MapSet(&map, CKA_VALUE, master.get(), kMasterLen);
  IObject* pObject = nullptr;
  if (rv == CKR_OK) rv = __MakeFromMap(map, &pObject);
  if (rv != CKR_OK) {
    CVLOG_ERR("Ssl3MasterKeyDerive failed. rv = 0x%08x", rv);
    return rv;
  }
  // From here the session's list owns the object; before this point no handle has been given out.
  m_lstSessionObject.push_back(pObject);
  *phKey = pObject->GetHandle();
  return CKR_OK;
}

CK_RV CSession::Ssl3KeyAndMacDerive(CK_MECHANISM* pMechanism, IObject* pBaseKey, const CK_BYTE* pbBase,
                                    CK_ULONG ulBaseLen, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != sizeof(CK_SSL3_KEY_MAT_PARAMS))
    return CKR_MECHANISM_PARAM_INVALID;
  CK_SSL3_KEY_MAT_PARAMS params;
  std::memcpy(&params, pMechanism->pParameter, sizeof(params));
  const bool bExport = params.bIsExport != 0;
  // An export IV is taken from a single MD5 digest, so it cannot be longer than 16 bytes, or 128
  // bits.
  if (bExport && params.ulIVSizeInBits > 128) return CKR_MECHANISM_PARAM_INVALID;
  // An export key is also read from one 16-byte digest, hence its tighter limit of 128 bits
  // against 512 otherwise. These bounds keep the copies and pointer steps below inside their
  // buffers.
  if (!RandomOk(params.RandomInfo) || params.pReturnedKeyMaterial == nullptr || params.ulMacSizeInBits > kMaxMacBits ||
      params.ulKeySizeInBits > kMaxKeyBits || params.ulIVSizeInBits > kMaxIvBits ||
      (bExport && params.ulKeySizeInBits > 8 * kMd5Len))
    return CKR_MECHANISM_PARAM_INVALID;
  if (ulBaseLen != kMasterLen) return CKR_FUNCTION_FAILED;

  // The template's class, type, value and length, each at most once, must fit the base key.
  std::vector<CK_ATTRIBUTE> identity;
  // Other attribute types are passed over in this check but still reach the new objects, since the
  // whole template is inserted for each of them below.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    if (a.type != CKA_CLASS && a.type != CKA_KEY_TYPE && a.type != CKA_VALUE && a.type != CKA_VALUE_LEN) continue;
    if (!IsValidAttributeType(&a)) return CKR_ATTRIBUTE_TYPE_INVALID;
    for (const CK_ATTRIBUTE& b : identity)
      if (b.type == a.type) return CKR_TEMPLATE_INCONSISTENT;
    identity.push_back(a);
  }
  // A template naming none of the four types has nothing to compare and is accepted.
  if (!identity.empty()) {
    const CK_ULONG ulIdentity = static_cast<CK_ULONG>(identity.size());
    if (!pBaseKey->Match(identity.data(), &ulIdentity)) return CKR_TEMPLATE_INCONSISTENT;
  }

  // Bits are rounded up to whole bytes: 40 bits give 5 bytes and 1 bit gives 1.
  const CK_ULONG m = (params.ulMacSizeInBits + 7) / 8, k = (params.ulKeySizeInBits + 7) / 8,
                 v = (params.ulIVSizeInBits + 7) / 8;
  // Export IVs are hashed from the randoms, so they take no room in the block. With m = 20, k = 24
  // and v = 8 the sum is 104, rounded up to 112 because the block is made in rounds of 16 bytes.
  CK_ULONG ulBlock = 2 * m + 2 * k + (bExport ? 0 : 2 * v);
  ulBlock = (ulBlock + kMd5Len - 1) / kMd5Len * kMd5Len;
  HashHolder hash;
  CK_RV rv = MakeSha1Hash(m_pIToken, &hash);
  if (rv != CKR_OK) return rv;
  CWipedBytes<kMaxKeyBlock> block;
  // With all sizes 0 there is nothing to derive, and the four objects are made with empty values.
  if (ulBlock != 0) rv = Ssl3KeyBlock(hash.p, pbBase, &params.RandomInfo, block.get(), ulBlock);
  if (rv != CKR_OK) return rv;

  // The block is cut in a fixed order: client MAC, server MAC, client key, server key, client IV,
  // server IV. With m = 20, k = 24 and v = 8 they start at 0, 20, 40, 64, 88 and 96. These
  // pointers lead into block, which must outlive them.
  const CK_BYTE* pbClientMac = block.get();
  const CK_BYTE* pbServerMac = pbClientMac + m;
  const CK_BYTE* pbClientKey = pbServerMac + m;
  const CK_BYTE* pbServerKey = pbClientKey + k;
  CWipedBytes<kMd5Len> clientKey, serverKey;
  CWipedBytes<kMaxIvBits / 8> clientIv, serverIv;
  const CK_SSL3_RANDOM_DATA& r = params.RandomInfo;
  if (bExport) {
    // The final export key is the MD5 of the block's key piece and both randoms, the side's own
    // random first. Swapping the order would exchange nothing visible but give keys the peer does
    // not have.
    rv = Md5Of(hash.p, pbClientKey, k, r.pClientRandom, r.ulClientRandomLen, r.pServerRandom, r.ulServerRandomLen,
               clientKey.get());
    if (rv == CVR_OK)
      rv = Md5Of(hash.p, pbServerKey, k, r.pServerRandom, r.ulServerRandomLen, r.pClientRandom, r.ulClientRandomLen,
                 serverKey.get());
    // No secret goes into an export IV, only the two randoms, again with the side's own first. The
    // digest writes 16 bytes, of which v are handed out.
    if (rv == CVR_OK && v != 0)
      rv = Md5Of(hash.p, r.pClientRandom, r.ulClientRandomLen, r.pServerRandom, r.ulServerRandomLen, nullptr, 0,
                 clientIv.get());
    if (rv == CVR_OK && v != 0)
      rv = Md5Of(hash.p, r.pServerRandom, r.ulServerRandomLen, r.pClientRandom, r.ulClientRandomLen, nullptr, 0,
                 serverIv.get());
    if (rv != CVR_OK) return rv;
    // The block's pieces were just input for the hash; from here both pointers lead to the
    // digests, so the object loop needs no export case.
    pbClientKey = clientKey.get();
    pbServerKey = serverKey.get();
  } else if (v != 0) {
    std::memcpy(clientIv.get(), pbServerKey + k, v);
    std::memcpy(serverIv.get(), pbServerKey + k + v, v);
  }

  // The four objects: the MAC secrets sign and verify, the keys encrypt and decrypt.
  const CK_BBOOL bTrue = 1, bFalse = 0;
  // The order of the four entries fixes the meaning of made[0] to made[3] when the handles are
  // handed out below; change both together.
  struct Part {
    const CK_BYTE* pbValue;
    CK_ULONG ulLen;
    bool bMac;
  } parts[4] = {{pbServerMac, m, true}, {pbClientMac, m, true}, {pbServerKey, k, false}, {pbClientKey, k, false}};
  std::vector<IObject*> made;
  for (const Part& part : parts) {
    // A fresh map for each object keeps one part's usage flags and value out of the next.
    CAttributeMap map;
    rv = map.Insert(pTemplate, ulCount);
    const CK_ATTRIBUTE_TYPE on[] = {part.bMac ? CKA_SIGN : CKA_ENCRYPT, part.bMac ? CKA_VERIFY : CKA_DECRYPT,
                                    CKA_DERIVE};
    const CK_ATTRIBUTE_TYPE off[] = {part.bMac ? CKA_ENCRYPT : CKA_SIGN, part.bMac ? CKA_DECRYPT : CKA_VERIFY, CKA_WRAP,
                                     CKA_UNWRAP};
    // These are defaults for attributes the template leaves out; CKA_DERIVE is switched on for all
    // four objects, wrapping and unwrapping off.
    for (CK_ATTRIBUTE_TYPE t : on)
      if (rv == CKR_OK) rv = MapSetIfAbsent(&map, t, &bTrue, 1);
    for (CK_ATTRIBUTE_TYPE t : off)
      if (rv == CKR_OK) rv = MapSetIfAbsent(&map, t, &bFalse, 1);
    if (rv == CKR_OK) rv = MapSet(&map, CKA_VALUE, part.pbValue, part.ulLen);
    if (rv == CKR_OK) rv = MapSetIfAbsent(&map, CKA_VALUE_LEN, &part.ulLen, sizeof(part.ulLen));
    IObject* pObject = nullptr;
    if (rv == CKR_OK) rv = __MakeFromMap(map, &pObject);
    if (rv != CKR_OK) {
      CVLOG_ERR("Ssl3KeyAndMacDerive failed. rv = 0x%08x", rv);
      // The objects made so far are not in the session's list yet, so they are deleted here. The
      // caller gets all four or none.
      for (IObject* p : made) delete p;
      return rv;
    }
    made.push_back(pObject);
  }
  // The caller's structure is written only once all four objects exist, so a failure above leaves
  // it untouched.
  CK_SSL3_KEY_MAT_OUT* pOut = params.pReturnedKeyMaterial;
  pOut->hServerMacSecret = made[0]->GetHandle();
  pOut->hClientMacSecret = made[1]->GetHandle();
  pOut->hServerKey = made[2]->GetHandle();
  pOut->hClientKey = made[3]->GetHandle();
  if (v != 0) {
    // A NULL IV pointer means that IV is not wanted; otherwise the caller's buffer must have room
    // for v bytes.
    if (pOut->pIVClient) std::memcpy(pOut->pIVClient, clientIv.get(), v);
    if (pOut->pIVServer) std::memcpy(pOut->pIVServer, serverIv.get(), v);
  }
  // Ownership passes to the session here; until now the objects were held by the local vector
  // alone.
  for (IObject* p : made) m_lstSessionObject.push_back(p);
  return CKR_OK;
}
