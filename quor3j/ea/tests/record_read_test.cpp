// Fields of received permission and configuration records.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "ea/ea_record_int.h"
#include "msg/MoxMsg.h"

namespace {

// The array contains zero bytes, so the tests build their string from it with an explicit size.
// The first test expects the decoder to report one entry from these 28 bytes,
// "subscribe|MOX|EQ.*;".
const uint8_t kSubscribeEntry[28] = {0x00, 0x00, 0x00, 0x09, 0x73, 0x75, 0x62, 0x73, 0x63, 0x72,
                                     0x69, 0x62, 0x65, 0x00, 0x00, 0x03, 0x4D, 0x4F, 0x58, 0x00,
                                     0x00, 0x04, 0x45, 0x51, 0x2E, 0x2A, 0x00, 0x00};

// Copies by size because packed bytes can contain zeros. The returned string owns its bytes, so it
// stays usable after the message is destroyed.
std::string Packed(MoxMsg& m) { return std::string(m.Packed(), m.PackSize()); }

// The declared length is a separate argument from the list, so a test can make USER_PERM_LEN
// disagree with the bytes attached. An empty group or mnemonic leaves its field out of the message
// altogether.
std::string PermRecord(int32_t perm_len, const std::string& list, const std::string& group = "",
                       const std::string& mnemonic = "") {
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(1));
  m.Append("REC_TYPE", static_cast<int32_t>(4084));
  m.Append("REC_STATUS", static_cast<int32_t>(0));
  m.Append("SEQNO", static_cast<int32_t>(1));
  m.Append("USER_PERM_LEN", perm_len);
  if (!group.empty()) m.Append("USER_PERM_GROUP", group.c_str());
  if (!mnemonic.empty()) m.Append("USER_PERM_MNEMONIC", mnemonic.c_str());
  // Sent as opaque data with its own size, so a zero byte does not end the list early.
  m.Append("USER_PERM_LIST", MOXMSG_OPAQUE, static_cast<uint32_t>(list.size()), list.data());
  return Packed(m);
}

// Decoder callback whose closure is the caller's string. Each call appends method, service and
// scope, closed by a semicolon, so one comparison checks the content, order and number of the
// entries.
Ea_Errorcode_enum Count(void* closure, int, const char* method, const char* service,
                        const char* scope, const char*) {
  auto* out = static_cast<std::string*>(closure);
  *out += std::string(method) + "|" + service + "|" + scope + ";";
  return EA_OK;
}

TEST(EaRecordRead, PermissionRecordCarriesThePackedEntry) {
  const std::string list(reinterpret_cast<const char*>(kSubscribeEntry), sizeof kSubscribeEntry);
  const std::string payload = PermRecord(28, list, std::string(70, 'g'), "desk");
  auto f = std::make_unique<_Ea_PermRecord_Fields>();
  ASSERT_TRUE(_Ea_PermRecord_Read(payload.data(), static_cast<uint32_t>(payload.size()), f.get()));
  EXPECT_EQ(f->kind, EA_RECORD_DATA);
  EXPECT_EQ(f->perm_len, 28U);
  EXPECT_EQ(f->list_len, 28U);
  // The group was sent with 70 characters and 63 are expected back: a longer name is cut and does
  // not make the read fail.
  EXPECT_EQ(std::string(f->group), std::string(63, 'g'));
  EXPECT_STREQ(f->mnemonic, "desk");
  auto work = std::make_unique<_Ea_PermWork_struct>();
  std::string seen;
  EXPECT_EQ(
      _Ea_PermList_Decode(f->list, f->list_len, f->perm_len, work.get(), Count, &seen, nullptr),
      EA_STATECHANGE_UPDATE);
  EXPECT_EQ(seen, "subscribe|MOX|EQ.*;");
}

TEST(EaRecordRead, LengthsOutsideTheFieldAreDamage) {
  const std::string list(reinterpret_cast<const char*>(kSubscribeEntry), sizeof kSubscribeEntry);
  auto work = std::make_unique<_Ea_PermWork_struct>();
  // The attached list is 28 bytes long. The declared lengths are two bytes too many, far too many,
  // and negative.
  for (const int32_t len : {30, 70000, -2}) {
    SCOPED_TRACE(len);
    const std::string payload = PermRecord(len, list);
    auto f = std::make_unique<_Ea_PermRecord_Fields>();
    // The read itself is expected to succeed. The bad length only shows when the list is decoded,
    // so a caller has to check both results.
    ASSERT_TRUE(
        _Ea_PermRecord_Read(payload.data(), static_cast<uint32_t>(payload.size()), f.get()));
    EXPECT_EQ(_Ea_PermList_Decode(f->list, f->list_len, f->perm_len, work.get(), nullptr, nullptr,
                                  nullptr),
              EA_STATECHANGE_DAMAGED);
  }
}

