/*
 * Wraps OpenSSL for the card's block ciphers, MAC, hashes, random bytes, RSA and SM2. Keys and
 * results are plain byte strings, with big numbers padded to a fixed width by FromBn. The block
 * cipher helpers and Mac4 all run through Cipher, which carries the CBC chaining value in its iv
 * argument. The SM2 operations build an EVP key with MakeSm2Pkey and convert between OpenSSL's DER
 * and the fixed layouts used here. Apart from Mac4 and Hash, which return an empty string,
 * operations report failure as false, and an output may then be partly written.
 */
#include "engine/CardCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace tokensim {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
// Clears the number before freeing it, as private exponents and primes are held this way too.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Codes 0x00 and 0x02 share the three-key cipher: Cipher repeats the 8-byte key of code 0x00 three
// times, and encrypt-decrypt-encrypt under one key equals single DES.
const char* CipherName(uint8_t code, bool cbc) {
  switch (code) {
    case 0x00:
    case 0x02:
      return cbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB";
    case 0x01:
      return cbc ? "DES-EDE-CBC" : "DES-EDE-ECB";
    case 0x03:
      return cbc ? "AES-128-CBC" : "AES-128-ECB";
    case 0x04:
      return cbc ? "CAMELLIA-128-CBC" : "CAMELLIA-128-ECB";
    case 0x05:
      return cbc ? "ARIA-128-CBC" : "ARIA-128-ECB";
    case 0x06:
      return cbc ? "SM4-CBC" : "SM4-ECB";
    default:
      return nullptr;
  }
}

Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Pads with leading zeros and fails if the number needs more than len bytes. 65537 in 4 bytes is
// 00 01 00 01.
bool FromBn(const BIGNUM* bn, size_t len, Bytes& out) {
  out.assign(len, 0);
  return BN_bn2binpad(bn, out.data(), static_cast<int>(len)) == static_cast<int>(len);
}

bool GetBnParam(EVP_PKEY* pkey, const char* name, size_t len, Bytes& out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return false;
  // OpenSSL allocated the number because raw was null, so it is owned and freed here.
  Bn bn(raw);
  return FromBn(bn.get(), len, out);
}

// The EVP key of an SM2 key pair or public key.
Pkey MakeSm2Pkey(const Sm2Key& key) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || key.x.size() != 32 || key.y.size() != 32) return nullptr;
  uint8_t pub[65];
  // 0x04 marks an uncompressed point: the marker, 32 bytes of x, then 32 bytes of y.
  pub[0] = 0x04;
  memcpy(pub + 1, key.x.data(), 32);
  memcpy(pub + 33, key.y.data(), 32);
  // Declared outside the branch because the builder keeps only a pointer to the number until
  // OSSL_PARAM_BLD_to_param has run.
  Bn d;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1) return nullptr;
  if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub)) != 1) return nullptr;
  if (!key.d.empty()) {
    d = ToBn(key.d);
    if (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, key.d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return Pkey(raw);
}

// Minimal DER for the SM2 cipher text SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
bool DerRead(const Bytes& der, size_t& pos, uint8_t tag, const uint8_t*& value, size_t& len) {
  // On success value points into der, so der must outlive it unchanged, and pos moves past the
  // element. On failure pos may already have moved.
  if (pos + 2 > der.size() || der[pos] != tag) return false;
  size_t l = der[pos + 1];
  pos += 2;
  // With the top bit set, the low bits count the length bytes that follow: 82 01 00 means 256. One
  // or two are accepted; the indefinite form 80 is refused.
  if (l & 0x80) {
    size_t n = l & 0x7F;
    if (n == 0 || n > 2 || pos + n > der.size()) return false;
    l = 0;
    for (size_t i = 0; i < n; ++i) l = (l << 8) | der[pos + i];
    pos += n;
  }
  // Compares with what is left instead of adding to pos, so a large length cannot overflow the
  // test.
  if (l > der.size() - pos) return false;
  value = der.data() + pos;
  len = l;
  pos += l;
  return true;
}

// Uses the shortest length form: 32 is written as 20, 200 as 81 C8 and 300 as 82 01 2C. The
// two-byte form holds up to 65535.
void DerWrite(Bytes& out, uint8_t tag, const uint8_t* value, size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else if (len < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(len));
  } else {
    out.push_back(0x82);
    PutU16(out, static_cast<uint16_t>(len));
  }
  out.insert(out.end(), value, value + len);
}

// Needs at least one byte. DER wants the shortest form, and a set top bit would make the number
// negative, so 00 00 80 is written with the value 00 80.
void DerWriteInteger(Bytes& out, const uint8_t* v, size_t len) {
  while (len > 1 && v[0] == 0) {
    ++v;
    --len;
  }
  Bytes tmp;
  if (v[0] & 0x80) tmp.push_back(0);
  tmp.insert(tmp.end(), v, v + len);
  DerWrite(out, 0x02, tmp.data(), tmp.size());
}

