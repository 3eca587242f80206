/*
 * Runs the commands that select, read, write, create, describe and delete the card's files, and
 * those for its label, data objects and erasure. The files form a tree owned by the image, each
 * parent owning its children, while ctx.vol holds plain pointers to the current DF and EF. Code
 * that removes files therefore has to clear those pointers too, through ctx.Forget or directly.
 * Reading and updating work on the EF selected before, and creating and deleting start from the
 * current DF. Changes to the image set ctx.dirty.
 */
#include "engine/FileCommands.h"

#include <algorithm>
#include <cstring>

namespace tokensim {
namespace {

// Plain reads and updates of these two types are refused whatever their access bytes say.
bool IsProtected(const CardFile* ef) { return ef->type == EF_PRIVATE_KEY || ef->type == EF_KEY_FILE; }

}  // namespace

bool FileCommands::Handle(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.cla == 0x00) {
    switch (a.ins) {
      case 0xA4:
        Select(ctx, a, ans);
        return true;
      case 0xB0:
        ReadBinary(ctx, a, ans);
        return true;
      case 0xD6:
        UpdateBinary(ctx, a, ans);
        return true;
      default:
        return false;
    }
  }
  if (a.cla != 0x80) return false;
  switch (a.ins) {
    case 0x34:
      FileInfo(ctx, a, ans);
      return true;
    case 0xE0:
      Create(ctx, a, ans);
      return true;
    case 0xEE:
      Delete(ctx, a, ans);
      return true;
    case 0xA6:
      // The comma runs Fail and then returns true: the command belongs here even though it failed.
      if (!ctx.vol->currentDF) return ans.Fail(SW_FILE_NOT_FOUND), true;
      PutU16(ans.data, ctx.vol->currentDF->fid);
      FitLe(ctx, a, ans);
      return true;
    case 0x2A:
      // Card initialisation value: accepted and ignored.
      if (a.data.size() != 8) ans.Fail(SW_WRONG_LENGTH);
      return true;
    case 0x32:
      GetData(ctx, a, ans);
      return true;
    case 0x30:
      SetLabel(ctx, a, ans);
      return true;
    case 0x0E:
      Erase(ctx, a, ans);
      return true;
    case 0x26: {
      // Card value: the free capacity in KiB.
      const uint32_t kib = std::min<uint32_t>(ctx.FreeBytes() / 1024, 0xFFFF);
      PutU16(ans.data, static_cast<uint16_t>(kib));
      FitLe(ctx, a, ans);
      return true;
    }
    default:
      return false;
  }
}

// Resolves an id as seen from the current DF: the master file, the DF itself, its children, its
// parent, then DFs beside it. The first match wins, since an id need only be unique within its DF.
// An EF is found only as a child of the current DF, so the current EF belongs to the current DF.
CardFile* FileCommands::Find(const CardContext& ctx, uint16_t fid) {
  CardFile* mf = ctx.image.mf.get();
  if (!mf) return nullptr;
  if (fid == 0x3F00) return mf;
  CardFile* df = ctx.vol->currentDF;
  if (!df) return nullptr;
  if (df->fid == fid) return df;
  if (CardFile* c = df->Child(fid)) return c;
  CardFile* parent = df->parent;
  if (parent) {
    if (parent->fid == fid) return parent;
    // Siblings: an application DF next to the current one.
    CardFile* s = parent->Child(fid);
    if (s && s->isDF) return s;
  }
  return nullptr;
}

void FileCommands::Select(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  if (a.data.size() != 2) return ans.Fail(SW_WRONG_LENGTH);
  CardFile* f = Find(ctx, GetU16(a.data.data()));
  if (!f) return ans.Fail(SW_FILE_NOT_FOUND);
  // Selecting a DF, even the current one again, drops the current EF and the security state.
  // Selecting an EF keeps both the DF and the security state.
  if (f->isDF) {
    ctx.vol->currentDF = f;
    ctx.vol->currentEF = nullptr;
    ctx.vol->ClearSecurity();
    // FCI: 6F L 84 n name.
    ans.data = {0x6F, static_cast<uint8_t>(2 + f->name.size()), 0x84, static_cast<uint8_t>(f->name.size())};
    // The outer length also counts the inner tag and length bytes: a 16-byte name is preceded by
    // 6F 12 84 10.
    ans.data.insert(ans.data.end(), f->name.begin(), f->name.end());
  } else {
    ctx.vol->currentEF = f;
  }
}

