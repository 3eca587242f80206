// Data objects on a simulated card: the record a token object writes into its data file and the
// table byte, the failures of the write, the stale file in the way, copies with storage of their
// own, "CONTAINER" objects, the validation and matching tables, and the record codec's bounds.
// The card's files are read back from the card with its own commands.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Object/CData.h"
#include "ZUZudaRudiri/Object/DataObjectRecord.h"
#include "support/Hex.h"

namespace {

using namespace tokentest;

// Attributes carry a pointer to their value, so these constants give the templates something with
// a lasting address to point at.
const CK_ULONG kClassData = CKO_DATA;
const CK_BBOOL kTrue = 1, kFalse = 0;

// Wraps a pointer and length without copying, so the value must outlive the attribute. The
// const_cast is there because CK_ATTRIBUTE holds a plain void*; only the buffer that Read passes
// is meant to be written through it.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}

// Gives each test a card, token and device of its own. Make and its shorthand create objects
// through the factory, Table and SetTable reach the table of used data files, and Fault makes a
// chosen card command fail.
class DataObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run here and again in TearDown, so that nothing kept under the shared serial number passes
    // from one test to the next.
    ForgetSerial(kSerial);
    PrepareDevCache(kSerial);
    token = MakeToken(card);
    device.reset(card.NewDevice());
  }
  void TearDown() override {
    // The token goes while device and card still exist, because the fixture's members are
    // destroyed only after TearDown.
    token->Release();
    ForgetSerial(kSerial);
  }

  // A data object made by the factory and created from the template.
  CK_RV Make(std::vector<CK_ATTRIBUTE> tmpl, CData** ppData) {
    *ppData = nullptr;
    // Creation takes two steps: the factory picks the object type from the template, then Create
    // fills the object and, for a token object, writes to the card. The same template serves both.
    IObject* pObject = nullptr;
    CK_ULONG n = tmpl.size();
    CK_RV rv = IObject::CreateIObject(device.get(), tmpl.data(), &n, &pObject);
    if (rv != CKR_OK) return rv;
    CData* pData = dynamic_cast<CData*>(pObject);
    EXPECT_NE(nullptr, pData);
    rv = pObject->Create(tmpl.data(), &n);
    if (rv != CKR_OK) {
      // A failed Create leaves the object with this helper, so it is deleted here and the caller
      // sees only the null pointer and the error code.
      delete pObject;
      return rv;
    }
    *ppData = pData;
    return CKR_OK;
  }
  // The usual token object: a 5-byte label, a 3-byte application, a 3-byte value.
  CK_RV MakeToken5(CData** ppData, const char* value = "VAL") {
    return Make({A(CKA_CLASS, &kClassData, 4), A(CKA_TOKEN, &kTrue, 1), A(CKA_LABEL, "LABEL", 5),
                 A(CKA_APPLICATION, "APP", 3), A(CKA_VALUE, value, 3)},
                ppData);
  }

  // Byte i of the table belongs to data file 0xEF61 + i. The resize gives exactly one byte per
  // data file, so the result can be compared with a ten-byte list.
  Bytes Table() {
    Bytes t = card.File(FID_DATAINFO);
    t.resize(CV_DATAOBJ_FILE_COUNT);
    return t;
  }
  void SetTable(const Bytes& t) {
    // A failed ASSERT in a helper ends the helper only; the calling test runs on and is marked as
    // failed.
    ASSERT_EQ(CVR_OK, device->WriteFile(FID_DATAINFO, 0, t.data(), static_cast<DWORD>(t.size()), CV_FILE_MODE_PLAIN));
  }
  // Makes a card command that matches the given bytes answer with the status word sw. The bytes
  // are written as pairs of hex digits, so "80E0" becomes 80 E0; an odd last digit would be
  // dropped by the loop condition.
  void Fault(const char* matchHex, uint16_t sw) {
    tokensim::Fault f;
    f.kind = tokensim::FaultKind::StatusWord;
    for (size_t i = 0; matchHex[i] && matchHex[i + 1]; i += 2)
      f.match.push_back(static_cast<uint8_t>(std::stoi(std::string(matchHex + i, 2), nullptr, 16)));
    f.sw = sw;
    card.engine->AddFault(f);
  }
  // Reads one attribute as a string. The length comes from ulValueLen as the call leaves it, not
  // from a terminating zero, so zero bytes inside a value are kept. Values must fit the 512-byte
  // buffer.
  std::string Read(CData* p, CK_ATTRIBUTE_TYPE type) {
    char buf[512] = {};
    CK_ATTRIBUTE a = A(type, buf, sizeof(buf));
    const CK_ULONG one = 1;
    EXPECT_EQ(CKR_OK, p->GetAttributeValue(&a, &one));
    return std::string(buf, a.ulValueLen);
  }

  // Members are destroyed in reverse order of declaration, so device, which was made by card, has
  // to stay declared after it.
  Card card;
  CToken* token = nullptr;
  std::unique_ptr<SimDevice> device;
};