// Undoes that form: a 33-byte value with a leading zero fits again, and a short one is padded on
// the left.
bool IntegerTo32(const uint8_t* v, size_t len, uint8_t* out) {
  while (len > 0 && v[0] == 0) {
    ++v;
    --len;
  }
  if (len > 32) return false;
  memset(out, 0, 32 - len);
  memcpy(out + 32 - len, v, len);
  return true;
}

}  // namespace

void RsaKey::Clear() {
  for (Bytes* b : {&n, &e, &d, &p, &q, &dp, &dq, &qinv}) Wipe(*b);
}

// 0 stands for an unknown code.
size_t CardCrypto::KeyLength(uint8_t code) {
  switch (code) {
    case 0x00:
      return 8;
    case 0x01:
      return 16;
    case 0x02:
      return 24;
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
      return 16;
    default:
      return 0;
  }
}

// Unknown codes also give 16; Cipher rejects them by their missing name.
size_t CardCrypto::BlockSize(uint8_t code) { return code <= 0x02 ? 8 : 16; }

// Runs whole blocks without padding, so the output is as long as the input. In CBC mode iv is both
// input and output, which lets a long message be processed in several calls. The input must not
// point into out, because out is overwritten before the input is read.
bool CardCrypto::Cipher(uint8_t code, const Bytes& key, bool encrypt, bool cbc, Bytes& iv, const uint8_t* in,
                        size_t len, Bytes& out) {
  const char* name = CipherName(code, cbc);
  const size_t bs = BlockSize(code);
  if (!name || key.size() != KeyLength(code) || len % bs != 0 || (cbc && iv.size() != bs)) return false;
  SecretBytes k;
  if (code == 0x00) {
    for (int i = 0; i < 3; ++i) k.get().insert(k.get().end(), key.begin(), key.end());
  } else {
    k.get() = key;
  }
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return false;
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), k.get().data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0,
                         nullptr) != 1)
    return false;
  // With padding left on, encryption would append a block and decryption would try to strip one.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out.assign(len + bs, 0);
  int outl = 0, finl = 0;
  if (len > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &outl, in, static_cast<int>(len)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + outl, &finl) != 1) return false;
  out.resize(static_cast<size_t>(outl + finl));
  if (out.size() != len) return false;
  // The next chaining value is the last cipher text block, found in the output when encrypting and
  // in the input when decrypting. For 24 bytes of DES data that is bytes 16 to 23. Empty input
  // leaves iv as it was.
  if (cbc && len > 0) {
    const uint8_t* last = encrypt ? out.data() + len - bs : in + len - bs;
    iv.assign(last, last + bs);
  }
  return true;
}

bool CardCrypto::EncryptBlock(uint8_t code, const Bytes& key, const Bytes& in, Bytes& out) {
  Bytes none;
  return in.size() == BlockSize(code) && Cipher(code, key, true, false, none, in.data(), in.size(), out);
}

// Takes a 16-byte key and a multiple of 8 bytes, each block enciphered on its own.
bool CardCrypto::Des3Ecb(const Bytes& key, bool encrypt, const Bytes& in, Bytes& out) {
  Bytes none;
  return Cipher(0x01, key, encrypt, false, none, in.data(), in.size(), out);
}

// CBC-MAC under a 16-byte key with r as the 8-byte starting value. The 0x80 is added even to full
// blocks, so 5 bytes are padded to 8 and 8 bytes to 16. The result is the first four bytes of the
// last block.
Bytes CardCrypto::Mac4(const Bytes& key, const Bytes& r, const uint8_t* data, size_t len) {
  Bytes padded(data, data + len);
  padded.push_back(0x80);
  while (padded.size() % 8) padded.push_back(0x00);
  Bytes iv = r, out;
  if (!Cipher(0x01, key, true, true, iv, padded.data(), padded.size(), out)) return Bytes();
  return Bytes(out.end() - 8, out.end() - 4);
}

const char* CardCrypto::DigestName(uint8_t p1) {
  switch (p1) {
    case 0x40:
      return "SM3";
    case 0x00:
      return "SHA1";
    case 0x10:
      return "SHA256";
    default:
      return nullptr;
  }
}

Bytes CardCrypto::Hash(const char* name, const uint8_t* data, size_t len) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int outl = 0;
  if (EVP_Digest(data, len, out.data(), &outl, EVP_get_digestbyname(name), nullptr) != 1) return Bytes();
  // The buffer was sized for the longest digest and is cut to the real one, 32 bytes for SHA256.
  out.resize(outl);
  return out;
}

bool CardCrypto::Random(uint8_t* out, size_t len) { return len == 0 || RAND_bytes(out, static_cast<int>(len)) == 1; }