void FileCommands::FileInfo(CardContext& ctx, const Apdu& a, Answer& ans) {
  const CardFile* f = nullptr;
  switch (a.p1) {
    case 0x00:
      f = ctx.vol->currentDF;
      break;
    case 0x01:
      f = ctx.vol->currentEF;
      break;
    case 0x02:
      f = ctx.image.mf.get();
      break;
    default:
      return ans.Fail(SW_WRONG_P1P2);
  }
  if (!f) return ans.Fail(SW_FILE_NOT_FOUND);
  // fid, size, type (38 for a DF), a0 to a4.
  PutU16(ans.data, f->fid);
  // The size is held in 32 bits but answered in two bytes, hence the cap.
  PutU16(ans.data, static_cast<uint16_t>(std::min<uint32_t>(f->size, 0xFFFF)));
  ans.data.push_back(f->isDF ? 0x38 : f->type);
  // Only the first five attribute bytes are answered, which makes 10 bytes in all; the last two
  // are never shown here.
  ans.data.insert(ans.data.end(), f->attr, f->attr + 5);
  FitLe(ctx, a, ans);
}

void FileCommands::ReadBinary(CardContext& ctx, const Apdu& a, Answer& ans) {
  const CardFile* ef = ctx.vol->currentEF;
  if (!a.data.empty()) return ans.Fail(SW_WRONG_LENGTH);
  if (!ef) return ans.Fail(SW_NO_CURRENT_EF);
  if (IsProtected(ef)) return ans.Fail(SW_SECURITY);
  // Reads P1 and P2 as one 16-bit offset, which needs p2 to follow p1 directly in Apdu.
  const uint32_t off = GetU16(&a.p1);
  if (off >= ef->size) return ans.Fail(SW_OFFSET);
  // A read past the end is cut short. With a size of 100, offset 90 and Le 16, 10 bytes remain;
  // FitLe then answers them, or 6C 0A in T=0 mode.
  const size_t n = std::min<size_t>(a.Le(), ef->size - off);
  ans.data.assign(ef->data.begin() + off, ef->data.begin() + off + n);
  FitLe(ctx, a, ans);
}

void FileCommands::UpdateBinary(CardContext& ctx, const Apdu& a, Answer& ans) {
  CardFile* ef = ctx.vol->currentEF;
  if (!ef) return ans.Fail(SW_NO_CURRENT_EF);
  if (IsProtected(ef)) return ans.Fail(SW_SECURITY);
  if (a.data.empty()) return ans.Fail(SW_WRONG_LENGTH);
  const uint32_t off = GetU16(&a.p1);
  // An update never makes a file grow: at offset 90 of 100 bytes, at most 10 fit. The offset is
  // tested first so that the subtraction cannot wrap.
  if (off >= ef->size || a.data.size() > ef->size - off) return ans.Fail(SW_OFFSET);
  std::copy(a.data.begin(), a.data.end(), ef->data.begin() + off);
  ctx.dirty = true;
}

void FileCommands::Create(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  switch (a.p1) {
    case 0x00:
      return CreateMF(ctx, a, ans);
    case 0x01:
      return CreateDF(ctx, a, ans);
    case 0x02:
      return CreateEF(ctx, a, ans);
    default:
      return ans.Fail(SW_WRONG_P1P2);
  }
}

void FileCommands::CreateMF(CardContext& ctx, const Apdu& a, Answer& ans) {
  // fid size a0-a3 FF|00 name [00]
  if (a.data.size() != 0x17 && a.data.size() != 0x18) return ans.Fail(SW_WRONG_LENGTH);
  if (ctx.image.mf) return ans.Fail(SW_FILE_EXISTS);
  if (GetU16(a.data.data()) != 0x3F00) return ans.Fail(SW_WRONG_DATA);
  auto mf = std::make_unique<CardFile>();
  mf->isDF = true;
  mf->fid = 0x3F00;
  mf->size = GetU16(a.data.data() + 2);
  memcpy(mf->attr, a.data.data() + 4, 5);
  // The command carries no values for the last two attributes, so they are set to FF.
  mf->attr[5] = mf->attr[6] = 0xFF;
  size_t end = a.data.size();
  // With 23 bytes the name has 14. With 24, a closing 00 is dropped and again leaves 14, while any
  // other last byte belongs to a 15-byte name.
  if (end == 0x18 && a.data[end - 1] == 0x00) --end;
  mf->name.assign(a.data.begin() + 9, a.data.begin() + end);
  CardContext::AddMakerKeys(mf.get());
  ctx.image.mf = std::move(mf);
  // Taken from the image because the local pointer is empty after the move. The new master file
  // becomes the current DF at once.
  ctx.vol->currentDF = ctx.image.mf.get();
  ctx.vol->currentEF = nullptr;
  ctx.dirty = true;
}

