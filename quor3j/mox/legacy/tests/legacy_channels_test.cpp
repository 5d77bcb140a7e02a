// Channel functions: refusals that need no channel server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_channels.h"

namespace {

// Passes the channel creation and send functions arguments they must refuse, then checks the
// return value and the text written to MoxOutput.err. The fixture points that global stream at a
// temporary file for the length of a test and puts the saved one back afterwards. No test starts a
// server, and the empty callback serves as the non-null argument the functions ask for.
void Cb(void*, unsigned, void*) {}

class LegacyChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    err_ = std::tmpfile();
    saved_ = MoxOutput.err;
    MoxOutput.err = err_;
  }
  void TearDown() override {
    MoxOutput.err = saved_;
    std::fclose(err_);
  }
  // Returns all text since SetUp, not just what came after the last call, because it rewinds to
  // the start of the file each time.
  std::string Err() {
    std::fflush(err_);
    std::rewind(err_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    return s;
  }
  FILE* err_ = nullptr;
  FILE* saved_ = nullptr;
};

TEST_F(LegacyChannels, PtpChannelForAnUnknownServicePrintsTheFramedMessage) {
  EXPECT_EQ(Mox_CreatePtpChannel2(nullptr, "no_such_service_here", 0x15, Cb, nullptr), nullptr);
  const std::string want =
      "\n**********************************************************\n\n NULL channel data "
      "(chanlot=(nil), token=0, service=no_such_service_here)\n\n Unable to create a logical "
      "point-to-point address for\n ciServer based RPC communication. Likely reasons are:\n\n   1. "
      "could not find configuration file \"service.tokens\"\n   2. service.tokens config does not "
      "contain an entry for\n      service name \"no_such_service_here\"\n\n"
      "**********************************************************\n\n";
  const std::string err = Err();  // the channel layer may first say it has no token file
  // The sizes are unsigned, so a shorter text would make the subtraction below wrap; the assertion
  // stops the test first.
  ASSERT_GE(err.size(), want.size());
  EXPECT_EQ(err.substr(err.size() - want.size()), want);
}

TEST_F(LegacyChannels, MissingArgumentsGiveNull) {
  // One required argument is missing per call (name, token, callback) and the others stay valid,
  // so the refusal can only come from that one.
  EXPECT_EQ(Mox_CreatePtpChannel2(nullptr, nullptr, 0x15, Cb, nullptr), nullptr);
  EXPECT_EQ(Mox_CreatePtpChannel2(nullptr, "quor", 0, Cb, nullptr), nullptr);
  EXPECT_EQ(Mox_CreatePtpChannel2(nullptr, "quor", 0x15, nullptr, nullptr), nullptr);
  EXPECT_EQ(Mox_CreateSubjectChannel2(nullptr, nullptr, 0x15, Cb, nullptr), nullptr);
  EXPECT_EQ(Mox_CreateSubjectChannel2(nullptr, "A.B", 0, Cb, nullptr), nullptr);
  EXPECT_EQ(Mox_CreateSubjectChannel2(nullptr, "A.B", 0x15, nullptr, nullptr), nullptr);
  // These refusals are silent, unlike the one for an unknown service.
  EXPECT_EQ(Err(), "");
}

TEST_F(LegacyChannels, SubjectsThatCannotBeHashedAreRefused) {
  EXPECT_EQ(Mox_CreateSubjectChannel2(nullptr, "A.B.C.D.E", 0x15, Cb, nullptr), nullptr);
  EXPECT_EQ(Err(), "Unable to hash A.B.C.D.E channel (code=106)\n");
  // No channel value and a five-part subject: 1, before any channel layer is asked.
  const char data[] = "x";
  EXPECT_EQ(Mox_SendChannel(nullptr, "A.B.C.D.E", 0x14, data, 1), 1);
  // A single part of 63 characters, so here the number of parts is not the reason for the refusal.
  EXPECT_EQ(Mox_SendChannel(nullptr, std::string(63, 'a').c_str(), 0x14, data, 1), 1);
  EXPECT_EQ(Mox_SendChannel2(nullptr, nullptr, nullptr, 0x14, data, 1), 1);
}

}  // namespace
