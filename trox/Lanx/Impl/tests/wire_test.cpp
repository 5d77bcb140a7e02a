// Handshake records and frame headers, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lanx/Impl/lanxhttp.h"
#include "Lanx/Impl/lanxwire_int.h"

namespace {

// Pins the connection handshake to exact bytes in both directions: builder output is compared with
// literal byte vectors, and the parsers get whole, cut and altered messages. Small helpers derive
// the variants, so a table row differs from a good message in the one field it is about. The
// parsers return a result code and fill an error record, and the tables hold the expected code and
// a fragment of the text. The closing tests cover frame headers, the end of an HTTP header and a
// proxy's answer.
std::vector<uint8_t> bytes(const char *p, int32_t n) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(p), reinterpret_cast<const uint8_t *>(p) + n);
}

TEST(LanxWire, RequestVersion21) {
  char out[LANX_REQUEST_MAX + 1];
  int32_t n = lanxBuildRequest(out, 21, 0, 0x01, 60, 0, 0, 14, 1, "box", "127.0.0.1");
  // The size 0x1D (29) stands at byte 1 and again at byte 8: 15 fixed bytes, a length byte plus 3
  // for the host, a length byte plus 9 for the address. The offer value 0x01 is absent because the
  // offer size before it is 0.
  EXPECT_EQ(bytes(out, n), (std::vector<uint8_t>{0x00, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1D, 0x00,
                                                 0x3C, 0x00, 0x00, 0x0E, 0x01, 0x03, 0x62, 0x6F, 0x78, 0x09,
                                                 0x31, 0x32, 0x37, 0x2E, 0x30, 0x2E, 0x30, 0x2E, 0x31}));
}

TEST(LanxWire, RequestVersion20DropsProtocolType) {
  char out[LANX_REQUEST_MAX + 1];
  // If the 7 were written it would show up as a byte of its own. Version 20 leaves it out, so the
  // request shrinks to 28 bytes and the 14 moves from byte 13 to byte 12.
  int32_t n = lanxBuildRequest(out, 20, 0, 0x01, 60, 0, 7, 14, 1, "box", "127.0.0.1");
  ASSERT_EQ(n, 0x1C);
  EXPECT_EQ(bytes(out, 15), (std::vector<uint8_t>{0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x1C, 0x00,
                                                  0x3C, 0x00, 0x0E, 0x01, 0x03}));
}

TEST(LanxWire, RequestWithOfferAndLongHostIsCutToFit) {
  char out[LANX_REQUEST_MAX + 1];
  std::string host(300, 'h');
  int32_t n = lanxBuildRequest(out, 21, 1, 0x01, 60, 0, 0, 14, 1, host.c_str(), "10.0.0.1");
  EXPECT_EQ(n, LANX_REQUEST_MAX);
  // The size byte is compared as signed, so this can hold only while the maximum is at most 127.
  EXPECT_EQ(static_cast<int8_t>(out[8]), LANX_REQUEST_MAX);
  EXPECT_EQ(out[9], 1);
  EXPECT_EQ(out[10], 0x01);
  LanxRequest req;
  LanxError err{};
  ASSERT_EQ(lanxParseRequest(out, n, 1, &req, &err, nullptr), 1);
  // 18 is 15 fixed bytes, 1 offer byte and 2 length bytes; 8 is the address. The host gets the
  // remainder, so it is the host that is cut while the address behind it stays whole.
  EXPECT_EQ(req.hostLength, LANX_REQUEST_MAX - 18 - 8);
  EXPECT_EQ(std::string(req.address, req.addressLength), "10.0.0.1");
  EXPECT_EQ(req.offerSize, 1);
}

