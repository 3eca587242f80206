// Key generation, RSA key pairs, wrapping and unwrapping in a session. The templates are prepared in
// attribute maps, the objects made by the factory and filled by their own classes.
#include <cstring>
#include <vector>

#include "CVCommon/CVLog.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/CObject.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Object/ObjSecretKey.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/Session/CSession.h"
#include "ZUZudaRudiri/Session/SessionKeyValue.h"
#include "ZUZudaRudiri/Session/SessionTemplate.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

constexpr CK_MECHANISM_TYPE CKM_DES_KEY_GEN_ = 0x120;
constexpr CK_MECHANISM_TYPE CKM_GENERIC_SECRET_KEY_GEN = 0x350;
constexpr CK_MECHANISM_TYPE CKM_SSL3_PRE_MASTER_KEY_GEN = 0x370;
constexpr CK_MECHANISM_TYPE CKM_CV_SM2_KEY_PAIR_GEN = 0x80000402;
// The longest wrapped key: one RSA-2048 block.
constexpr CK_ULONG kMaxWrapped = 256;

// A template from the caller: NULL with a count, or no count at all, is refused.
bool TemplateArgsOk(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  return pulCount != nullptr && (pTemplate != nullptr || *pulCount == 0);
}

// The key type a generation mechanism makes when the template names none; 0 for a mechanism that
// makes none.
CK_KEY_TYPE KeyTypeOfGenMechanism(CK_MECHANISM_TYPE type) {
  // The result is stored as CKA_KEY_TYPE, so each value returned here, apart from 0, must also be
  // one that GenKeyTypeTaken accepts.
  switch (type) {
    case CKM_SSL3_PRE_MASTER_KEY_GEN:
    case CKM_GENERIC_SECRET_KEY_GEN:
      return CKK_GENERIC_SECRET;
    case CKM_DES_KEY_GEN_:
      return CKK_DES;
    case CKM_DES2_KEY_GEN:
      return CKK_DES2;
    case CKM_DES3_KEY_GEN:
      return CKK_DES3;
    // For these two the mechanism number is also the key type number, so it is passed through
    // unchanged.
    case 0x80000001:
    case 0x80000006:
      return type;
    default:
      return 0;
  }
}

bool IsSecretGenMechanism(CK_MECHANISM_TYPE type) {
  // Asked only when the template has no CKA_CLASS: these mechanisms alone let GenerateKey fill in
  // CKO_SECRET_KEY by itself.
  return type == CKM_DES_KEY_GEN_ || type == CKM_DES2_KEY_GEN || type == CKM_DES3_KEY_GEN ||
         type == CKM_SSL3_PRE_MASTER_KEY_GEN || type == 0x80000001 || type == 0x80000006;
}

bool GenKeyTypeTaken(CK_KEY_TYPE type) {
  // The key types a template may name for GenerateKey. 0x80000011 can come only from a template,
  // because KeyTypeOfGenMechanism never returns it.
  return type == CKK_GENERIC_SECRET || type == CKK_DES || type == CKK_DES2 || type == CKK_DES3 || type == 0x80000001 ||
         type == 0x80000006 || type == 0x80000011;
}

// The symmetric mechanisms that wrap and unwrap: ECB, CBC and CBC with padding.
enum WrapKind { kWrapNone, kWrapRsa, kWrapEcb, kWrapCbc, kWrapCbcPad };
WrapKind WrapKindOf(CK_MECHANISM_TYPE type) {
  // Shared by both directions, so a mechanism added here opens wrapping and unwrapping together.
  // The callers answer kWrapNone differently: WrapKey with CKR_KEY_NOT_WRAPPABLE, UnwrapKey with
  // CKR_MECHANISM_INVALID.
  switch (type) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
      return kWrapRsa;
    case CKM_DES_ECB:
    case CKM_DES3_ECB:
    case CKM_CDMF_ECB:
    case CKM_AES_ECB:
    case 0x80000002:
    case 0x80000007:
      return kWrapEcb;
    case CKM_DES_CBC:
    case CKM_DES3_CBC:
    case CKM_CDMF_CBC:
    case CKM_AES_CBC:
    case 0x80000003:
    case 0x80000009:
      return kWrapCbc;
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC_PAD:
    case CKM_CDMF_CBC_PAD:
    case CKM_AES_CBC_PAD:
    case 0x80000004:
    case 0x8000000A:
      return kWrapCbcPad;
    default:
      return kWrapNone;
  }
}

