// Writes the seed corpora of the fuzz targets (scripts/fuzz --make-seeds): the card answers, direct
// and through the PC/SC transport, are recorded from the simulator while the device layer runs each
// operation on a personalised card; the card images are the simulator's own; the key blobs are made
// from real keys; the cache seeds are small well-formed mappings with a few operations. The hive
// seeds are text files kept by hand; the certificates are made with OpenSSL. Keys, challenges and random serials differ
// from one run to the next. Usage: fuzz_make_seeds CORPUS_FOLDER
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CEngineDevice.h"
#include "CVCache/CacheData.h"
#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinTypes.h"
#include "CardPerso.h"
#include "CertFixtures.h"
#include "DeviceOperations.h"
#include "ObjectTemplateInput.h"
#include "engine/CardCrypto.h"
#include "engine/CardEngineImpl.h"
#include "engine/KeyFileFormat.h"
#include "support/TestEnvironment.h"

using Bytes = std::vector<uint8_t>;

namespace {

std::string g_root;

void Write(const std::string& target, const std::string& name, const Bytes& seed) {
  const std::string folder = g_root + "/" + target;
  std::filesystem::create_directories(folder);
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PutU16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, v >> 16);
  PutU16(out, v & 0xFFFF);
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes Piece8(const std::string& s) {
  Bytes out{static_cast<uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// ---- Card answers -------------------------------------------------------------------------------

// A device on a simulator engine that keeps every raw answer it gets.
class RecordingDevice : public CDevice {
 public:
  explicit RecordingDevice(tokensim::CardEngine* pEngine) : m_pEngine(pEngine) {}
  ~RecordingDevice() override { Disconnect(); }
  CVRV Connect(const char*) override { return CVR_OK; }
  void Disconnect() override {}
  CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override {
    answers.push_back(CEngineDevice::EngineExchange(*m_pEngine, pbAPDU, dwAPDULen));
    return CEngineDevice::TransportAnswer(answers.back(), pbAnswer, pdwAnswerLen, CVR_GENERAL_FAILURE);
  }
  std::vector<Bytes> answers;

 private:
  tokensim::CardEngine* m_pEngine;
};

void DeviceAnswers(const std::string& pristine) {
  const std::string work = testsupport::RunFolder() + "/work.img";
  const std::string userPin = cvplatform::GetSetting("DefaultUserPIN");
  const uint8_t params[][2] = {{0, 0}, {1, 1}};
  for (uint8_t op = 0; op < kDeviceOperations; ++op) {
    for (const auto& p : params) {
      std::filesystem::copy_file(pristine, work, std::filesystem::copy_options::overwrite_existing);
      std::string error;
      auto engine = tokensim::CardEngine::Open(work, tokensim::CardOptions(), &error);
      if (!engine) {
        std::fprintf(stderr, "cannot open %s: %s\n", work.c_str(), error.c_str());
        std::exit(1);
      }
      RecordingDevice dev(engine.get());
      dev.Open("Calvorin SmartCard Reader 00 00", 1);
      // A logged-in card with a key pair, so that the key commands answer as on a card in use.
      dev.VerifyPIN(userPin.c_str(), CV_PIN_TYPE_USER);
      BYTE* blob = nullptr;
      DWORD len = 0;
      if (dev.GenKeyPair(CV_ALGID_RSA1024, 0xEF21, 0xEF11, &blob, &len) == CVR_OK) dev.FreeBuffer(blob);
      dev.answers.clear();
      RunDeviceOperation(dev, op, p[0], p[1]);
      Bytes answers;
      for (const Bytes& answer : dev.answers) {
        PutU16(answers, answer.size());
        Append(answers, answer);
      }
      char name[32];
      std::snprintf(name, sizeof name, "op%02u-%u", op, p[0]);
      Bytes seed = {op, p[0], p[1]};
      Append(seed, answers);
      Write("fuzz_device_answers", name, seed);
      // The same answers through the PC/SC transport: one reader of the simulator's name, its ATR.
      const std::string readers = std::string("Calvorin SmartCard Reader 00 00") + '\0' + '\0';
      Bytes ccid = {0, op, p[0], p[1]};
      PutU16(ccid, readers.size());
      ccid.insert(ccid.end(), readers.begin(), readers.end());
      const Bytes atr = engine->Atr();
      ccid.push_back(static_cast<uint8_t>(atr.size()));
      Append(ccid, atr);
      Append(ccid, answers);
      Write("fuzz_ccid_transport", name, ccid);
    }
  }
}

// ---- Card images --------------------------------------------------------------------------------

Bytes Command(const char* hex) {
  Bytes apdu;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    while (*p == ' ') ++p;
    apdu.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
  }
  Bytes out;
  PutU16(out, apdu.size());
  Append(out, apdu);
  return out;
}

// A card as manufactured, and one with the application that the token initialisation leaves.
void CardImages() {
  tokensim::CardEngineImpl fresh{tokensim::CardOptions(), std::string()};
  fresh.Manufacture();
  const std::string app = testsupport::RunFolder() + "/app.img";
  std::string why;
  if (!cardperso::PersonaliseImage(app, cardperso::PersoOptions(), &why)) {
    std::fprintf(stderr, "cannot personalise a card: %s\n", why.c_str());
    std::exit(1);
  }
  const Bytes images[2] = {fresh.ctx.image.Serialize(), ReadFile(app)};
  const char* commands[] = {"00A40000023F00", "00A4000002DF01", "00A4000002EF01", "00B0000000",
                            "803200000A",     "0084000008",     "8032000407"};
  for (int i = 0; i < 2; ++i) {
    const Bytes& file = images[i];
    const size_t head = 12, tail = 32;  // magic and length; checksum
    if (file.size() < head + tail || file.size() - head - tail > 0xFFFF) {
      std::fprintf(stderr, "card image %d does not fit a seed\n", i);
      std::exit(1);
    }
    Bytes seed = {static_cast<uint8_t>(i ? 2 : 0)};
    PutU16(seed, file.size() - head - tail);
    seed.insert(seed.end(), file.begin() + head, file.end() - tail);
    for (const char* c : commands) Append(seed, Command(c));
    Write("fuzz_card_image", i ? "personalised" : "manufactured", seed);
  }
  // The whole file, checksum included.
  Bytes raw = {1};
  PutU16(raw, images[0].size());
  Append(raw, images[0]);
  Write("fuzz_card_image", "raw-file", raw);
}

// ---- Key blobs ----------------------------------------------------------------------------------

Bytes LittleEndian(const Bytes& bigEndian, size_t len) {
  Bytes out(bigEndian.rbegin(), bigEndian.rend());
  out.resize(len, 0);
  return out;
}

Bytes CapiRsaBlob(const tokensim::RsaKey& key, bool isPrivate) {
  const uint32_t bits = static_cast<uint32_t>(key.n.size() * 8);
  BLOBHEADER header = {static_cast<BYTE>(isPrivate ? PRIVATEKEYBLOB : PUBLICKEYBLOB), CUR_BLOB_VERSION, 0,
                       CALG_RSA_KEYX};
  uint32_t e = 0;
  for (uint8_t b : key.e) e = e << 8 | b;
  RSAPUBKEY rsa = {isPrivate ? RSA2_MAGIC : RSA1_MAGIC, bits, e};
  Bytes out(reinterpret_cast<const uint8_t*>(&header), reinterpret_cast<const uint8_t*>(&header) + sizeof header);
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&rsa), reinterpret_cast<const uint8_t*>(&rsa) + sizeof rsa);
  Append(out, LittleEndian(key.n, bits / 8));
  if (isPrivate) {
    for (const Bytes* part : {&key.p, &key.q, &key.dp, &key.dq, &key.qinv}) Append(out, LittleEndian(*part, bits / 16));
    Append(out, LittleEndian(key.d, bits / 8));
  }
  return out;
}