void FileCommands::CreateDF(CardContext& ctx, const Apdu& a, Answer& ans) {
  // fid size a0-a3 FF name
  if (a.data.size() < 10 || a.data.size() > 9 + 16) return ans.Fail(SW_WRONG_LENGTH);
  CardFile* df = ctx.vol->currentDF;
  if (!df) return ans.Fail(SW_FILE_NOT_FOUND);
  const uint16_t fid = GetU16(a.data.data());
  // The id must differ from the DF's own and from those of its children, or Find could not reach
  // the new file. 3F00 is reserved because Find resolves it to the master file before anything
  // else.
  if (fid == 0x3F00 || fid == df->fid || df->Child(fid)) return ans.Fail(SW_FILE_EXISTS);
  auto f = std::make_unique<CardFile>();
  f->isDF = true;
  f->fid = fid;
  f->size = GetU16(a.data.data() + 2);
  memcpy(f->attr, a.data.data() + 4, 5);
  f->attr[5] = f->attr[6] = 0xFF;
  f->name.assign(a.data.begin() + 9, a.data.end());
  // The parent link has to be set before the move below, which leaves f empty. The new DF is not
  // selected.
  f->parent = df;
  df->children.push_back(std::move(f));
  ctx.dirty = true;
}

void FileCommands::CreateEF(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.data.empty()) return ans.Fail(SW_WRONG_LENGTH);
  const uint8_t type = a.data[0];
  // Type, id and size take five bytes; nine attribute bytes follow for a private key file (14 in
  // all) and six for the others (11).
  const size_t want = type == EF_PRIVATE_KEY ? 0x0E : 0x0B;
  if (type > 0x04 && type != EF_KEY_FILE) return ans.Fail(SW_WRONG_DATA);
  if (a.data.size() != want) return ans.Fail(SW_WRONG_LENGTH);
  CardFile* df = ctx.vol->currentDF;
  if (!df) return ans.Fail(SW_FILE_NOT_FOUND);
  const uint16_t fid = GetU16(a.data.data() + 1);
  const uint32_t size = GetU16(a.data.data() + 3);
  if (fid == 0x3F00 || fid == df->fid || df->Child(fid)) return ans.Fail(SW_FILE_EXISTS);
  // Checked before the content is allocated, so a refused file leaves nothing behind.
  if (size > ctx.FreeBytes()) return ans.Fail(SW_NO_SPACE);
  auto f = std::make_unique<CardFile>();
  f->fid = fid;
  f->type = type;
  f->size = size;
  const uint8_t* p = a.data.data() + 5;
  if (type == EF_PRIVATE_KEY) {
    // a0-a3 FF 00 a5 00 a6
    memcpy(f->attr, p, 4);
    f->attr[4] = p[4];
    f->attr[5] = p[6];
    f->attr[6] = p[8];
  } else if (type == EF_KEY_FILE) {
    // a0-a3 FF 00
    memcpy(f->attr, p, 5);
    f->attr[5] = f->attr[6] = 0xFF;
  } else {
    // a0-a4 00
    memcpy(f->attr, p, 5);
    f->attr[5] = f->attr[6] = 0xFF;
  }
  // The content gets its full length now. Reads and updates check only size before they index
  // data, so the two must stay equal.
  f->data.assign(size, ctx.options.fillFF ? 0xFF : 0x00);
  f->parent = df;
  df->children.push_back(std::move(f));
  ctx.dirty = true;
}