TEST_F(DataObjectTest, TokenObjectWritesItsRecordIntoTheFirstFreeDataFile) {
  // The used byte behind the gap matters: the first zero is at index 2, giving file 0xEF61 + 2 =
  // 0xEF63, while a search for the end of the used bytes would give 0xEF65.
  SetTable({1, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  CData* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken5(&p));
  EXPECT_EQ(0xEF63, p->GetObjectFID());
  const Bytes file = card.File(0xEF63);
  ASSERT_EQ(46u, file.size());
  // The record is tag 01, a two-byte length with the high byte first, then elements built the same
  // way. The label takes 3 + 5 bytes, the application 3 + 3, the private flag 3 + 1, the empty
  // object id 3 and the value 3 + 3: 27 in all, or 0x1B. With the outer header that is 30 bytes,
  // and 16 zero bytes end the file.
  EXPECT_EQ(
      "01001B"
      "010005" +
          testsupport::Hex(Bytes{'L', 'A', 'B', 'E', 'L'}) + "020003" + testsupport::Hex(Bytes{'A', 'P', 'P'}) +
          "05000100"
          "030000"
          "040003" +
          testsupport::Hex(Bytes{'V', 'A', 'L'}) + std::string(32, '0'),
      testsupport::Hex(file));
  EXPECT_EQ((Bytes{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}), Table());
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, p->GetRecordSize(&size));
  // The record size counts the outer header and the elements, 3 + 27, but not the 16 zero bytes
  // behind them in the file.
  EXPECT_EQ(30u, size);

  // The record read back makes the same object, which is not written again and whose destroy
  // removes the file and frees its table byte.
  DataObjectParts parts;
  // The whole 46-byte file is passed in. The declared length of 27 ends the record, so the zero
  // bytes behind it do no harm.
  ASSERT_TRUE(ParseDataObjectRecord(file.data(), static_cast<DWORD>(file.size()), &parts));
  const WORD fid = 0xEF63;
  std::vector<CK_ATTRIBUTE> loaded = {A(CKA_CLASS, &kClassData, 4),
                                      A(CKA_TOKEN, &kTrue, 1),
                                      A(CKA_PRIVATE, &parts.bPrivate, 1),
                                      A(CKA_LABEL, parts.label.pb, parts.label.cb),
                                      A(CKA_APPLICATION, parts.application.pb, parts.application.cb),
                                      A(CKA_VALUE, parts.value.pb, parts.value.cb),
                                      A(CKA_CV_OBJECT_FID, &fid, 2)};
  CData* pLoaded = new CData(device.get());
  // Cleared just before the fill, so the check for an empty log covers that step alone. The file
  // id in the template marks the object as already stored.
  card.ClearLog();
  CK_ULONG n = loaded.size();
  ASSERT_EQ(CKR_OK, pLoaded->FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, loaded.data(), &n));
  EXPECT_TRUE(card.Commands().empty());
  EXPECT_EQ("APP", Read(pLoaded, CKA_APPLICATION));
  EXPECT_EQ("VAL", Read(pLoaded, CKA_VALUE));
  EXPECT_EQ("LABEL", Read(pLoaded, CKA_LABEL));
  // Renamed to "CONTAINER" with a container's name, it still removes only its own file.
  CK_ATTRIBUTE rename[] = {A(CKA_LABEL, "CONTAINER", 10), A(CKA_VALUE, "box", 3)};
  const CK_ULONG two = 2;
  ASSERT_EQ(CKR_OK, pLoaded->SetAttributeValue(rename, &two));
  // Destroy is the last use of an object in these tests: it gives up the storage, and no delete
  // follows it. A plain delete leaves the card as it is.
  pLoaded->Destroy();
  EXPECT_TRUE(card.File(0xEF63).empty());
  EXPECT_EQ((Bytes{1, 1, 0, 1, 0, 0, 0, 0, 0, 0}), Table());
  delete p;  // the same storage: leaving memory only

  // A file id from a template names only a data file.
  for (WORD other : {WORD{0xEF02}, WORD{0xEF21}, WORD{0xEF60}, WORD{0xEF6B}}) {
    const WORD bad = other;
    // The ten table bytes stand for files 0xEF61 to 0xEF6A. So 0xEF60 and 0xEF6B are the nearest
    // ids outside the range on either side, and the other two belong to other files of the card.
    CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kClassData, 4), A(CKA_TOKEN, &kTrue, 1), A(CKA_VALUE, "v", 1),
                        A(CKA_CV_OBJECT_FID, &bad, 2)};
    const CK_ULONG four = 4;
    CData* pBad = new CData(device.get());
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, pBad->FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, t, &four))
        << std::hex << bad;
    // A refused id must not stay in the object, or a later Destroy could go for a file that is not
    // a data file.
    EXPECT_EQ(0, pBad->GetObjectFID());
    delete pBad;
  }
  EXPECT_EQ(1590u, card.File(0xEF02).size());
}

