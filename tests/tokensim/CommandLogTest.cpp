// The command log file: which data it withholds, and how the file is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "CardHost.h"
#include "engine/CommandLog.h"

using cardhost::Hex;
using tokensim::CommandLog;

namespace {

TEST(TokensimCommandLog, WithholdsSecretDataAndKeepsTheRest) {
  const std::string k = "A5A5A5A5A5A5A5A5";
  struct Case {
    const char* command;  // hex
    const char* answer;   // hex
    const char* commandLine;
    const char* answerLine;
  } cases[] = {
      // Session-key import under the line key: the data of the import only, not of the destroy.
      {"80A001000901A5A5A5A5A5A5A5A5", "9000", "> 80A0010009[9 bytes withheld]", "< 9000"},
      {"80A080000201", "9000", "> 80A080000201", "< 9000"},
      // Secure-messaging write and read: the command data, the answer data.
      {"04D600000CA5A5A5A5A5A5A5A5A5A5A5A5", "9000", "> 04D600000C[12 bytes withheld]", "< 9000"},
      {"04B000000C", "A5A5A5A5A5A5A5A5A5A5A5A59000", "> 04B000000C", "< [12 bytes withheld]9000"},
      {"04B000000C", "6A82", "> 04B000000C", "< [0 bytes withheld]6A82"},
      // The card-initialisation value.
      {"802A000008A5A5A5A5A5A5A5A5", "9000", "> 802A000008[8 bytes withheld]", "< 9000"},
      // Withheld before: PIN cryptograms, key records, the card-key import, private parts.
      {"042000000CA5A5A5A5A5A5A5A5A5A5A5A5", "9000", "> 042000000C[12 bytes withheld]", "< 9000"},
      {"80E800000BA5A5A5A5A5A5A5A5A5A5A5", "9000", "> 80E800000B[11 bytes withheld]", "< 9000"},
      {"80CE000180", "A5A5A5A59000", "> 80CE000180", "< [4 bytes withheld]9000"},
      // The result of an RSA private-key operation: a decryption's plain text (a session key).
      {"80CA000200", "A5A5A5A5A5A5A5A59000", "> 80CA000200", "< [8 bytes withheld]9000"},
      {"80CA030000", "A5A5A5A59000", "> 80CA030000", "< [4 bytes withheld]9000"},
      {"80CA020002EF11", "9000", "> 80CA020002EF11", "< 9000"},
      // The plain text of an SM2 decryption, in one command or after the cipher text's head.
      {"80E8000082EF21A5A5", "A5A5A5A59000", "> 80E8000082EF21A5A5", "< [4 bytes withheld]9000"},
      {"80E8000200", "A5A5A5A59000", "> 80E8000200", "< [4 bytes withheld]9000"},
      // Ordinary traffic stays whole.
      {"00B0000004", "313233349000", "> 00B0000004", "< 313233349000"},
      {"00D6000004A5A5A5A5", "9000", "> 00D6000004A5A5A5A5", "< 9000"},
      {"80", "6700", "> 80", "< 6700"},
  };
  for (const Case& c : cases) {
    const cardhost::Bytes command = Hex(c.command);
    EXPECT_EQ(c.commandLine, CommandLog::Line('>', command, {})) << c.command;
    EXPECT_EQ(c.answerLine, CommandLog::Line('<', Hex(c.answer), command)) << c.command;
  }
}

// Under T=0 the data of an answer waits for GET RESPONSE: what those answers carry belongs to the
// command before them, and is withheld as its own answer would be.
TEST(TokensimCommandLog, AnswersFetchedByGetResponseAreFilteredAsTheCommandTheyAnswer) {
  const struct {
    const char* command;
    const char* answer;
    const char* answerLine;
  } exchanges[] = {
      {"04B000000C", "610C", "< [0 bytes withheld]610C"},
      {"00C0000008", "A5A5A5A5A5A5A5A56104", "< [8 bytes withheld]6104"},
      {"00C0000004", "A5A5A5A59000", "< [4 bytes withheld]9000"},
      {"00A40000023F00", "6112", "< 6112"},
      {"00C0000012", "6F10840E9000", "< 6F10840E9000"},
  };
  cardhost::Bytes answered;
  for (const auto& e : exchanges) {
    answered = CommandLog::Answered(answered, Hex(e.command));
    EXPECT_EQ(e.answerLine, CommandLog::Line('<', Hex(e.answer), answered)) << e.command;
  }
}

TEST(TokensimCommandLog, FileIsMadeForItsOwnerOnlyAndNeverThroughALink) {
  const auto folder = std::filesystem::temp_directory_path() / ("cmdlog" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "apdu.log").string();
  const mode_t saved = umask(0);
  std::string error;
  FILE* f = CommandLog::Open(path, error);
  umask(saved);
  ASSERT_NE(nullptr, f) << error;
  fclose(f);
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  const std::string target = (folder / "target").string();
  const std::string link = (folder / "link.log").string();
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_EQ(nullptr, CommandLog::Open(link, error));
  EXPECT_NE(std::string::npos, error.find(link)) << error;
  EXPECT_FALSE(std::filesystem::exists(target));
  std::filesystem::remove_all(folder);
}

}  // namespace