CK_ULONG RsaLen(IKey* pKey) {
  // The modulus length in bytes, for example 2048 / 8 = 256. Any other algorithm gives 0, which
  // sends __WrapCipher down its symmetric branch, so a further RSA size must be added here and
  // must still fit kMaxWrapped.
  const stdAlgID alg = pKey->GetAlgID();
  return alg == CV_ALGID_RSA2048 ? 256 : (alg == CV_ALGID_RSA1024 ? 128 : 0);
}

}  // namespace

CK_RV CSession::__MakeFromMap(const CAttributeMap& map, IObject** ppObject) {
  *ppObject = nullptr;
  // Holds the attribute array built from the map. It has to live until Create returns, because
  // both the factory and Create read from it.
  CMapTemplate tmpl;
  CK_RV rv = tmpl.Make(map);
  if (rv != CKR_OK) return rv;
  IDevice* pDevice = m_pIToken ? m_pIToken->GetDevice() : nullptr;
  IObject* pObject = nullptr;
  rv = IObject::CreateIObject(pDevice, tmpl.Get(), tmpl.Count(), &pObject);
  if (rv != CKR_OK) return rv;
  // The factory only makes the object for the template; this call fills it with the values. On
  // failure the object is deleted here and *ppObject stays null, on success the caller owns it.
  rv = pObject->Create(tmpl.Get(), tmpl.Count());
  if (rv != CKR_OK) {
    delete pObject;
    return rv;
  }
  *ppObject = pObject;
  return CKR_OK;
}

// ---- Secret keys ----------------------------------------------------------------------------------