// Creating a token object sends three steps in order: create the file, write the record, set the
// table byte. Each case breaks one of them and expects the steps before it to be undone, so
// neither a file nor a used byte is left.
TEST_F(DataObjectTest, WriteFailuresLeaveNoFileAndNoTableByte) {
  struct Case {
    const char* name;
    const char* match;  // the command that fails
    CK_RV rv;
  };
  // The matches follow the commands byte by byte. In the record write, 00D6 is the update command,
  // 0000 the offset, 1E the 30 bytes of the record and 01001B its header. The table write sends
  // one byte, 01, at offset 0. Changing the values in MakeToken5 changes these lengths, and the
  // faults would no longer match.
  const Case cases[] = {
      {"create file", "80E002000B00EF61", 0x30},
      {"record write", "00D600001E01001B", 0x20},
      {"table byte", "00D600000101", 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the fault of the previous case would still be set, and an earlier step than the
    // intended one could fail.
    card.engine->ClearFaults();
    // Every case uses the same status word, so the different results, 0x30 for the file and 0x20
    // for the writes, come from the step that failed.
    Fault(c.match, 0x6A84);
    CData* p = nullptr;
    EXPECT_EQ(c.rv, MakeToken5(&p));
    EXPECT_EQ(nullptr, p);
    EXPECT_TRUE(card.File(0xEF61).empty());
    EXPECT_EQ(Bytes(10, 0), Table());
  }
  card.engine->ClearFaults();

  // A full table: nothing is created.
  SetTable(Bytes(10, 1));
  // Cleared after SetTable, because filling the table is itself an update command and would be
  // counted below.
  card.ClearLog();
  CData* p = nullptr;
  EXPECT_EQ(0x31u, MakeToken5(&p));
  EXPECT_EQ(0u, card.CountCommands("80E0"));
  EXPECT_EQ(0u, card.CountCommands("00D6"));
}

// The table says the first slot is free, yet its file exists. The table decides which slot is
// taken, and the old file must give way.
TEST_F(DataObjectTest, StaleFileInTheWayIsReplaced) {
  ASSERT_EQ(CVR_OK, device->CreateBinaryFile2(0xEF61, 256));
  const Bytes junk(256, 0xAA);
  // The filler is not zero, so old content would show up in the last 16 bytes checked below.
  ASSERT_EQ(CVR_OK, device->WriteFile(0xEF61, 0, junk.data(), 256, CV_FILE_MODE_PLAIN));
  CData* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken5(&p));
  EXPECT_EQ(0xEF61, p->GetObjectFID());
  const Bytes file = card.File(0xEF61);
  // A size of 46 instead of 256 shows that the file was made anew and not just written over.
  ASSERT_EQ(46u, file.size());
  EXPECT_EQ(0x01, file[0]);
  EXPECT_EQ(Bytes(16, 0), Bytes(file.end() - 16, file.end()));
  EXPECT_EQ(1, Table()[0]);
  p->Destroy();
}