Bytes KeySeed(uint8_t mode, uint16_t capacity, const Bytes& blob) {
  Bytes seed = {mode};
  PutU16(seed, capacity);
  Append(seed, blob);
  return seed;
}

void KeyBlobs() {
  tokensim::RsaKey key;
  tokensim::Sm2Key sm2;
  if (!tokensim::CardCrypto::GenerateRsa(1024, key) || !tokensim::CardCrypto::GenerateSm2(sm2)) {
    std::fprintf(stderr, "cannot make the seed keys\n");
    std::exit(1);
  }
  Bytes exportPub = {'n'};
  PutU16(exportPub, key.n.size());
  Append(exportPub, key.n);
  exportPub.push_back('e');
  PutU16(exportPub, 4);
  Append(exportPub, Bytes(4 - key.e.size(), 0));
  Append(exportPub, key.e);
  Write("fuzz_key_blob", "capi-public", KeySeed(0, 1024, CapiRsaBlob(key, false)));
  Write("fuzz_key_blob", "capi-private", KeySeed(0, 1024, CapiRsaBlob(key, true)));
  Write("fuzz_key_blob", "private-to-public", KeySeed(1, 300, CapiRsaBlob(key, true)));
  Write("fuzz_key_blob", "export-public", KeySeed(2, 300, exportPub));
  Write("fuzz_key_blob", "simple-blob", KeySeed(0x81, 64, Bytes(16, 0x3C)));
  Write("fuzz_key_blob", "item-list", KeySeed(4, 0, exportPub));
  Write("fuzz_key_blob", "card-private", KeySeed(5, 0, tokensim::KeyFileFormat::StdPriv(key)));
  Bytes sm2File = tokensim::KeyFileFormat::Sm2Pub(sm2);
  Append(sm2File, tokensim::KeyFileFormat::Sm2Priv(sm2));
  Write("fuzz_key_blob", "card-sm2", KeySeed(5, 0, sm2File));
}