bool CardCrypto::GenerateRsa(int bits, RsaKey& key) {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!pkey) return false;
  // The modulus and d take k bytes, the primes and CRT values half of that: 256 and 128 for 2048
  // bits. The exponent takes 4.
  const size_t k = static_cast<size_t>(bits) / 8, h = k / 2;
  return GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N, k, key.n) &&
         GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E, 4, key.e) &&
         GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_D, k, key.d) &&
         GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, h, key.p) &&
         GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, h, key.q) &&
         GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, h, key.dp) &&
         GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, h, key.dq) &&
         GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h, key.qinv);
}

// Computes d as the inverse of e modulo the least common multiple of p-1 and q-1, unless d is
// already there. With p = 5, q = 11, e = 3 the multiple is 40 / 2 = 20 and d = 7. It fails if e
// has no inverse; n must be set, as its length gives the width of d.
bool CardCrypto::CompleteRsa(RsaKey& key) {
  if (!key.d.empty()) return true;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = ToBn(key.p), q = ToBn(key.q), e = ToBn(key.e);
  Bn p1(BN_new()), q1(BN_new()), g(BN_new()), l(BN_new()), d(BN_new());
  if (!ctx || !p || !q || !e || !p1 || !q1 || !g || !l || !d) return false;
  if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) || !BN_mul(l.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_div(l.get(), nullptr, l.get(), g.get(), ctx.get()) || !BN_mod_inverse(d.get(), e.get(), l.get(), ctx.get()))
    return false;
  return FromBn(d.get(), key.n.size(), key.d);
}

// The bare RSA private operation by the Chinese remainder theorem, without padding and without
// using d. With p = 5, q = 11, dp = 3, dq = 7, qinv = 1 and input 52: m1 = 3, m2 = 2, h = 1, so
// the result is 1 * 11 + 2 = 13.
bool CardCrypto::RsaPrivate(const RsaKey& key, const Bytes& in, Bytes& out) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn c = ToBn(in), n = ToBn(key.n), p = ToBn(key.p), q = ToBn(key.q);
  Bn dp = ToBn(key.dp), dq = ToBn(key.dq), qinv = ToBn(key.qinv);
  Bn m1(BN_new()), m2(BN_new()), h(BN_new()), m(BN_new());
  if (!ctx || !c || !n || !p || !q || !dp || !dq || !qinv || !m1 || !m2 || !h || !m) return false;
  // The input must be below n; zero moduli are refused before they are divided by.
  if (BN_is_zero(n.get()) || BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_cmp(c.get(), n.get()) >= 0) return false;
  BN_set_flags(dp.get(), BN_FLG_CONSTTIME);
  BN_set_flags(dq.get(), BN_FLG_CONSTTIME);
  if (!BN_mod(m1.get(), c.get(), p.get(), ctx.get()) ||
      !BN_mod_exp_mont_consttime(m1.get(), m1.get(), dp.get(), p.get(), ctx.get(), nullptr) ||
      !BN_mod(m2.get(), c.get(), q.get(), ctx.get()) ||
      !BN_mod_exp_mont_consttime(m2.get(), m2.get(), dq.get(), q.get(), ctx.get(), nullptr) ||
      !BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx.get()) || !BN_mul(m.get(), h.get(), q.get(), ctx.get()) ||
      !BN_add(m.get(), m.get(), m2.get()))
    return false;
  return FromBn(m.get(), key.n.size(), out);
}

// The bare public operation, also without padding. The result is as long as the modulus, leading
// zeros included.
bool CardCrypto::RsaPublic(const Bytes& nBytes, const Bytes& eBytes, const Bytes& in, Bytes& out) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn x = ToBn(in), n = ToBn(nBytes), e = ToBn(eBytes), r(BN_new());
  if (!ctx || !x || !n || !e || !r || BN_is_zero(n.get()) || BN_cmp(x.get(), n.get()) >= 0) return false;
  if (!BN_mod_exp(r.get(), x.get(), e.get(), n.get(), ctx.get())) return false;
  return FromBn(r.get(), nBytes.size(), out);
}

bool CardCrypto::GenerateSm2(Sm2Key& key) {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!pkey) return false;
  uint8_t pub[65];
  size_t publen = 0;
  if (!GetBnParam(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32, key.d)) return false;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &publen) != 1 ||
      publen != 65 || pub[0] != 0x04)
    return false;
  key.x.assign(pub + 1, pub + 33);
  key.y.assign(pub + 33, pub + 65);
  return true;
}