TEST_F(DataObjectTest, TokenCopyHasStorageOfItsOwn) {
  CData* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken5(&p));
  const CK_ULONG two = 2;
  // The copy takes these two attributes from the template and the rest, such as the application,
  // from its source.
  CK_ATTRIBUTE change[] = {A(CKA_VALUE, "NEW", 3), A(CKA_OBJECT_ID, "\x06\x01\x01", 3)};
  IObject* pCopyObj = nullptr;
  ASSERT_EQ(CKR_OK, p->Copy(change, &two, &pCopyObj));
  CData* pCopy = dynamic_cast<CData*>(pCopyObj);
  ASSERT_NE(nullptr, pCopy);
  EXPECT_EQ(0xEF62, pCopy->GetObjectFID());
  EXPECT_EQ((Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}), Table());
  EXPECT_EQ("APP", Read(pCopy, CKA_APPLICATION));
  EXPECT_EQ("NEW", Read(pCopy, CKA_VALUE));
  EXPECT_EQ("VAL", Read(p, CKA_VALUE));
  const Bytes copyFile = card.File(0xEF62);
  // The new value is as long as the old one, so only the 3-byte object id adds to the size: 30 + 3
  // = 33, and 16 zero bytes make 49.
  ASSERT_EQ(49u, copyFile.size());  // 33-byte record with the object id

  pCopy->Destroy();
  EXPECT_TRUE(card.File(0xEF62).empty());
  EXPECT_EQ(46u, card.File(0xEF61).size());
  EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Table());

  // A session copy of the token object leaves the card alone, in every operation.
  const CK_ULONG one = 1;
  CK_ATTRIBUTE toSession = A(CKA_TOKEN, &kFalse, 1);
  // The log is checked only after the copy has been made, read and destroyed. The source is
  // destroyed after that check, since removing its file does send commands.
  card.ClearLog();
  ASSERT_EQ(CKR_OK, p->Copy(&toSession, &one, &pCopyObj));
  pCopy = dynamic_cast<CData*>(pCopyObj);
  EXPECT_EQ(0, pCopy->GetObjectFID());
  EXPECT_EQ("VAL", Read(pCopy, CKA_VALUE));
  pCopy->Destroy();
  EXPECT_TRUE(card.Commands().empty());
  p->Destroy();
  EXPECT_EQ(Bytes(10, 0), Table());
}

TEST_F(DataObjectTest, SessionObjectNeverTouchesTheCard) {
  card.ClearLog();
  CData* p = nullptr;
  // The template has no CKA_TOKEN, and an object is a session object unless it asks to be stored.
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassData, 4), A(CKA_LABEL, "s", 1), A(CKA_VALUE, "v", 1)}, &p));
  const CK_ULONG one = 1;
  CK_ATTRIBUTE v = A(CKA_VALUE, "w", 1);
  EXPECT_EQ(CKR_OK, p->SetAttributeValue(&v, &one));
  IObject* pCopy = nullptr;
  ASSERT_EQ(CKR_OK, p->Copy(&v, &one, &pCopy));
  pCopy->Destroy();
  p->Destroy();
  EXPECT_TRUE(card.Commands().empty());
}

TEST_F(DataObjectTest, SetChangesMemoryOnly) {
  CData* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken5(&p));
  const Bytes before = card.File(0xEF61);
  const CK_ULONG one = 1;
  CK_ATTRIBUTE v = A(CKA_VALUE, "CHANGED", 7);
  card.ClearLog();
  EXPECT_EQ(CKR_OK, p->SetAttributeValue(&v, &one));
  EXPECT_EQ(0u, card.CountCommands("00D6"));
  EXPECT_EQ("CHANGED", Read(p, CKA_VALUE));
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, p->GetObjectSize(&size));
  // The object size is the length of the value alone, 7 for "CHANGED", unlike GetRecordSize, which
  // counts the whole record.
  EXPECT_EQ(7u, size);
  // The card still holds "VAL" after the change, so an object loaded from this file would show the
  // old value.
  EXPECT_EQ(before, card.File(0xEF61));
  p->Destroy();
}

TEST_F(DataObjectTest, ContainerObjectCreatesTheContainerAndNoRecord) {
  CData* p = nullptr;
  // The label's length of 10 takes in its terminating zero, and the 4 bytes of the value are the
  // name "box" with one zero.
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassData, 4), A(CKA_TOKEN, &kTrue, 1), A(CKA_LABEL, "CONTAINER", 10),
                          A(CKA_VALUE, "box\0", 4)},
                         &p));
  EXPECT_EQ(Bytes(10, 0), Table());
  EXPECT_TRUE(card.File(0xEF61).empty());
  ContainerRecord record;
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerRecord(device.get(), 0, &record));
  // The name stands at the start of the record, so the record can be read as a string.
  EXPECT_STREQ("box", reinterpret_cast<const char*>(&record));
  for (WORD fid : {0xEF21, 0xEF22, 0xEF11, 0xEF12}) EXPECT_EQ(CVR_OK, device->SelectFile(fid)) << std::hex << fid;
  // A delete, not Destroy, which would remove the new container from the card.
  delete p;
}