// ---- Shared caches and blocks -------------------------------------------------------------------

void SharedCaches() {
  const std::string serial = "0123456789ABCDEF";
  for (uint8_t target = 0; target < 4; ++target) {
    Bytes seed = {target};
    PutU32(seed, 2);                     // count
    PutU32(seed, CV_CACHE_RECORD_SIZE);  // record size
    seed.push_back(1);                   // one record placed
    PutU16(seed, 0);                     // at position 0
    Bytes record(CV_CACHE_KEY_LEN + 1 + 8, 0);
    std::memcpy(record.data(), serial.data(), serial.size());
    record[CV_CACHE_KEY_LEN] = static_cast<uint8_t>(serial.size());
    record[CV_CACHE_KEY_LEN + 1] = 1;  // the first data word: "all cached" in the device kind
    PutU16(seed, record.size());
    Append(seed, record);
    // Set, Get, Find, GetAt at the found offset, UpdateAt there, Delete.
    seed.push_back(0x01);
    Append(seed, Piece8(serial));
    Append(seed, Bytes(8, 0x11));
    seed.push_back(0x00);
    Append(seed, Piece8(serial));
    seed.push_back(0x03);
    Append(seed, Piece8("another serial"));
    seed.push_back(0x44);
    Append(seed, Piece8(serial));
    PutU32(seed, 0);
    seed.push_back(0x45);
    Append(seed, Piece8(serial));
    PutU32(seed, 0);
    for (int i = 0; i < 4; ++i) PutU32(seed, i + 1);
    Append(seed, Bytes{3, 0x0F, 0x01, 0x00});
    seed.push_back(0x02);
    Append(seed, Piece8(serial));
    Write("fuzz_shared_cache", "cache-kind" + std::to_string(target + 1), seed);
  }
  // The slot block: initialised, slot 1 in use; then the lookups, an addition and a removal.
  Bytes slots = {4};
  Bytes block(4 + 336, 0);
  block[0] = 1;
  std::memcpy(block.data() + 4, "Calvorin SmartCard Reader 00 00", 31);
  std::memcpy(block.data() + 4 + 260, "Token", 5);
  std::memcpy(block.data() + 4 + 293, serial.data(), serial.size());
  block[4 + 328] = 1;
  PutU16(slots, block.size());
  Append(slots, block);
  slots.push_back(0);
  Append(slots, Piece8("calvorin smartcard reader 00 00"));
  slots.push_back(1);
  Append(slots, Piece8("Token(0123"));
  slots.push_back(2);
  Append(slots, Piece8("Calvorin SmartCard Reader 01 00"));
  Append(slots, Bytes{4, 5, 1, 6, 8, 7, 1, 9, 1});
  Write("fuzz_shared_cache", "slot-block", slots);
  // The object-change block: one record in use; set, get, has, remove.
  Bytes changes = {5};
  Bytes events(44, 0);
  events[0] = 1;
  std::memcpy(events.data() + 4, serial.data(), serial.size());
  PutU16(changes, events.size());
  Append(changes, events);
  changes.push_back(0);
  Append(changes, Piece8(serial));
  PutU32(changes, 1234);
  for (uint8_t op : {1, 2, 3}) {
    changes.push_back(op);
    Append(changes, Piece8(serial));
  }
  Write("fuzz_shared_cache", "change-block", changes);
}