TEST(EaRecordRead, Kinds) {
  // Status 17 gives NOT_FOUND for types 1 and 4 and for either record length. Otherwise type 4 is
  // a drop. Type 1 with status 0 is data in the long form but ignored in the short one, and
  // statuses 67 and 68 are ignored even in the long form.
  const struct {
    int32_t type, status;
    bool long_record;
    _Ea_RecordKind kind;
  } cases[] = {
      {1, 0, true, EA_RECORD_DATA},        {1, 67, true, EA_RECORD_IGNORE},
      {1, 68, true, EA_RECORD_IGNORE},     {1, 17, true, EA_RECORD_NOT_FOUND},
      {1, 17, false, EA_RECORD_NOT_FOUND}, {4, 7, false, EA_RECORD_DROP},
      {4, 23, true, EA_RECORD_DROP},       {1, 0, false, EA_RECORD_IGNORE},
      {4, 17, false, EA_RECORD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.status));
    MoxMsg m;
    m.Append("MSG_TYPE", c.type);
    m.Append("REC_STATUS", c.status);
    // The long form has five fields and the short one two. Either way the length read back must be
    // 0, whether the field holds zero or is absent.
    if (c.long_record) {
      m.Append("REC_TYPE", static_cast<int32_t>(0));
      m.Append("SEQNO", static_cast<int32_t>(0));
      m.Append("USER_PERM_LEN", static_cast<int32_t>(0));
    }
    const std::string payload = Packed(m);
    auto f = std::make_unique<_Ea_PermRecord_Fields>();
    ASSERT_TRUE(
        _Ea_PermRecord_Read(payload.data(), static_cast<uint32_t>(payload.size()), f.get()));
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->perm_len, 0U);
    EXPECT_EQ(f->list_len, 0U);
  }
}

TEST(EaRecordRead, ConfigurationRecordIsCut) {
  MoxMsg m;
  m.Append("MSG_TYPE", static_cast<int32_t>(1));
  m.Append("REC_TYPE", static_cast<int32_t>(0));
  m.Append("REC_STATUS", static_cast<int32_t>(0));
  m.Append("SEQNO", static_cast<int32_t>(1));
  m.Append("ENTL_RECORD_VER", static_cast<int16_t>(2));
  // 83 characters, of which the read keeps the first 63.
  const std::string semantics = "101" + std::string(80, '0');
  m.Append("ENTL_SEMANTICS", semantics.c_str());
  m.Append("ENTL_SYSTEM_VER", static_cast<int16_t>(3));
  m.Append("ENTL_UID_CNT", static_cast<int32_t>(300));
  std::string admins;
  // Ten names of three characters and fifty of four, counting the blanks, make 230 characters. The
  // read keeps 128, which can cut a name in the middle.
  for (int i = 0; i < 60; ++i) admins += "u" + std::to_string(i) + " ";
  m.Append("ENTL_ADMIN_UIDS", admins.c_str());
  const std::string payload = Packed(m);
  _Ea_ConfigRecord_Fields f{};
  ASSERT_TRUE(_Ea_ConfigRecord_Read(payload.data(), static_cast<uint32_t>(payload.size()), &f));
  EXPECT_EQ(f.kind, EA_RECORD_DATA);
  EXPECT_EQ(f.has_record_version, 1);
  EXPECT_EQ(f.record_version, 2);
  EXPECT_EQ(f.has_semantics, 1);
  EXPECT_EQ(std::string(f.semantics), semantics.substr(0, 63));
  EXPECT_EQ(f.system_version, 3);
  // The message says 300, but the count is limited to 128.
  EXPECT_EQ(f.uid_count, 128);
  EXPECT_EQ(std::string(f.admins), admins.substr(0, 128));

  // The size includes the terminator, so 14 bytes are passed. Both readers must refuse them by
  // returning false, and a null buffer of length 0 is refused the same way.
  const char garbage[] = "not a message";
  _Ea_ConfigRecord_Fields g{};
  EXPECT_FALSE(_Ea_ConfigRecord_Read(garbage, sizeof garbage, &g));
  auto p = std::make_unique<_Ea_PermRecord_Fields>();
  EXPECT_FALSE(_Ea_PermRecord_Read(garbage, sizeof garbage, p.get()));
  EXPECT_FALSE(_Ea_PermRecord_Read(nullptr, 0, p.get()));
}

}  // namespace