TEST_F(DataObjectTest, DestroyingAContainerObjectDeletesExactlyThatContainer) {
  // "ABC" first: a search by prefix would take it for "AB".
  const char* names[] = {"ABC", "AB"};
  for (BYTE i = 0; i < 2; ++i) {
    ContainerRecord record = {};
    std::strcpy(record.name, names[i]);
    record.bState = CV_CONTAINER_STATE_CREATED;
    // Both containers get real files and records, so the checks at the end can tell which of the
    // two was removed.
    ASSERT_EQ(CVR_OK, device->CreateContainerFiles(i, 1));
    ASSERT_EQ(CVR_OK, IContainer::WriteContainerRecord(device.get(), i, &record));
  }
  // The object as the loader makes it for the container in record 1.
  const WORD loaded = 1;
  // For a container object the file id attribute carries the index of the container's record, here
  // 1. An ordinary data object would be refused with such a value.
  std::vector<CK_ATTRIBUTE> tmpl = {A(CKA_CLASS, &kClassData, 4), A(CKA_TOKEN, &kTrue, 1),
                                    A(CKA_MODIFIABLE, &kTrue, 1), A(CKA_LABEL, "CONTAINER", 10),
                                    A(CKA_VALUE, "AB\0", 3),      A(CKA_CV_OBJECT_FID, &loaded, 2)};
  CData* p = new CData(device.get());
  CK_ULONG n = tmpl.size();
  ASSERT_EQ(CKR_OK, p->FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, tmpl.data(), &n));
  EXPECT_TRUE(p->IsContainerObject());

  // A token copy would be a second object of the same container: refused, nothing changes.
  IObject* pCopy = nullptr;
  const CK_ULONG one = 1;
  // The object is already modifiable, so this template changes nothing: the copy would keep the
  // label, the name and the place on the token.
  CK_ATTRIBUTE modifiable = A(CKA_MODIFIABLE, &kTrue, 1);
  EXPECT_EQ(CVR_CONTAINER_EXISTS, p->Copy(&modifiable, &one, &pCopy));

  p->Destroy();
  ContainerRecord record;
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerRecord(device.get(), 0, &record));
  EXPECT_STREQ("ABC", reinterpret_cast<const char*>(&record));
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerRecord(device.get(), 1, &record));
  EXPECT_TRUE(ContainerRecordIsFree(record));
  EXPECT_EQ(CVR_OK, device->SelectFile(0xEF21));
  // The container in record 0 has files from 0xEF21 and the one in record 1 from 0xEF23. The first
  // must still be selectable and the second gone.
  EXPECT_NE(CVR_OK, device->SelectFile(0xEF23));
}