// ---- Certificates -------------------------------------------------------------------------------

Bytes Piece16(const Bytes& b) {
  Bytes out;
  PutU16(out, b.size());
  Append(out, b);
  return out;
}

void Certificates() {
  using certfixtures::CertSpec;
  CertSpec plain;
  CertSpec ca;
  ca.subjectCN = "Fuzz Root";
  ca.issuerCN = "Fuzz Root";
  ca.keyUsage = "keyCertSign,digitalSignature,nonRepudiation";
  ca.subjectKeyId = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                     0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14};
  ca.serial = Bytes(20, 0x7F);
  CertSpec noName;
  noName.subjectCN = "";
  noName.issuerCN = "";
  noName.subjectO = "Fuzz Organisation";
  noName.issuerO = "Other Organisation";
  noName.keyUsage = "keyEncipherment";
  noName.serial = {0x80};
  CertSpec small;  // an Ed25519 key: a certificate with a one-byte long length
  small.keyIndex = 3;
  small.subjectCN = "Small";
  small.issuerCN = "Small";
  CertSpec large;  // RSA-4096: past 1024 bytes
  large.keyIndex = 2;
  large.subjectCN = std::string(200, 'L');
  large.issuerCN = "Issuer";
  CertSpec version1;
  version1.version = 1;
  version1.keyIndex = 1;
  const Bytes certs[] = {certfixtures::MakeCert(plain),  certfixtures::MakeCert(ca),
                         certfixtures::MakeCert(noName), certfixtures::MakeCert(small),
                         certfixtures::MakeCert(large),  certfixtures::MakeCert(version1)};
  const char* names[] = {"plain", "ca", "no-common-name", "small", "large", "version1"};
  for (size_t i = 0; i < 6; ++i) {
    if (certs[i].empty()) {
      std::fprintf(stderr, "cannot make the seed certificates\n");
      std::exit(1);
    }
    // Attributes: capacities that run dry (0, then exact), and room for every attribute.
    Bytes attributes = {0, static_cast<uint8_t>(i & 1)};
    Append(attributes, Piece16(certs[i]));
    Write("fuzz_certificate", std::string("attributes-") + names[i], attributes);
    if (i == 0) {
      for (int k = 0; k < 13; ++k) PutU16(attributes, 1099);
      Write("fuzz_certificate", "attributes-room", attributes);
    }
  }
  // Store folders: the certificate under its own name with a property as the store writes it,
  // beside another certificate; then registered again. A link and a folder in the place of the file.
  const std::string property =
      "# Key-provider information\nContainerName = \\\\@1\\fuzz%25x\nProviderName = Calvorin Base CSP "
      "V1.0\nProviderType = 1\nFlags = 0\nKeySpec = 2\n";
  const Bytes propertyBytes(property.begin(), property.end());
  const uint8_t storeFlags[] = {0x48, 0x08, 0x18, 0x28, 0x38, 0x4A};
  for (size_t i = 0; i < sizeof storeFlags; ++i) {
    Bytes seed = {1, storeFlags[i]};
    Append(seed, Piece16(certs[i % 4]));
    Append(seed, Piece16(certs[(i + 1) % 4]));
    Append(seed, Piece16(propertyBytes));
    Append(seed, Bytes{1, 0, 40, 1, 0, 40, 1, 0, 200});
    char name[32];
    std::snprintf(name, sizeof name, "store-%02X", storeFlags[i]);
    Write("fuzz_certificate", name, seed);
  }
  // Cache files: records of the two length forms, a zero record and a torn tail; cleared, and
  // appended to (both forms of the append), also at the most records.
  const uint8_t cacheFlags[] = {0x80, 0x81, 0x00, 0x40, 0x01, 0x82, 0x86, 0x06, 0x0A};
  for (uint8_t flags : cacheFlags) {
    Bytes seed = {2, flags, 4};
    for (const Bytes* c : {&certs[0], &certs[3], &certs[4]}) {
      seed.push_back(0);  // the certificate's own header
      Append(seed, Piece16(*c));
    }
    seed.push_back(0);
    PutU16(seed, 0);  // a record of zeros
    PutU16(seed, 0x2A11);
    Append(seed, Piece16(certs[1]));
    char name[32];
    std::snprintf(name, sizeof name, "cache-%02X", flags);
    Write("fuzz_certificate", name, seed);
  }
  // A link, a folder and a pipe in the place of the cache file, cleared and appended to; serials
  // with a separator, a control character, and at the longest that fits and one past it.
  const std::string fits(260 - 1 - (testsupport::RunFolder() + "/tmp/CVCertCache/CLVN7E3C86A3-.certc").size(), 'S');
  const struct {
    const char* name;
    uint8_t flags, how;
    std::string serial;
  } others[] = {{"cache-link", 0xA0, 0, ""},
                {"cache-folder", 0x20, 1, ""},
                {"cache-pipe", 0xA0, 2, ""},
                {"serial-separator", 0x20, 4, "../0123"},
                {"serial-control", 0x20, 4, "01\n23"},
                {"serial-longest", 0x20, 4, fits},
                {"serial-too-long", 0x20, 4, fits + "S"}};
  for (const auto& o : others) {
    Bytes seed = {2, o.flags, 1, 0};
    Append(seed, Piece16(certs[0]));
    PutU16(seed, 0);
    seed.push_back(o.how);
    Append(seed, Piece16(certs[3]));
    Append(seed, Piece8(o.serial));
    Write("fuzz_certificate", o.name, seed);
  }
}