// P2 = 00 deletes a DF by id, or empties the current DF when no id is given; P2 = 01 deletes an EF
// of the current DF.
void FileCommands::Delete(CardContext& ctx, const Apdu& a, Answer& ans) {
  CardFile* df = ctx.vol->currentDF;
  if (a.p1 != 0x00 || a.p2 > 0x01) return ans.Fail(SW_WRONG_P1P2);
  if (!df) return ans.Fail(SW_FILE_NOT_FOUND);
  if (a.p2 == 0x00 && a.data.empty()) {
    // Empty the current DF: its files and key records go, the DF stays selected.
    if (ctx.options.strict && !ctx.vol->soVerified) return ans.Fail(SW_SECURITY);
    // Forget needs the file to exist still, so it runs before the children are destroyed.
    for (auto& c : df->children) ctx.Forget(c.get());
    df->children.clear();
    // Clearing the map would free the records without overwriting them, so the keys are wiped
    // first.
    for (auto& r : df->records) OPENSSL_cleanse(r.second.key, sizeof(r.second.key));
    df->records.clear();
    ctx.vol->currentEF = nullptr;
    ctx.vol->ClearSecurity();
    ctx.dirty = true;
    return;
  }
  if (a.data.size() != 2) return ans.Fail(SW_WRONG_LENGTH);
  const uint16_t fid = GetU16(a.data.data());
  CardFile* victim = df->Child(fid);
  // As in Find, a DF may also lie beside the current one. An EF must be a direct child.
  if (a.p2 == 0x00 && !victim && df->parent) {
    CardFile* s = df->parent->Child(fid);
    if (s && s->isDF) victim = s;
  }
  if (!victim || victim->isDF != (a.p2 == 0x00)) return ans.Fail(SW_FILE_NOT_FOUND);
  ctx.Forget(victim);
  // The victim's own parent is used, since a DF beside the current one hangs under df->parent and
  // not under df.
  victim->parent->RemoveChild(victim);
  ctx.dirty = true;
}

void FileCommands::GetData(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  switch (a.p2) {
    case 0x00:
      // TLV list: a version TLV and the serial number under tag 03.
      ans.data = {0x01, 0x02, 0x01, 0x00, 0x03, static_cast<uint8_t>(ctx.image.serial.size())};
      // An 8-byte serial number makes a list of 14 bytes, starting 01 02 01 00 03 08.
      ans.data.insert(ans.data.end(), ctx.image.serial.begin(), ctx.image.serial.end());
      break;
    case 0x03:
      // The label follows its length byte, so an empty label answers a single 00.
      ans.data.push_back(static_cast<uint8_t>(ctx.image.label.size()));
      ans.data.insert(ans.data.end(), ctx.image.label.begin(), ctx.image.label.end());
      break;
    case 0x04:
      ans.data = {0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
      break;
    case 0x06:
      ans.data = {0x01};
      break;
    case 0x07:
      ans.data = {0x01, 0x00, 0x00};
      break;
    default:
      return ans.Fail(SW_WRONG_P1P2);
  }
  FitLe(ctx, a, ans);
}

void FileCommands::SetLabel(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x00 || a.p2 != 0x03) return ans.Fail(SW_WRONG_P1P2);
  // 06 len label
  if (a.data.size() < 2 || a.data[0] != 0x06 || a.data[1] != a.data.size() - 2 || a.data[1] > 32)
    return ans.Fail(SW_WRONG_LENGTH);
  // 06 03 41 42 43 stores "ABC", and 06 00 stores an empty label. The limit of 32 keeps the length
  // within the one byte that GetData answers.
  ctx.image.label.assign(a.data.begin() + 2, a.data.end());
  ctx.dirty = true;
}

}  // namespace tokensim

namespace tokensim {

// Removes what lies under the master file, except its EFs 0001 and 000A, and needs the external
// authentication done beforehand. The master file itself, the serial number, the label and the
// session key slots are not touched here.
void FileCommands::Erase(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  if (!a.data.empty()) return ans.Fail(SW_WRONG_LENGTH);
  CardFile* mf = ctx.image.mf.get();
  if (!mf) return ans.Fail(SW_FILE_NOT_FOUND);
  if (!ctx.vol->externalAuth) return ans.Fail(SW_SECURITY);
  // The victims are collected first because RemoveChild changes the list that the loop walks.
  std::vector<const CardFile*> victims;
  for (const auto& c : mf->children)
    if (c->isDF || (c->fid != 0x0001 && c->fid != 0x000A)) victims.push_back(c.get());
  for (const CardFile* v : victims) {
    ctx.Forget(v);
    mf->RemoveChild(v);
  }
  // The DF or EF selected before may be gone, so the selection goes back to the master file, which
  // survives.
  ctx.vol->currentDF = mf;
  ctx.vol->currentEF = nullptr;
  ctx.vol->ClearSecurity();
  ctx.dirty = true;
}

}  // namespace tokensim