TEST_F(DataObjectTest, ValidationTable) {
  CData* p = nullptr;
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassData, 4), A(CKA_VALUE, "v", 1)}, &p));
  CData* pFixed = nullptr;
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassData, 4), A(CKA_MODIFIABLE, &kFalse, 1)}, &pFixed));
  struct Case {
    CData* obj;
    CK_ULONG mode;
    CK_ATTRIBUTE_TYPE type;
    CK_RV rv;
  };
  // Set refuses the class and the token, private and modifiable flags, while a copy may choose the
  // private flag anew. An object that is not modifiable refuses every set tried here but can still
  // be copied with a new value. Modes other than set, create and copy are bad arguments, whatever
  // the attribute.
  const Case cases[] = {
      {p, SAFE_OBJ_ATTR_SET, CKA_VALUE, CKR_OK},
      {p, SAFE_OBJ_ATTR_SET, CKA_APPLICATION, CKR_OK},
      {p, SAFE_OBJ_ATTR_SET, CKA_OBJECT_ID, CKR_OK},
      {p, SAFE_OBJ_ATTR_SET, CKA_LABEL, CKR_OK},
      {p, SAFE_OBJ_ATTR_SET, CKA_PRIVATE, CKR_ATTRIBUTE_READ_ONLY},
      {p, SAFE_OBJ_ATTR_SET, CKA_TOKEN, CKR_ATTRIBUTE_READ_ONLY},
      {p, SAFE_OBJ_ATTR_SET, CKA_MODIFIABLE, CKR_ATTRIBUTE_READ_ONLY},
      {p, SAFE_OBJ_ATTR_SET, CKA_CLASS, CKR_ATTRIBUTE_READ_ONLY},
      {p, SAFE_OBJ_ATTR_SET, CKA_SUBJECT, CKR_ATTRIBUTE_TYPE_INVALID},
      {p, SAFE_OBJ_ATTR_CREATE, CKA_VALUE, CKR_OK},
      {p, SAFE_OBJ_ATTR_COPY, CKA_OBJECT_ID, CKR_OK},
      {p, SAFE_OBJ_ATTR_COPY, CKA_PRIVATE, CKR_OK},
      {p, 0, CKA_VALUE, CKR_ARGUMENTS_BAD},
      {p, SAFE_OBJ_ATTR_GENERATE, CKA_VALUE, CKR_ARGUMENTS_BAD},
      {p, SAFE_OBJ_ATTR_NOVALUE, CKA_VALUE, CKR_ARGUMENTS_BAD},
      {p, 6, CKA_VALUE, CKR_ARGUMENTS_BAD},
      {pFixed, SAFE_OBJ_ATTR_SET, CKA_VALUE, CKR_ATTRIBUTE_READ_ONLY},
      {pFixed, SAFE_OBJ_ATTR_SET, CKA_LABEL, CKR_ATTRIBUTE_READ_ONLY},
      {pFixed, SAFE_OBJ_ATTR_COPY, CKA_VALUE, CKR_OK},
  };
  const CK_BYTE b = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " type 0x" << std::hex << c.type);
    // The class gets its real four-byte value and the others a single byte, so that the result
    // depends on mode and type and not on a malformed value.
    CK_ATTRIBUTE a =
        A(c.type, c.type == CKA_CLASS ? static_cast<const void*>(&kClassData) : &b, c.type == CKA_CLASS ? 4 : 1);
    const CK_ULONG one = 1;
    EXPECT_EQ(c.rv, c.obj->IsValidateAttribute(&c.mode, &a, &one));
  }
  const CK_ULONG mode = SAFE_OBJ_ATTR_SET, zero = 0;
  CK_ATTRIBUTE a = A(CKA_VALUE, "x", 1);
  // An empty template is a bad argument too, with or without a pointer.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p->IsValidateAttribute(&mode, &a, &zero));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p->IsValidateAttribute(&mode, nullptr, &zero));
  p->Destroy();
  pFixed->Destroy();
}

TEST_F(DataObjectTest, MatchByPrefixTable) {
  CData* p = nullptr;
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassData, 4), A(CKA_APPLICATION, "abc", 3), A(CKA_VALUE, "xyz", 3)}, &p));
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    const char* value;
    bool match;
  };
  // The stored value must begin with the searched one. For "abc", "ab" matches; "abcde" is longer
  // than the value, and "b" occurs in it but not at its start.
  const Case cases[] = {
      {CKA_APPLICATION, "ab", true},  {CKA_APPLICATION, "abc", true}, {CKA_APPLICATION, "abcde", false},
      {CKA_APPLICATION, "b", false},  {CKA_VALUE, "x", true},         {CKA_VALUE, "xyzz", false},
      {CKA_OBJECT_ID, "\x06", false},  // the object has no identifier
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CK_ATTRIBUTE a = A(c.type, c.value, std::strlen(c.value));
    const CK_ULONG one = 1;
    EXPECT_EQ(c.match, p->Match(&a, &one));
  }
  CK_ATTRIBUTE both[] = {A(CKA_APPLICATION, "ab", 2), A(CKA_CLASS, &kClassData, 4)};
  const CK_ULONG two = 2;
  EXPECT_TRUE(p->Match(both, &two));
  p->Destroy();
}

