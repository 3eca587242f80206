#pragma once
// File-system commands: select, file information, read and update binary, create and delete,
// current DF, card initialisation, serial number, label, version, card value and the erase of the
// application area.
//
// Erase (80 0E 00 00 00): after an external authentication (see PinCommands) every file under the
// master file goes except the format-information (0001) and application-entry (000A) files, whose
// contents stay; the master file's key records stay with it. The master file is selected afterwards
// and the security state is cleared. Without the authentication the card answers 69 82.
#include "engine/CommandHandler.h"

namespace tokensim {

class FileCommands : public CommandHandler {
 public:
  bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) override;

  // The file that SELECT finds for `fid` from the current DF, or null.
  static CardFile* Find(const CardContext& ctx, uint16_t fid);

 private:
  static void Select(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void FileInfo(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void ReadBinary(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void UpdateBinary(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Create(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void CreateMF(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void CreateDF(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void CreateEF(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Delete(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void GetData(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void SetLabel(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Erase(CardContext& ctx, const Apdu& apdu, Answer& ans);
};

}  // namespace tokensim