// ---- Attribute templates ------------------------------------------------------------------------

// One template element of the fuzz target's input form (ObjectTemplateInput.h).
struct SeedElement {
  CK_ATTRIBUTE_TYPE type;
  uint8_t shape;  // 0 bytes, 1 longer bytes, 2 a word of the table, 3 a flag
  Bytes value;    // the bytes, the word's index, or the flag
};

Bytes SeedTemplate(const std::vector<SeedElement>& elements) {
  Bytes out{static_cast<uint8_t>(elements.size())};
  for (const SeedElement& e : elements) {
    out.push_back(fuzz::TypeIndex(e.type));
    out.push_back(e.shape);
    if (e.shape == 0) out.push_back(static_cast<uint8_t>(e.value.size()));
    if (e.shape == 1) PutU16(out, e.value.size());
    Append(out, e.value);
  }
  return out;
}

SeedElement Word(CK_ATTRIBUTE_TYPE type, CK_ULONG word) { return {type, 2, {fuzz::WordIndex(word)}}; }
SeedElement Flag(CK_ATTRIBUTE_TYPE type, bool on) { return {type, 3, {static_cast<uint8_t>(on)}}; }
SeedElement Text(CK_ATTRIBUTE_TYPE type, const std::string& s) { return {type, 0, Bytes(s.begin(), s.end())}; }
SeedElement Raw(CK_ATTRIBUTE_TYPE type, const Bytes& b) { return {type, 0, b}; }
SeedElement Filled(CK_ATTRIBUTE_TYPE type, size_t len, uint8_t b) { return {type, 0, Bytes(len, b)}; }