TEST(LanxWire, AckAndRefusal) {
  char out[LANX_REFUSAL_LENGTH];
  int32_t n = lanxBuildAck(out, 7, 6144, 0x03, 60, 14, 1, 0, -1);
  EXPECT_EQ(bytes(out, n), (std::vector<uint8_t>{0x00, 0x13, 0x01, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x07,
                                                 0x18, 0x00, 0x03, 0x3C, 0x0E, 0x01, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(lanxBuildAck(out, 5, 6144, 0x03, 60, 14, 1, 0, -1), LANX_ACK_V19_LENGTH);
  n = lanxBuildRefusal(out);
  // The size 0x1C (28) is 8 header bytes plus 20 of text; the text length 0x14 (20) counts the 19
  // characters and the closing zero.
  std::vector<uint8_t> want = {0x00, 0x1C, 0x01, 0x02, 0x08, 0x00, 0x00, 0x14};
  for (const char *p = "Connection refused."; *p; ++p) want.push_back(static_cast<uint8_t>(*p));
  want.push_back(0);
  EXPECT_EQ(bytes(out, n), want);
}

// One input for lanxParseRequest. The result is 1 for a parsed request, 0 when more bytes are
// needed, -1 for an error and 2 for an unknown version. A nonzero full means the buffer cannot
// take more, which turns waiting into an error.
struct RequestCase {
  const char *name;
  std::vector<uint8_t> data;
  int full;
  int result;
  const char *text;  // part of the error text
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class LanxParseRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(LanxParseRequest, Reads) {
  const RequestCase &c = GetParam();
  LanxRequest req;
  LanxError err{};
  int rc = lanxParseRequest(reinterpret_cast<const char *>(c.data.data()), static_cast<int32_t>(c.data.size()),
                            c.full, &req, &err, nullptr);
  EXPECT_EQ(rc, c.result);
  if (c.text) {
    EXPECT_NE(std::string(err.text).find(c.text), std::string::npos) << err.text;
  }
}

const std::vector<uint8_t> kBox = {0x00, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1D, 0x00,
                                   0x3C, 0x00, 0x00, 0x0E, 0x01, 0x03, 0x62, 0x6F, 0x78, 0x09,
                                   0x31, 0x32, 0x37, 0x2E, 0x30, 0x2E, 0x30, 0x2E, 0x31};

std::vector<uint8_t> with(std::vector<uint8_t> v, size_t at, uint8_t b) {
  v[at] = b;
  return v;
}
std::vector<uint8_t> head(const std::vector<uint8_t> &v, size_t n) { return {v.begin(), v.begin() + n}; }
std::vector<uint8_t> plusCrLf(std::vector<uint8_t> v) {
  v.push_back('\r');
  v.push_back('\n');
  return v;
}

// Byte 8 is the header size, and 0x9D is -99 as a signed byte. At byte 15 a host length of 0x40
// claims 64 bytes where 13 follow; at byte 19 an address length of 0x20 claims 32 where 9 follow.
// These must end in an error, not in a read past the data.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxParseRequest,
    ::testing::Values(
        RequestCase{"whole", kBox, 0, 1, nullptr},
        RequestCase{"with_crlf", plusCrLf(kBox), 0, 1, nullptr},
        RequestCase{"in_pieces_waits", head(kBox, 12), 0, 0, nullptr},
        RequestCase{"few_bytes_waits", head(kBox, 5), 0, 0, nullptr},
        RequestCase{"few_bytes_buffer_full", head(kBox, 5), 1, -1, "Invalid mount request size <5>"},
        RequestCase{"short_and_full", head(kBox, 12), 1, -1, "Invalid Lanx connection request size (12)"},
        RequestCase{"header_byte_negative", with(kBox, 8, 0x9D), 0, -1, "Invalid 10 header size"},
        RequestCase{"host_length_past_end", with(kBox, 15, 0x40), 0, -1, "Invalid 10 header size"},
        RequestCase{"address_length_past_end", with(kBox, 19, 0x20), 0, -1, "Invalid 10 header size"},
        RequestCase{"offer_size_past_end", with(kBox, 9, 0xF0), 0, -1, "Invalid 10 header size"},
        RequestCase{"unknown_version", with(kBox, 6, 0x30), 0, 2, nullptr}),
    [](const ::testing::TestParamInfo<RequestCase> &i) { return std::string(i.param.name); });

// One input for lanxParseAck: 1 is an ack, 2 a refusal, -1 malformed bytes. The code is compared
// only when the result is not 1.
struct AckCase {
  const char *name;
  std::vector<uint8_t> data;
  int result;
  int code;
  const char *text;
};

void PrintTo(const AckCase &c, std::ostream *os) { *os << c.name; }

class LanxParseAck : public ::testing::TestWithParam<AckCase> {};

TEST_P(LanxParseAck, Reads) {
  const AckCase &c = GetParam();
  LanxAck ack;
  LanxError err{};
  int rc = lanxParseAck(reinterpret_cast<const char *>(c.data.data()), static_cast<int32_t>(c.data.size()), 0,
                        &ack, &err, nullptr);
  EXPECT_EQ(rc, c.result);
  if (rc != 1) {
    EXPECT_EQ(err.code, c.code);
  }
  if (c.text) {
    EXPECT_NE(std::string(err.text).find(c.text), std::string::npos) << err.text;
  }
}

const std::vector<uint8_t> kAck = {0x00, 0x13, 0x01, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x07,
                                   0x18, 0x00, 0x03, 0x3C, 0x0E, 0x01, 0x00, 0x00, 0xFF};

// textLength is what the message claims, textBytes what it carries, so the two can disagree.
// refusal(0x14, 20) is the consistent one: 19 characters and a zero.
std::vector<uint8_t> refusal(uint8_t textLength, size_t textBytes) {
  std::vector<uint8_t> v = {0x00, 0x1C, 0x01, 0x02, 0x08, 0x00, 0x00, textLength};
  const char *t = "Connection refused.";
  for (size_t i = 0; i < textBytes; ++i) v.push_back(i < 19 ? static_cast<uint8_t>(t[i]) : 0);
  return v;
}

// The session version is byte 9, so a 9-byte ack ends just before it, and version 7 also needs the
// nineteenth byte. Bytes 10 and 11 hold the largest message, high byte first: 0 and 11 give 11,
// one below the limit of 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxParseAck,
    ::testing::Values(AckCase{"ack", kAck, 1, 0, nullptr},
                      AckCase{"refusal", refusal(0x14, 20), 2, 0, "Connection refused."},
                      AckCase{"refusal_text_past_end", refusal(0x40, 20), 2, 0, nullptr},
                      AckCase{"too_short", head(kAck, 9), -1, 1, "Invalid IPC Mount Ack"},
                      AckCase{"v7_without_level", head(kAck, 18), -1, 1, "Invalid IPC Mount Ack"},
                      AckCase{"largest_message_below_12", with(with(kAck, 10, 0), 11, 11), -1, 1,
                              "Invalid IPC Mount Ack"},
                      AckCase{"no_opcode_flag", with(kAck, 2, 0), -1, 1, "Invalid IPC Mount Opcode (0)"},
                      AckCase{"unknown_session_version", with(kAck, 9, 9), -1, 1, "Invalid IPC Version (9)"}),
    [](const ::testing::TestParamInfo<AckCase> &i) { return std::string(i.param.name); });

TEST(LanxWire, RefusalTextStaysInsideTheRefusal) {
  std::vector<uint8_t> v = refusal(0x7F, 20);
  LanxAck ack;
  LanxError err{};
  // Old text in the record shows that the parser clears it: the claimed 127 bytes exceed the 20
  // present, so no text is taken, yet the result is still a refusal.
  strcpy(err.text, "old");
  EXPECT_EQ(lanxParseAck(reinterpret_cast<const char *>(v.data()), static_cast<int32_t>(v.size()), 0, &ack, &err,
                         nullptr),
            2);
  EXPECT_STREQ(err.text, "");
  EXPECT_EQ(err.code, 0);
}

TEST(LanxWire, FrameHeaders) {
  char out[9];
  lanxPutFrameHeader(out, 3, 8, 0x02, 0, 0);
  EXPECT_EQ(bytes(out, 3), (std::vector<uint8_t>{0x00, 0x08, 0x02}));
  // The longer header adds bit 0x01 to the flags, turning 0x02 into 0x03, and carries 70000 as
  // 0x00011170, high byte first, before the 7.
  lanxPutFrameHeader(out, 9, 0x20, 0x02, 70000, 7);
  EXPECT_EQ(bytes(out, 9), (std::vector<uint8_t>{0x00, 0x20, 0x03, 0x08, 0x00, 0x01, 0x11, 0x70, 0x07}));
  // With 0 in place of 70000 those four bytes are left out and the 7 moves up.
  lanxPutFrameHeader(out, 5, 0x20, 0x12, 0, 7);
  EXPECT_EQ(bytes(out, 5), (std::vector<uint8_t>{0x00, 0x20, 0x13, 0x04, 0x07}));
}

struct HeaderCase {
  const char *name;
  std::string text;
  int32_t start;
  int32_t end;
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }
class LanxHttpHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LanxHttpHeader, FindsTheEnd) {
  const HeaderCase &c = GetParam();
  EXPECT_EQ(lanxHttpFindHeaderEnd(c.text.data(), static_cast<int32_t>(c.text.size()), c.start), c.end);
}

// The end is the offset just behind the blank line, or 0 if there is none yet. For crlf that is 6
// + 6 + 2 = 14, with one-byte line ends 5 + 5 + 1 = 11. A search starting right on the blank line,
// at 6, must still see it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxHttpHeader,
    ::testing::Values(HeaderCase{"crlf", "A: b\r\nC: d\r\n\r\nrest", 0, 14},
                      HeaderCase{"bare_lf", "A: b\nC: d\n\nrest", 0, 11},
                      HeaderCase{"bare_cr", "A: b\rC: d\r\rrest", 0, 11},
                      HeaderCase{"split_blank_line", "A: b\r\n\r\n", 6, 8},
                      HeaderCase{"not_complete", "A: b\r\nC: d\r\n", 0, 0},
                      HeaderCase{"empty", "", 0, 0}),
    [](const ::testing::TestParamInfo<HeaderCase> &i) { return std::string(i.param.name); });

TEST(LanxHttp, ProxyAnswers) {
  std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
  // Success is the length of the whole answer, blank line included; the HTTP/1.1 and 403 answers
  // below must give 0.
  EXPECT_EQ(lanxHttpCheckOkResponse(ok.data(), static_cast<int32_t>(ok.size())), static_cast<int32_t>(ok.size()));
  std::string agent = "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n";
  EXPECT_EQ(lanxHttpCheckOkResponse(agent.data(), static_cast<int32_t>(agent.size())),
            static_cast<int32_t>(agent.size()));
  std::string v11 = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_EQ(lanxHttpCheckOkResponse(v11.data(), static_cast<int32_t>(v11.size())), 0);
  std::string refused = "HTTP/1.0 403 Access violation\r\n\r\n";
  EXPECT_EQ(lanxHttpCheckOkResponse(refused.data(), static_cast<int32_t>(refused.size())), 0);
  EXPECT_EQ(lanxHttpLineEndLength("a\r", 1, 2), 1);
  EXPECT_EQ(lanxHttpLineEndLength("a\r\n", 1, 3), 2);
  EXPECT_EQ(lanxHttpLineEndLength("ab", 1, 2), 0);
}

}  // namespace