CK_RV CSession::GenerateKey(CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount,
                            CK_OBJECT_HANDLE* phKey) {
  if (pMechanism == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
  *phKey = 0;
  if (!TemplateArgsOk(pTemplate, pulCount)) return CKR_ARGUMENTS_BAD;
  // A template the map refuses is an error: generating on with part of it could drop the
  // attributes that keep the key secret.
  CAttributeMap map;
  // A count of 0 is allowed and leaves the map empty, so class and key type then both come from
  // the mechanism.
  CK_RV rv = *pulCount ? map.Insert(pTemplate, *pulCount) : CKR_OK;
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM_TYPE mech = pMechanism->mechanism;

  if (!MapHas(map, CKA_CLASS)) {
    // Without a class in the template the mechanism has to imply one. CKM_DES3_KEY_GEN, for
    // instance, gives CKO_SECRET_KEY here and CKK_DES3 further down.
    if (!IsSecretGenMechanism(mech)) return CKR_MECHANISM_INVALID;
    const CK_OBJECT_CLASS ulClass = CKO_SECRET_KEY;
    rv = MapSet(&map, CKA_CLASS, &ulClass, sizeof(ulClass));
    if (rv != CKR_OK) return rv;
  } else {
    CK_OBJECT_CLASS ulClass = 0;
    rv = MapU32(map, CKA_CLASS, &ulClass);
    if (rv != CKR_OK) return rv;
    if (ulClass != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  }
  CK_KEY_TYPE ulKeyType = 0;
  if (MapHas(map, CKA_KEY_TYPE)) {
    rv = MapU32(map, CKA_KEY_TYPE, &ulKeyType);
    if (rv != CKR_OK) return rv;
    // Both of these key types are made and stored as 0x80000001, and the map is overwritten below
    // so that the object sees only that value.
    if (ulKeyType == 0x201 || ulKeyType == 0x202) ulKeyType = 0x80000001;
    if (!GenKeyTypeTaken(ulKeyType)) return CKR_TEMPLATE_INCONSISTENT;
  } else {
    ulKeyType = KeyTypeOfGenMechanism(mech);
    if (ulKeyType == 0) return CKR_KEY_TYPE_INCONSISTENT;
  }
  // Written back in every case: it adds a type derived from the mechanism or replaces one that was
  // just translated.
  rv = MapSet(&map, CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType));
  if (rv != CKR_OK) return rv;
  // The state the new object may have here, before anything is drawn from the card.
  rv = _IsMatchValuesAndSessionState(MapBool(map, CKA_TOKEN), MapBool(map, CKA_PRIVATE));
  if (rv != CKR_OK) return rv;

  CMapTemplate tmpl;
  IObject* pObject = nullptr;
  if (tmpl.Make(map) != CKR_OK || IObject::CreateIObject(m_pIToken ? m_pIToken->GetDevice() : nullptr, tmpl.Get(),
                                                         tmpl.Count(), &pObject) != CKR_OK)
    return CKR_OBJECT_HANDLE_INVALID;  // any refusal of the factory
  rv = pObject->Generate(tmpl.Get(), tmpl.Count());
  // Checked a second time on the finished object, because its class may have set token or private
  // values that the template left out.
  if (rv == CKR_OK) rv = _IsMatchObjectAndSessionState(pObject);
  if (rv != CKR_OK) {
    CVLOG_ERR("GenerateKey failed. rv = 0x%08x", rv);
    delete pObject;
    return rv;
  }
  // The session's list owns the object from here on; until this point each failure has to delete
  // it.
  m_lstSessionObject.push_back(pObject);
  *phKey = pObject->GetHandle();
  return CKR_OK;
}

// ---- RSA key pairs --------------------------------------------------------------------------------

CK_RV CSession::GenerateKeyPair(CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicTemplate, CK_ULONG* pulPublicCount,
                                CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG* pulPrivateCount,
                                CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey) {
  if (pMechanism == nullptr || pPublicTemplate == nullptr || pPrivateTemplate == nullptr || phPublicKey == nullptr ||
      phPrivateKey == nullptr || pulPublicCount == nullptr || pulPrivateCount == nullptr || *pulPublicCount == 0 ||
      *pulPrivateCount == 0)
    return CKR_ARGUMENTS_BAD;
  *phPublicKey = *phPrivateKey = 0;
  // The card file and algorithm of a key come from the generation alone.
  CK_RV rv = CheckTemplateWithMap(pPrivateTemplate, pulPrivateCount, false);
  // Both templates are checked before either is put into a map, so a refusal costs nothing and
  // leaves both handles at 0.
  if (rv == CKR_OK) rv = CheckTemplateWithMap(pPublicTemplate, pulPublicCount, false);
  if (rv != CKR_OK) return rv;
  CAttributeMap priv, pub;
  rv = priv.Insert(pPrivateTemplate, *pulPrivateCount);
  if (rv == CKR_OK) rv = pub.Insert(pPublicTemplate, *pulPublicCount);
  if (rv != CKR_OK) return rv;

  // The mechanism alone decides the key type. The templates may repeat it but not change it:
  // CKK_CV_SM2 in either one under CKM_RSA_PKCS_KEY_PAIR_GEN ends in CKR_TEMPLATE_INCONSISTENT.
  CK_KEY_TYPE ulKeyType = 0;
  if (pMechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
    ulKeyType = CKK_RSA;
  else if (pMechanism->mechanism == CKM_CV_SM2_KEY_PAIR_GEN)
    ulKeyType = CKK_CV_SM2;
  else
    return CKR_MECHANISM_INVALID;
  for (const CAttributeMap* pMap : {&pub, &priv}) {
    CK_KEY_TYPE ulGiven = ulKeyType;
    if (MapU32(*pMap, CKA_KEY_TYPE, &ulGiven) != CKR_OK || ulGiven != ulKeyType) return CKR_TEMPLATE_INCONSISTENT;
  }
  // The halves of a pair must agree on their use. A public key with CKA_ENCRYPT set beside a
  // private key with CKA_DECRYPT clear is refused, and so is CKA_SIGN without the matching
  // CKA_VERIFY.
  if (MapBool(pub, CKA_ENCRYPT) != MapBool(priv, CKA_DECRYPT) || MapBool(priv, CKA_SIGN) != MapBool(pub, CKA_VERIFY))
    return CKR_TEMPLATE_INCONSISTENT;
  const CK_OBJECT_CLASS ulPubClass = CKO_PUBLIC_KEY, ulPrivClass = CKO_PRIVATE_KEY;
  // Fills the gaps only, so values the caller gave stay in place. The factory and the object
  // classes then get a class and key type for both halves.
  rv = MapSetIfAbsent(&pub, CKA_CLASS, &ulPubClass, sizeof(ulPubClass));
  if (rv == CKR_OK) rv = MapSetIfAbsent(&priv, CKA_CLASS, &ulPrivClass, sizeof(ulPrivClass));
  if (rv == CKR_OK) rv = MapSetIfAbsent(&pub, CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType));
  if (rv == CKR_OK) rv = MapSetIfAbsent(&priv, CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType));
  if (rv != CKR_OK) return rv;
  // Both objects must be allowed in this session before the card generates anything.
  rv = _IsMatchValuesAndSessionState(MapBool(pub, CKA_TOKEN), MapBool(pub, CKA_PRIVATE));
  if (rv == CKR_OK) rv = _IsMatchValuesAndSessionState(MapBool(priv, CKA_TOKEN), MapBool(priv, CKA_PRIVATE));
  if (rv != CKR_OK) return rv;

  IDevice* pDevice = m_pIToken ? m_pIToken->GetDevice() : nullptr;
  // Collects the objects for the common cleanup after generation. The early returns before that
  // point do not use it and delete pPriv themselves, so a new early return has to do the same.
  std::vector<IObject*> made;
  IObject* pPub = nullptr;
  IObject* pPriv = nullptr;
  {
    // The private object and its template first: a template it refuses must not leave a key pair
    // generated on the card behind.
    CMapTemplate tmpl;
    rv = tmpl.Make(priv);
    if (rv == CKR_OK) rv = IObject::CreateIObject(pDevice, tmpl.Get(), tmpl.Count(), &pPriv);
    if (rv != CKR_OK) return rv;
    made.push_back(pPriv);
    // Validation and the later fill belong to CObject, not to the IObject interface, hence the
    // cast. An object of another kind fails with CKR_GENERAL_ERROR before the card has done
    // anything.
    QPD310::CObject* pBase = dynamic_cast<QPD310::CObject*>(pPriv);
    const CK_ULONG ulMode = SAFE_OBJ_ATTR_GENERATE;
    rv = pBase ? pBase->IsValidateAttribute(&ulMode, tmpl.Get(), tmpl.Count()) : CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
      delete pPriv;
      return rv;
    }
  }
  {
    CMapTemplate tmpl;
    // The last step that can fail without a trace on the card: after this block the pair may
    // already exist there.
    rv = tmpl.Make(pub);
    if (rv == CKR_OK) rv = IObject::CreateIObject(pDevice, tmpl.Get(), tmpl.Count(), &pPub);
    if (rv != CKR_OK) {
      delete pPriv;
      return rv;
    }
    made.push_back(pPub);
    // The public object generates the pair on the card and records it in a container.
    rv = pPub->Generate(tmpl.Get(), tmpl.Count());
  }
  WORD wFid = 0;
  BYTE bCardAlg = 0;
  // The file and the card algorithm are known only after generation, so they are read back from
  // the public object and handed to the private one.
  if (rv == CKR_OK) rv = ReadKeyAttr(pPub, CKA_CV_OBJECT_FID, &wFid, sizeof(wFid));
  if (rv == CKR_OK) rv = ReadKeyAttr(pPub, CKA_CV_CARD_ALGID, &bCardAlg, sizeof(bCardAlg));
  if (rv == CKR_OK) {
    // The private half lives in the private-key file of the same container and key.
    const WORD wPrivFid = static_cast<WORD>(wFid - 0x10);
    rv = MapSet(&priv, CKA_CV_OBJECT_FID, &wPrivFid, sizeof(wPrivFid));
    if (rv == CKR_OK) rv = MapSet(&priv, CKA_CV_CARD_ALGID, &bCardAlg, sizeof(bCardAlg));
    CMapTemplate tmpl;
    // The template is made anew because the one used for validation was built before the file and
    // algorithm were put into the map.
    if (rv == CKR_OK) rv = tmpl.Make(priv);
    if (rv == CKR_OK) {
      // The private object is filled from the prepared template and not through Generate, which
      // would ask for another key when its half already exists on the card.
      QPD310::CObject* pBase = dynamic_cast<QPD310::CObject*>(pPriv);
      rv =
          pBase ? pBase->FillFromInternalTemplate(SAFE_OBJ_ATTR_GENERATE, tmpl.Get(), tmpl.Count()) : CKR_GENERAL_ERROR;
    }
  }
  if (rv != CKR_OK) {
    // The pair generated on the card stays there; the objects go without touching it.
    CVLOG_ERR("GenerateKeyPair failed. rv = 0x%08x", rv);
    for (IObject* p : made) delete p;
    return rv;
  }
  *phPublicKey = pPub->GetHandle();
  *phPrivateKey = pPriv->GetHandle();
  if (MapBool(pub, CKA_TOKEN)) {
    // The token's list is shared with reloads and other sessions, so it changes only under the
    // object lock. The session's own list below is used without it.
    CTokenObjectLock lock(m_pIToken);
    m_pIToken->AddObject(pPriv);
    m_pIToken->AddObject(pPub);
  } else {
    m_lstSessionObject.push_back(pPriv);
    m_lstSessionObject.push_back(pPub);
  }
  return CKR_OK;
}

