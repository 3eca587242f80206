#pragma once
// File-system commands: select, file information, read and update binary, create and delete,
// current DF, card initialisation, serial number, label, version and card value.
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
};

}  // namespace tokensim
