#pragma once
// The fixture of the key commands: a personalised card with the user PIN verified and the files of
// container 0 made; the record of sent commands starts empty.
#include <gtest/gtest.h>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CardOracle.h"

namespace devtest {

class KeyCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(card.createResult, CVR_OK);
    ASSERT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), CVR_OK);
    ASSERT_EQ(dev().CreateContainerFiles(0, 0), CVR_OK);
    dev().sent.clear();
  }
  TestDevice& dev() { return *card.device; }
  PersonalisedCard card;
};

}  // namespace devtest