// ---- Wrapping and unwrapping ----------------------------------------------------------------------

CK_RV CSession::__WrapCipher(CK_MECHANISM* pMechanism, IObject* pKey, bool bEncrypt, const CK_BYTE* pbIn,
                             CK_ULONG ulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  // The key must be able to do the mechanism it is given.
  CK_RV rv = CheckMechanismForKey(pKey, pMechanism);
  if (rv != CKR_OK) return rv;
  CK_ULONG ulMode = 0, ulPadding = 0, ulPadFlag = 0;
  // Translates the mechanism into mode and padding for the symmetric branch. It runs for RSA too,
  // so an RSA mechanism must also be known to it.
  rv = MechanismToCipherMode(pMechanism->mechanism, &ulMode, &ulPadding, &ulPadFlag);
  if (rv != CKR_OK) return rv;
  IKey* pIKey = nullptr;
  // The key object taken here is released once at the end. Every path after this line must
  // therefore fall through to that Release and not return early.
  rv = __TakeOperationKey(pKey, &pIKey);
  if (rv != CKR_OK) return rv;
  const CK_ULONG k = RsaLen(pIKey);
  // The key's algorithm picks the branch, not the mechanism; that the two fit together was settled
  // by CheckMechanismForKey above.
  if (k != 0) {
    rv = bEncrypt ? pIKey->EncryptInit(0) : pIKey->DecryptInit();
    if (rv == CVR_OK && bEncrypt) {
      if (pMechanism->mechanism == CKM_RSA_X_509) {
        // Raw RSA on the value as a number of k bytes.
        CWipedBytes<kMaxWrapped> block;
        // Must come before the copy: k - ulInLen is unsigned and would wrap around for a longer
        // value, putting the write outside the block.
        if (ulInLen > k) {
          rv = CKR_KEY_SIZE_RANGE;
        } else {
          // Right-aligns the value in the block. With k = 128 and a 16-byte value it fills bytes
          // 112 to 127, which is where UnwrapKey looks for it, after checking that the bytes in
          // front are zero.
          std::memcpy(block.get() + (k - ulInLen), pbIn, ulInLen);
          const uint32_t ulBlock = k;
          rv = pIKey->Encrypt(block.get(), &ulBlock, pbOut, pulOutLen, 0);
        }
      } else {
        // The last argument selects the padding: 1 for the PKCS mechanism, 0 for the raw block
        // above. The decrypt call below makes the same choice, so both directions have to stay in
        // step.
        rv = pIKey->Encrypt(pbIn, &ulInLen, pbOut, pulOutLen, 1);
      }
    } else if (rv == CVR_OK) {
      rv = pIKey->Decrypt(pbIn, &ulInLen, pbOut, pulOutLen, pMechanism->mechanism == CKM_RSA_X_509 ? 0 : 1);
    }
  } else {
    // The whole input goes through one final call, with no update before it. Mode, padding and the
    // mechanism's parameter must therefore be set up completely here.
    rv = __InitSymmetricCipher(pIKey, *pMechanism, ulMode, ulPadding, bEncrypt);
    if (rv == CVR_OK)
      rv = bEncrypt ? pIKey->EncryptFinal(pbIn, &ulInLen, pbOut, pulOutLen, 0)
                    : pIKey->DecryptFinal(pbIn, &ulInLen, pbOut, pulOutLen, 0);
  }
  pIKey->Release();
  return rv;
}

