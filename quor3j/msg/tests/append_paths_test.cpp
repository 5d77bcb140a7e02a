// Typed Append writes plain fields straight into the buffer when it can; the
// bytes, results, version byte and header must be those of Append(MoxField*)
// in every case, including the ones that leave the direct way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each value picks one buffer size, memory mode or state in which the typed and the hand-built
// appends must agree. Target's constructor turns the value into a message.
enum class Setup { Roomy, Tight, Fixed, Static, Capture, Activated };

// The label also ends up in the test's name, which gtest allows to hold only letters, digits and
// underscores, without duplicates.
struct Case {
  const char* label;
  Setup setup;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// A message prepared as the case says, with its own storage.
struct Target {
  // The message is handed buf, a member of the same object, so a Target has to stay where it was
  // built. As msg is declared last, it is destroyed before the buffer.
  explicit Target(Setup s) : setup(s) {
    switch (s) {
      case Setup::Roomy:
        msg = std::make_unique<MoxMsg>(buf, sizeof buf, MOXMSG_GROWABLE);
        break;
      case Setup::Tight:
        // The 9-byte header and 7 bytes each for i8 and u8 take 23 of the 24 bytes; i16 needs 9
        // more, so the buffer has to grow by the third step.
        msg = std::make_unique<MoxMsg>(buf, 24, MOXMSG_GROWABLE);
        break;
      case Setup::Fixed:
        // A 254-character name cannot fit in 64 bytes, so some steps are refused for want of room,
        // and both ways must refuse the same ones.
        msg = std::make_unique<MoxMsg>(buf, 64, MOXMSG_FIXED);
        break;
      case Setup::Static:
        // The steps need well under 4096 bytes, so a refusal here comes from the mode and not from
        // the room.
        msg = std::make_unique<MoxMsg>(buf, sizeof buf, MOXMSG_STATIC);
        break;
      case Setup::Capture:
        msg = std::make_unique<MoxMsg>();
        msg->SetCaptureSwitch(1);
        break;
      case Setup::Activated: {
        msg = std::make_unique<MoxMsg>(buf, sizeof buf, MOXMSG_GROWABLE);
        MoxMsg inner;
        inner.Append("in", uint32_t(1));
        msg->Append(static_cast<MoxField*>(nullptr));  // a refused call changes nothing
        MoxField nested("N", MOXMSG_MESSAGE, 0, &inner);
        msg->Append(&nested);
        // Later appends land inside N, behind its own size, until bytes() ends the activation.
        msg->Activate("N");
        break;
      }
    }
  }
  Bytes bytes() {
    // This changes the message, so bytes() belongs after the last step.
    if (setup == Setup::Activated) msg->Activate(static_cast<const char*>(nullptr));
    Bytes b(msg->Start(), msg->End());
    return b;
  }
  Setup setup;
  char buf[4096];
  std::unique_ptr<MoxMsg> msg;
};

class TypedAppend : public ::testing::TestWithParam<Case> {};

TEST_P(TypedAppend, SameBytesAsThroughACursor) {
  // The name's length byte counts the closing null: 254 characters give 255, the most it can hold,
  // and the other two go past it.
  const std::string name254(254, 'n'), name255(255, 'm'), name300(300, 'o');
  // With the null these are 255 and 256 bytes, either side of what a one-byte size can express.
  const std::string text254(254, 's'), text255(255, 't');
  MoxMsg v2;
  MoxField withId("id", MOXMSG_UINT, 4, "\0\0\0\1");
  // Appending a field with an id makes v2 a version-2 message, which the check of a[4] at the end
  // relies on.
  withId.SetFieldId(7);
  v2.Append(&withId);

  // Each step: the typed call, and the same field built by hand.
  struct Step {
    std::function<MoxErr(MoxMsg&)> typed;
    std::function<MoxErr(MoxMsg&)> cursor;
  };
  // The type of v selects the Append overload and gives the field's size, 2 for a short and 8 for
  // a long long. Only the name's pointer is captured, so the long names must outlive the steps.
  auto scalar = [](const char* name, auto v, MoxMsg_type type) {
    return Step{[=](MoxMsg& m) { return m.Append(name, v); },
                [=](MoxMsg& m) {
                  MoxField f(name, type, sizeof v, &v);
                  return m.Append(&f);
                }};
  };
  auto text = [](const char* name, const char* t) {
    return Step{[=](MoxMsg& m) { return m.Append(name, t); },
                [=](MoxMsg& m) {
                  MoxField f(name, MOXMSG_STRING, 0, t);
                  return m.Append(&f);
                }};
  };
  std::vector<Step> steps = {
      scalar("i8", static_cast<signed char>(-2), MOXMSG_INT),
      scalar("u8", static_cast<unsigned char>(200), MOXMSG_UINT),
      scalar("i16", static_cast<short>(-300), MOXMSG_INT),
      scalar("u16", static_cast<unsigned short>(60000), MOXMSG_UINT),
      scalar("i32", int32_t(-70000), MOXMSG_INT),
      scalar("u32", uint32_t(4000000000u), MOXMSG_UINT),
      scalar("i64", -5000000000LL, MOXMSG_INT),
      scalar("u64", 0xF000000000000001ULL, MOXMSG_UINT),
      scalar("f32", 1.5f, MOXMSG_REAL),
      scalar("f64", -2.25, MOXMSG_REAL),
      scalar(name254.c_str(), uint32_t(1), MOXMSG_UINT),
      scalar(name255.c_str(), uint32_t(2), MOXMSG_UINT),
      scalar(name300.c_str(), uint32_t(3), MOXMSG_UINT),
      scalar(nullptr, uint32_t(4), MOXMSG_UINT),
      scalar("", uint32_t(5), MOXMSG_UINT),
      text("s254", text254.c_str()),
      text("s255", text255.c_str()),
      text("empty", ""),
      text("null", nullptr),
      Step{[&](MoxMsg& m) { return m.Append("v2", &v2); },
           [&](MoxMsg& m) {
             MoxField f("v2", MOXMSG_MESSAGE, 0, &v2);
             return m.Append(&f);
           }},
      scalar("after", uint32_t(6), MOXMSG_UINT),
  };

  Target typed(GetParam().setup), cursor(GetParam().setup);
  // A refused step does not end the loop, so the steps after it also run on a message that has
  // just turned one away.
  for (size_t i = 0; i < steps.size(); ++i) {
    MoxErr a = steps[i].typed(*typed.msg);
    MoxErr b = steps[i].cursor(*cursor.msg);
    EXPECT_EQ(a.code, b.code) << "step " << i;
    EXPECT_EQ(a.code, typed.msg->LastResult().code) << "step " << i;
  }
  const Bytes a = typed.bytes(), b = cursor.bytes();
  EXPECT_EQ(a, b);
  if (GetParam().setup == Setup::Roomy) {
    // The header is 9 bytes with the version at offset 4, so this guards the read below.
    ASSERT_GE(a.size(), 9u);
    EXPECT_EQ(a[4], 2);  // the nested version-2 message raised the version
  }
}

// A new Setup value needs an entry here to be run at all and a branch in Target, without which msg
// stays null and is dereferenced.
INSTANTIATE_TEST_SUITE_P(
    Buffers, TypedAppend,
    ::testing::Values(Case{"roomy", Setup::Roomy}, Case{"tight", Setup::Tight},
                      Case{"fixed", Setup::Fixed}, Case{"static", Setup::Static},
                      Case{"capture", Setup::Capture}, Case{"activated", Setup::Activated}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
