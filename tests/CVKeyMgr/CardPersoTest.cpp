// The personalised-card fixture: an image file written by the host's own application creation,
// loaded again as a card that accepts the PINs it was made with.
#include <gtest/gtest.h>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVPlatform/Settings.h"
#include "CardOracle.h"
#include "CardPerso.h"
#include "support/TestEnvironment.h"

using namespace devtest;

TEST(CardPerso, ImageOfTheHostsApplicationCreation) {
  struct Case {
    cardperso::Layout layout;
    const char* file;
    DWORD containerInfoSize;
  } cases[] = {{cardperso::Layout::App, "/perso-app.img", CV_CONTAINERINFO_SIZE},
               {cardperso::Layout::Default, "/perso-default.img", CV_CONTAINERINFO_SIZE_DEFAULT}};
  // Both layouts go through the same checks, and just the size of the container info file differs
  // between them.
  for (const Case& c : cases) {
    const std::string path = testsupport::RunFolder() + c.file;
    cardperso::PersoOptions options;
    options.layout = c.layout;
    std::string why;
    ASSERT_TRUE(cardperso::PersonaliseImage(path, options, &why)) << why;

    // The card is built again from the file on disk, so the checks below see what was saved rather
    // than anything left in memory.
    std::unique_ptr<tokensim::CardEngine> engine =
        tokensim::CardEngine::Open(path, CardFixture::DefaultOptions(), &why);
    ASSERT_TRUE(engine) << why;
    TestDevice dev(engine.get());
    ASSERT_EQ(dev.Open("Calvorin SmartCard Reader 00 00", 1), CVR_OK);
    char serial[CV_SN_BUFFER];
    ASSERT_EQ(dev.GetSN(serial), CVR_OK);
    EXPECT_STREQ(serial, "0123456789ABCDEF");
    ASSERT_EQ(dev.SelectFile(FID_SAFEAPP), CVR_OK);
    // The options set nothing but the layout, so the card is expected to carry the default PINs
    // from the settings.
    EXPECT_EQ(dev.VerifyPIN(cvplatform::GetSetting("DefaultUserPIN").c_str(), CV_PIN_TYPE_USER), CVR_OK);
    EXPECT_EQ(dev.VerifyPIN(cvplatform::GetSetting("DefaultSOPIN").c_str(), CV_PIN_TYPE_SO), CVR_OK);
    CV_FILEINFO info = {};
    // The container info file is selected inside the application chosen above, and its size is
    // then read from the file information.
    ASSERT_EQ(dev._SelectFile(FID_CONTAINERINFO), CVR_OK);
    ASSERT_EQ(dev.GetFileInfo(&info, 1), CVR_OK);
    EXPECT_EQ(info.wSize, c.containerInfoSize);
  }
}