TEST_F(DataObjectTest, LengthsBeyondTheCardsSixteenBitsAreRefused) {
  // One value over 65535 bytes is refused when stored; values that fit alone but not together in
  // the record and its file are refused before any card command.
  const std::vector<CK_BYTE> huge(0x10000, 'h'), big(0xFFE0, 'b');
  CData* p = nullptr;
  // 0x10000 is 65536, one more than a 16-bit length can hold. The template asks for no token
  // storage, so the limit holds for session objects as well.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
            Make({A(CKA_CLASS, &kClassData, 4), A(CKA_VALUE, huge.data(), huge.size())}, &p));
  card.ClearLog();
  // Each length fits by itself. The record needs 19 bytes of headers and private flag, 3 for the
  // application and 65504 for the value: 65526. The 16 zero bytes bring the file to 65542, which
  // is over 65535.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, Make({A(CKA_CLASS, &kClassData, 4), A(CKA_TOKEN, &kTrue, 1),
                                               A(CKA_APPLICATION, "app", 3), A(CKA_VALUE, big.data(), big.size())},
                                              &p));
  EXPECT_TRUE(card.Commands().empty());
  // A session object keeps such values.
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassData, 4), A(CKA_VALUE, big.data(), big.size())}, &p));
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, p->GetObjectSize(&size));
  EXPECT_EQ(big.size(), size);
  p->Destroy();
}

TEST(DataObjectRecordTest, ParseIsBoundedByTheBytesHeld) {
  struct Case {
    const char* name;
    Bytes record;
    bool ok;
  };
  // Both the bytes held and the declared length are limits. The third record has its five letters
  // in the buffer but declares only 3 bytes, enough for the element's header alone. In the fourth,
  // 0x0A covers 4 bytes of unknown tag 9 and 6 of the value, which is still found. The fifth ends
  // inside a three-byte element header, and the last starts with the wrong tag.
  const Case cases[] = {
      {"empty elements", {1, 0, 0x0D, 1, 0, 0, 2, 0, 0, 5, 0, 1, 1, 3, 0, 0, 4, 0, 0}, true},
      {"declared past the bytes", {1, 0, 0x20, 1, 0, 0}, false},
      {"element past the declared length", {1, 0, 3, 1, 0, 5, 'a', 'b', 'c', 'd', 'e'}, false},
      {"unknown tag skipped", {1, 0, 0x0A, 9, 0, 1, 'z', 4, 0, 3, 'v', 'a', 'l'}, true},
      {"trailing partial header", {1, 0, 2, 1, 0}, false},
      {"not a record", {2, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataObjectParts parts;
    EXPECT_EQ(c.ok, ParseDataObjectRecord(c.record.data(), static_cast<DWORD>(c.record.size()), &parts));
  }
  DataObjectParts parts;
  // Picks the record with the unknown tag by its position, so a case added before it would shift
  // this index.
  const Bytes r = cases[3].record;
  ASSERT_TRUE(ParseDataObjectRecord(r.data(), static_cast<DWORD>(r.size()), &parts));
  EXPECT_EQ(3u, parts.value.cb);
  EXPECT_EQ(0, std::memcmp(parts.value.pb, "val", 3));

  // Building and parsing agree; a record whose file would pass 65535 bytes is not built.
  const Bytes label = {'L'}, value(100, 'v');
  DataObjectParts in;
  in.label = {label.data(), 1};
  in.value = {value.data(), 100};
  in.bPrivate = 1;
  std::vector<BYTE> built;
  ASSERT_TRUE(BuildDataObjectRecord(in, &built));
  // The outer header takes 3 bytes, the five element headers 15 and the private flag 1; with 1
  // byte of label and 100 of value that is 120. The 16 zero bytes of the file are not part of the
  // built record.
  EXPECT_EQ(120u, built.size());
  ASSERT_TRUE(ParseDataObjectRecord(built.data(), static_cast<DWORD>(built.size()), &parts));
  EXPECT_EQ(1, parts.bPrivate);
  EXPECT_EQ(100u, parts.value.cb);
  // The largest value that fits beside a 1-byte label: 65535 less 16 zero bytes, 19 fixed bytes
  // and the label leaves 65499, so the file is exactly 65535 bytes long.
  const Bytes fits(0xFFFF - 16 - 19 - 1, 'f');
  in.value = {fits.data(), static_cast<DWORD>(fits.size())};
  EXPECT_TRUE(BuildDataObjectRecord(in, &built));
  // Moves the one byte from the label to the application. The total stays the same, so the record
  // is still built.
  in.label = {label.data(), 0};
  in.application = {label.data(), 1};
  EXPECT_TRUE(BuildDataObjectRecord(in, &built));
  // One byte more, in yet another element, takes the file to 65536 bytes, and the record is
  // refused.
  in.objectId = {label.data(), 1};
  EXPECT_FALSE(BuildDataObjectRecord(in, &built));
}

}  // namespace