// The operations after the first fill: read a few attributes with a NULL value and with small
// buffers, copy with a new label, change the value, match on the class and read one type twice.
Bytes SeedOperations(CK_ULONG ulClass) {
  Bytes ops{2, 3};  // a query of three elements
  for (CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_LABEL, CKA_VALUE}) {
    ops.push_back(fuzz::TypeIndex(type));
    PutU16(ops, type == CKA_LABEL ? 0x8000 : 8);
  }
  ops.push_back(5);
  Append(ops, SeedTemplate({Text(CKA_LABEL, "copy")}));
  ops.push_back(0);
  Append(ops, SeedTemplate({Text(CKA_VALUE, "changed")}));
  ops.push_back(4);
  Append(ops, SeedTemplate({Word(CKA_CLASS, ulClass)}));
  ops.push_back(3);
  ops.push_back(fuzz::TypeIndex(CKA_LABEL));
  return ops;
}

void ObjectSeed(const std::string& name, uint8_t how, CK_ULONG ulClass, const std::vector<SeedElement>& elements) {
  Bytes seed{0x00, how};
  Append(seed, SeedTemplate(elements));
  Append(seed, SeedOperations(ulClass));
  Write("fuzz_object_template", name, seed);
}

// A template of every object class the factory knows (a class without a registered maker is
// refused until it lands), one per fill mode, and the attribute map on its own.
void ObjectTemplates() {
  const SeedElement session = Flag(CKA_TOKEN, false);
  ObjectSeed("data-create", 0, CKO_DATA,
             {Word(CKA_CLASS, CKO_DATA), session, Text(CKA_LABEL, "LABEL"), Text(CKA_APPLICATION, "APP"),
              Text(CKA_VALUE, "VAL"), Raw(CKA_OBJECT_ID, {0x06, 0x03, 0x2A, 0x03, 0x04})});
  ObjectSeed("data-novalue", 2, CKO_DATA, {Word(CKA_CLASS, CKO_DATA), session, Text(CKA_LABEL, "CONTAINER")});
  ObjectSeed("data-internal", 3, CKO_DATA,
             {Word(CKA_CLASS, CKO_DATA), session, Word(CKA_CV_OBJECT_FID, 0xEF61), Text(CKA_VALUE, "V")});
  ObjectSeed("cert-x509", 0, CKO_CERTIFICATE,
             {Word(CKA_CLASS, CKO_CERTIFICATE),
              Word(CKA_CERTIFICATE_TYPE, CKC_X_509),
              session,
              Text(CKA_ID, "id"),
              Text(CKA_LABEL, "cert"),
              {CKA_VALUE, 1, certfixtures::MakeCert({})}});
  ObjectSeed("cert-x509-bare", 0, CKO_CERTIFICATE,
             {Word(CKA_CLASS, CKO_CERTIFICATE), Word(CKA_CERTIFICATE_TYPE, CKC_X_509), session,
              Raw(CKA_SUBJECT, {0x30, 0x00}), Text(CKA_ID, "id"), Raw(CKA_VALUE, {0x30, 0x03, 0x02, 0x01, 0x01})});
  ObjectSeed("cert-attr", 0, CKO_CERTIFICATE,
             {Word(CKA_CLASS, CKO_CERTIFICATE), Word(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT), session,
              Raw(CKA_OWNER, {0x30, 0x00}), Raw(CKA_VALUE, {0x30, 0x00})});
  ObjectSeed("rsa-public", 0, CKO_PUBLIC_KEY,
             {Word(CKA_CLASS, CKO_PUBLIC_KEY), Word(CKA_KEY_TYPE, CKK_RSA), session, Filled(CKA_MODULUS, 128, 0xC5),
              Raw(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01}), Flag(CKA_VERIFY, true), Flag(CKA_ENCRYPT, true)});
  ObjectSeed("rsa-private-generate", 1, CKO_PRIVATE_KEY,
             {Word(CKA_CLASS, CKO_PRIVATE_KEY), Word(CKA_KEY_TYPE, CKK_RSA), session, Flag(CKA_PRIVATE, true),
              Flag(CKA_SIGN, true), Flag(CKA_DECRYPT, true), Flag(CKA_SENSITIVE, true), Text(CKA_ID, "k1")});
  ObjectSeed("rsa-public-generate", 4, CKO_PUBLIC_KEY,
             {Word(CKA_CLASS, CKO_PUBLIC_KEY), Word(CKA_KEY_TYPE, CKK_RSA), session, Word(CKA_MODULUS_BITS, 1024),
              Word(CKA_CV_CARD_ALGID, 8)});
  ObjectSeed("secret-des3", 0, CKO_SECRET_KEY,
             {Word(CKA_CLASS, CKO_SECRET_KEY), Word(CKA_KEY_TYPE, CKK_DES3), session, Filled(CKA_VALUE, 24, 0x3B),
              Flag(CKA_ENCRYPT, true), Flag(CKA_EXTRACTABLE, true)});
  ObjectSeed("secret-des3-generate", 1, CKO_SECRET_KEY,
             {Word(CKA_CLASS, CKO_SECRET_KEY), Word(CKA_KEY_TYPE, CKK_DES3), session, Word(CKA_VALUE_LEN, 24),
              Flag(CKA_EXTRACTABLE, true)});
  ObjectSeed("secret-rewritten-type", 1, CKO_SECRET_KEY,
             {Word(CKA_CLASS, CKO_SECRET_KEY), Word(CKA_KEY_TYPE, 0x201), session, Word(CKA_VALUE_LEN, 16)});
  ObjectSeed("secret-aes-novalue", 2, CKO_SECRET_KEY,
             {Word(CKA_CLASS, CKO_SECRET_KEY), Word(CKA_KEY_TYPE, CKK_AES), session, Word(CKA_VALUE_LEN, 32)});

  // The attribute map: a template with a valueless entry, then each operation once.
  Bytes map{0x80};
  Append(map, SeedTemplate({Text(CKA_LABEL, "L"), Word(CKA_CLASS, CKO_DATA), {CKA_ID, 6, {}}, Text(CKA_VALUE, "vv")}));
  const uint8_t label = fuzz::TypeIndex(CKA_LABEL), value = fuzz::TypeIndex(CKA_VALUE);
  Append(map, {0, label, 0, 2, 'M', 'N'});                    // replace
  Append(map, {1, fuzz::TypeIndex(CKA_SUBJECT), 0, 1, 'S'});  // add when absent
  Append(map, {2, value, 0, 4});                              // a value into four bytes
  Append(map, {3, label, 2});                                 // one value handed out
  Append(map, {4, label, 8});                                 // the whole map into eight elements
  Write("fuzz_object_template", "attribute-map", map);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_FOLDER\n");
    return 2;
  }
  g_root = argv[1];
  const std::string pristine = testsupport::RunFolder() + "/personalised.img";
  cardperso::PersoOptions options;
  options.layout = cardperso::Layout::Default;
  std::string why;
  if (!cardperso::PersonaliseImage(pristine, options, &why)) {
    std::fprintf(stderr, "cannot personalise a card: %s\n", why.c_str());
    return 1;
  }
  DeviceAnswers(pristine);
  CardImages();
  KeyBlobs();
  SharedCaches();
  Certificates();
  ObjectTemplates();
  return 0;
}