// Multiplies the curve's generator by d; the two null arguments leave out a second point. d = 0 is
// refused because it gives the point at infinity, which has no coordinates.
bool CardCrypto::Sm2PublicFromPrivate(Sm2Key& key) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_sm2));
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!group || !ctx || key.d.size() != 32) return false;
  std::unique_ptr<EC_POINT, PointFree> pt(EC_POINT_new(group.get()));
  Bn d = ToBn(key.d);
  if (!pt || !d || BN_is_zero(d.get())) return false;
  if (EC_POINT_mul(group.get(), pt.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return false;
  uint8_t pub[65];
  if (EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof(pub), ctx.get()) != 65)
    return false;
  key.x.assign(pub + 1, pub + 33);
  key.y.assign(pub + 33, pub + 65);
  return true;
}

// Signs the 32 bytes as they are: SM2's hash over the signer's identity and the message must
// already be in the digest. The first sign call asks for the room needed, the second stores the
// real length. The DER signature becomes r and s of 32 bytes each.
bool CardCrypto::Sm2SignDigest(const Sm2Key& key, const Bytes& digest, Bytes& sig) {
  Pkey pkey = MakeSm2Pkey(key);
  if (!pkey || digest.size() != 32) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return false;
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) return false;
  const uint8_t* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!s) return false;
  Bytes r, sv;
  if (!FromBn(ECDSA_SIG_get0_r(s.get()), 32, r) || !FromBn(ECDSA_SIG_get0_s(s.get()), 32, sv)) return false;
  sig = r;
  sig.insert(sig.end(), sv.begin(), sv.end());
  return true;
}

bool CardCrypto::Sm2VerifyDigest(const Sm2Key& key, const Bytes& digest, const Bytes& sig) {
  // With d left empty, MakeSm2Pkey builds a public key even if the caller's key holds the private
  // part.
  Sm2Key pub{Bytes(), key.x, key.y};
  Pkey pkey = MakeSm2Pkey(pub);
  if (!pkey || digest.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* sv = BN_bin2bn(sig.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds, so they are freed by
  // hand just on this path.
  if (!s || !r || !sv || ECDSA_SIG_set0(s.get(), r, sv) != 1) {
    BN_free(r);
    BN_free(sv);
    return false;
  }
  uint8_t* der = nullptr;
  int derlen = i2d_ECDSA_SIG(s.get(), &der);
  if (derlen <= 0) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derlen), digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// The result is x, y, the 32-byte hash C3 and the enciphered text C2, with no 0x04 in front of the
// point. A plain text of 16 bytes gives 96 + 16 = 112. Empty plain text is refused.
bool CardCrypto::Sm2Encrypt(const Sm2Key& key, const Bytes& plain, Bytes& cipher) {
  Sm2Key pub{Bytes(), key.x, key.y};
  Pkey pkey = MakeSm2Pkey(pub);
  if (!pkey || plain.empty()) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) != 1)
    return false;
  Bytes der(len);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plain.data(), plain.size()) != 1) return false;
  // The size from the first call is an upper bound; the surplus has to go before the DER is read.
  der.resize(len);
  size_t pos = 0;
  const uint8_t *seq, *x, *y, *c3, *c2;
  size_t seqlen, xl, yl, c3l, c2l;
  if (!DerRead(der, pos, 0x30, seq, seqlen)) return false;
  // The pointers read below refer to this copy, so it must stay alive until they have been copied
  // out.
  Bytes body(seq, seq + seqlen);
  pos = 0;
  if (!DerRead(body, pos, 0x02, x, xl) || !DerRead(body, pos, 0x02, y, yl) || !DerRead(body, pos, 0x04, c3, c3l) ||
      !DerRead(body, pos, 0x04, c2, c2l) || c3l != 32)
    return false;
  cipher.assign(96 + c2l, 0);
  if (!IntegerTo32(x, xl, cipher.data()) || !IntegerTo32(y, yl, cipher.data() + 32)) return false;
  memcpy(cipher.data() + 64, c3, 32);
  memcpy(cipher.data() + 96, c2, c2l);
  return true;
}

bool CardCrypto::Sm2Decrypt(const Sm2Key& key, const Bytes& cipher, Bytes& plain) {
  Pkey pkey = MakeSm2Pkey(key);
  // The first 96 bytes are the point and the hash, so at least one byte of enciphered text must
  // follow.
  if (!pkey || key.d.empty() || cipher.size() <= 96) return false;
  // Rebuilds the DER sequence from the fixed layout, the reverse of the end of Sm2Encrypt. The
  // elements go into body first because the outer header needs their total length.
  Bytes body, der;
  DerWriteInteger(body, cipher.data(), 32);
  DerWriteInteger(body, cipher.data() + 32, 32);
  DerWrite(body, 0x04, cipher.data() + 64, 32);
  DerWrite(body, 0x04, cipher.data() + 96, cipher.size() - 96);
  DerWrite(der, 0x30, body.data(), body.size());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1)
    return false;
  plain.assign(len, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, der.data(), der.size()) != 1) return false;
  plain.resize(len);
  return true;
}

}  // namespace tokensim