CK_RV CSession::WrapKey(CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, CK_BYTE* pbWrapped,
                        CK_ULONG* pulWrappedLen) {
  if (pMechanism == nullptr || pWrappingKey == nullptr || pKey == nullptr || pulWrappedLen == nullptr)
    return CKR_ARGUMENTS_BAD;
  // Both keys must be reachable in this session: the value of pKey is about to be read, and
  // pWrappingKey to be used.
  CK_RV rv = CheckObjectAccess(pWrappingKey);
  if (rv == CKR_OK) rv = CheckObjectAccess(pKey);
  if (rv != CKR_OK) return rv;
  const CK_OBJECT_CLASS ulWrapClass = ReadKeyU32Or(pWrappingKey, CKA_CLASS, 0);
  if (ulWrapClass != CKO_PUBLIC_KEY && ulWrapClass != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
  // The wrapping key needs both flags, CKA_ENCRYPT and CKA_WRAP. Each missing flag has its own
  // error code, and CKA_ENCRYPT is reported first.
  if (!KeyFlagSet(pWrappingKey, CKA_ENCRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (!KeyFlagSet(pWrappingKey, CKA_WRAP)) return CKR_KEY_NOT_WRAPPABLE;
  const CK_OBJECT_CLASS ulKeyClass = ReadKeyU32Or(pKey, CKA_CLASS, 0);
  if (!KeyFlagSet(pKey, CKA_EXTRACTABLE)) return CKR_KEY_NOT_WRAPPABLE;
  const WrapKind kind = WrapKindOf(pMechanism->mechanism);
  // Only CBC with padding takes keys other than secret ones, such as a private key, whose value
  // need not fill whole cipher blocks.
  if (kind == kWrapNone || (kind != kWrapCbcPad && ulKeyClass != CKO_SECRET_KEY)) return CKR_KEY_NOT_WRAPPABLE;

  // With a null pValue the first read only asks for the length. The second one, below, fetches the
  // bytes into a buffer whose limit has been checked by then.
  CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
  const CK_ULONG ulOne = 1;
  rv = pKey->GetAttributeValue(&value, &ulOne);
  if (rv != CKR_OK) return rv;
  // A key without a value has nothing to wrap.
  if (value.ulValueLen == 0 || value.ulValueLen > CV_SESSION_KEY_VALUE_MAX) return CKR_KEY_NOT_WRAPPABLE;
  CSessionKeyValue buf;
  value.pValue = buf.get();
  rv = pKey->GetAttributeValue(&value, &ulOne);
  if (rv != CKR_OK) return rv;
  // pbWrapped has not been tested for null; it goes on to the cipher as given, together with
  // pulWrappedLen, which takes the resulting length.
  return __WrapCipher(pMechanism, pWrappingKey, true, buf.get(), value.ulValueLen, pbWrapped, pulWrappedLen);
}

CK_RV CSession::UnwrapKey(CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, CK_BYTE* pbWrapped,
                          CK_ULONG* pulWrappedLen, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount,
                          CK_OBJECT_HANDLE* phKey) {
  if (pMechanism == nullptr || pUnwrappingKey == nullptr || pbWrapped == nullptr || pTemplate == nullptr ||
      phKey == nullptr || pulWrappedLen == nullptr || *pulWrappedLen == 0 || pulCount == nullptr || *pulCount == 0)
    return CKR_ARGUMENTS_BAD;
  *phKey = 0;
  // The plain text is received in a buffer of kMaxWrapped bytes, so longer input, 257 bytes for
  // instance, is refused before any key is used.
  if (*pulWrappedLen > kMaxWrapped) return CKR_WRAPPED_KEY_LEN_RANGE;
  CK_RV rv = CheckObjectAccess(pUnwrappingKey);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS ulClass = 0;
  rv = ReadKeyAttr(pUnwrappingKey, CKA_CLASS, &ulClass, sizeof(ulClass));
  if (rv != CKR_OK) return rv;
  // The counterpart of the flags in WrapKey: CKA_DECRYPT and CKA_UNWRAP must both be set on the
  // unwrapping key.
  if (!KeyFlagSet(pUnwrappingKey, CKA_DECRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (!KeyFlagSet(pUnwrappingKey, CKA_UNWRAP)) return CKR_KEY_NOT_WRAPPABLE;
  CAttributeMap map;
  rv = CheckTemplateWithMap(pTemplate, pulCount, false);
  if (rv == CKR_OK) rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;

  // The class the template asks for, by mechanism.
  const WrapKind kind = WrapKindOf(pMechanism->mechanism);
  if (kind == kWrapNone) return CKR_MECHANISM_INVALID;
  CK_OBJECT_CLASS ulNewClass = 0;
  const CK_RV rvClass = MapU32(map, CKA_CLASS, &ulNewClass);
  // Mirrors the rule in WrapKey: CBC with padding may bring back other classes and so needs the
  // class spelled out, while the remaining mechanisms yield secret keys only.
  if (kind == kWrapCbcPad) {
    if (rvClass != CKR_OK) return CKR_TEMPLATE_INCOMPLETE;
  } else {
    if (rvClass != CKR_OK) ulNewClass = CKO_SECRET_KEY;
    if (ulNewClass != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  }
  CK_KEY_TYPE ulNewType = 0;
  if (MapU32(map, CKA_KEY_TYPE, &ulNewType) != CKR_OK && ulNewClass != CKO_PRIVATE_KEY && ulNewClass != 0x80000202)
    return CKR_TEMPLATE_INCOMPLETE;

  // The key value out of the wrapped bytes, with the mechanism given.
  CWipedBytes<kMaxWrapped> plain;
  // Goes in as the room in the buffer and comes back as the number of bytes recovered, on which
  // all later offsets rest.
  CK_ULONG ulPlain = kMaxWrapped;
  rv = __WrapCipher(pMechanism, pUnwrappingKey, false, pbWrapped, *pulWrappedLen, plain.get(), &ulPlain);
  if (rv != CKR_OK) return rv;
  CK_ULONG ulValueOffset = 0;
  if (pMechanism->mechanism == CKM_RSA_X_509) {
    // A raw block holds the value in its last bytes: as many as the key type's value has, or as
    // CKA_VALUE_LEN says.
    CK_ULONG ulLen = 0;
    const CV_SECRET_KEY_TYPE* pType = FindSecretKeyType(ulNewType);
    // Only a type with one fixed length can supply it. Where minimum and maximum differ, the
    // length has to come from CKA_VALUE_LEN.
    if (pType != nullptr && pType->ulMinLen == pType->ulMaxLen) ulLen = pType->ulMinLen;
    if (MapU32(map, CKA_VALUE_LEN, &ulLen) != CKR_OK || ulLen == 0) return CKR_TEMPLATE_INCOMPLETE;
    // Keeps ulPlain - ulLen from wrapping around, which the loop below and the offset both depend
    // on.
    if (ulLen > ulPlain) return CKR_WRAPPED_KEY_INVALID;
    // Everything in front of the value must be zero. For a 128-byte block and a 16-byte value,
    // bytes 0 to 111 are checked and the value starts at offset 112.
    for (CK_ULONG i = 0; i < ulPlain - ulLen; ++i)
      if (plain[i] != 0) return CKR_WRAPPED_KEY_INVALID;
    ulValueOffset = ulPlain - ulLen;
    // The length has told where the value is; the object takes it from the value itself.
    if (MapHas(map, CKA_VALUE_LEN)) {
      // Rebuilds the map from the caller's template without the length. Nothing is lost, as the
      // map has held only template attributes so far; anything set in it earlier than this would
      // disappear.
      map.Clear();
      for (CK_ULONG i = 0; i < *pulCount && rv == CKR_OK; ++i)
        if (pTemplate[i].type != CKA_VALUE_LEN) rv = map.SetAttr(&pTemplate[i]);
      if (rv != CKR_OK) return rv;
    }
  }
  // For a raw block this is exactly the trailing ulLen bytes; for the other mechanisms the offset
  // is 0 and the whole plain text becomes the value.
  rv = MapSet(&map, CKA_VALUE, plain.get() + ulValueOffset, ulPlain - ulValueOffset);
  IObject* pObject = nullptr;
  if (rv == CKR_OK) rv = __MakeFromMap(map, &pObject);
  if (rv != CKR_OK) return rv;
  const CK_BBOOL bFalse = 0;
  // CKA_LOCAL marks keys generated on the token itself. This one came in from outside, so it is
  // set to false after creation.
  CK_ATTRIBUTE local = {CKA_LOCAL, const_cast<CK_BBOOL*>(&bFalse), 1};
  const CK_ULONG ulOne = 1;
  pObject->SetAttributeValue(&local, &ulOne);
  // Applies to secret keys only; for an object of another class the cast gives null and the call
  // is skipped.
  if (CSecretKeyObj* pSecret = dynamic_cast<CSecretKeyObj*>(pObject)) pSecret->MarkUnwrapped();
  m_lstSessionObject.push_back(pObject);
  *phKey = pObject->GetHandle();
  return CKR_OK;
}
