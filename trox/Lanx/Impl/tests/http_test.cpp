// The HTTP texts of both tunnel forms, byte for byte: line ends, the proxy
// answer check, the URL decoder, the POST header, the tunnel messages and the
// chunk texts of a streaming channel.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "Lanx/Impl/lanxhttp.h"

namespace {

// Feeds fixed byte strings to the HTTP builders and parsers and compares the returned count and
// the bytes, with no socket involved. Parsers are given a buffer and its length, and mostly report
// how far they got, with 0 for input that is incomplete or not accepted. Builders return the
// number of bytes written, which is then used to cut the output for comparison. Tables of named
// cases cover the parsers with many edge cases; single tests cover the fixed layouts.
int32_t len(const std::string &s) { return static_cast<int32_t>(s.size()); }

// Takes the count from the caller, so zero bytes inside identifiers and lengths are compared too
// instead of ending the string.
std::string text(const void *p, int32_t n) { return std::string(static_cast<const char *>(p), static_cast<size_t>(n)); }

// The array type admits only literals of four characters and their terminator. Copying the bytes
// keeps their order in memory, so the expected identifier is right on little-endian and big-endian
// machines alike.
uint32_t rawId(const char (&b)[5]) {
  uint32_t v;
  memcpy(&v, b, 4);
  return v;
}

// The position may lie outside the text; the function must then answer 0 without reading there.
struct LineEndCase {
  const char *name;
  std::string text;
  int32_t position;
  int32_t expected;
};
void PrintTo(const LineEndCase &c, std::ostream *os) { *os << c.name; }
class LanxHttpLineEnd : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(LanxHttpLineEnd, Length) {
  const LineEndCase &c = GetParam();
  EXPECT_EQ(lanxHttpLineEndLength(c.text.data(), c.position, len(c.text)), c.expected);
}

// CR LF counts as 2 and a single CR or LF as 1. The order matters: LF followed by CR is a line end
// of 1, with the CR left for the next look. A CR as last byte also gives 1, although an LF might
// still follow, so a caller reading in pieces has to deal with that itself.
INSTANTIATE_TEST_SUITE_P(Cases, LanxHttpLineEnd,
                         ::testing::Values(LineEndCase{"crlf", "a\r\nb", 1, 2}, LineEndCase{"lone_cr", "a\rb", 1, 1},
                                           LineEndCase{"cr_last", "a\r", 1, 1}, LineEndCase{"lf", "a\nb", 1, 1},
                                           LineEndCase{"lf_then_cr", "\n\r", 0, 1},
                                           LineEndCase{"plain_byte", "ab", 1, 0},
                                           LineEndCase{"past_the_end", "a\r\n", 3, 0},
                                           LineEndCase{"negative", "\r\n", -1, 0}),
                         [](const ::testing::TestParamInfo<LineEndCase> &i) { return std::string(i.param.name); });

TEST(LanxHttp, HeaderEndSplitAcrossTwoReads) {
  // The first read ends with the last header line's terminator, the second
  // brings the empty line; the scan starts where the second read began.
  std::string first = "POST / HTTP/1.0\r\nA: b\r\n";
  // 0 means no end found: one line end closes a header line, and only an empty line behind it
  // closes the header.
  EXPECT_EQ(lanxHttpFindHeaderEnd(first.data(), len(first), 0), 0);
  std::string both = first + "\r\nbody";
  // The scan starts at 23, where only the second line end stands. It must look back at the bytes
  // before its start to see that this line is empty; the result is 25, just behind it.
  EXPECT_EQ(lanxHttpFindHeaderEnd(both.data(), len(both), len(first)), len(first) + 2);
  std::string lf = "GET / HTTP/1.0\n";
  std::string lfBoth = lf + "\nbody";
  // The same with bare LF: the first part is 15 bytes long and the header ends at 16.
  EXPECT_EQ(lanxHttpFindHeaderEnd(lfBoth.data(), len(lfBoth), len(lf)), len(lf) + 1);
}

// The expected value is the offset just behind the empty line, where a body would start. A 0 does
// not tell a refused answer from an unfinished one.
struct OkCase {
  const char *name;
  std::string text;
  int32_t expected;
};
void PrintTo(const OkCase &c, std::ostream *os) { *os << c.name; }
class LanxHttpOk : public ::testing::TestWithParam<OkCase> {};

TEST_P(LanxHttpOk, Check) {
  const OkCase &c = GetParam();
  EXPECT_EQ(lanxHttpCheckOkResponse(c.text.data(), len(c.text)), c.expected);
}

// Content-Length counts as part of the header but the body does not: 17 + 19 + 2 = 38. The status
// line must end in CR LF and match in full, so "OKAY" and a bare LF are refused, while later lines
// may end in a bare LF: 37 + 14 + 2 = 53.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxHttpOk,
    ::testing::Values(OkCase{"ok", "HTTP/1.0 200 OK\r\n\r\n", 19},
                      OkCase{"ok_with_lines_and_body", "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n12345678", 38},
                      OkCase{"established", "HTTP/1.0 200 Connection established\r\n\r\n", 39},
                      OkCase{"established_bare_lf_end", "HTTP/1.0 200 Connection established\r\nProxy-agent: p\n\n",
                             53},
                      OkCase{"http11_refused", "HTTP/1.1 200 OK\r\n\r\n", 0},
                      OkCase{"status_403", "HTTP/1.0 403 Forbidden\r\n\r\n", 0},
                      OkCase{"ok_longer_word", "HTTP/1.0 200 OKAY\r\n\r\n", 0},
                      OkCase{"status_line_bare_lf", "HTTP/1.0 200 OK\n\n", 0},
                      OkCase{"header_not_complete", "HTTP/1.0 200 OK\r\nA: b\r\n", 0},
                      OkCase{"status_line_only_part", "HTTP/1.0 200", 0}),
    [](const ::testing::TestParamInfo<OkCase> &i) { return std::string(i.param.name); });

// Header end and path are compared only for a positive result; the other cases carry 0 and an
// empty string as fillers.
struct RequestCase {
  const char *name;
  std::string text;
  int32_t result;
  int32_t headerEnd;
  std::string path;
};
void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }
class LanxHttpRequestHeader : public ::testing::TestWithParam<RequestCase> {};

TEST_P(LanxHttpRequestHeader, Parses) {
  const RequestCase &c = GetParam();
  // -7 is no valid offset or length, so a field the parser leaves unset shows up in the
  // comparison.
  LanxHttpRequest r{-7, -7, -7};
  ASSERT_EQ(lanxHttpParseRequest(c.text.data(), len(c.text), 0, &r), c.result);
  if (c.result > 0) {
    EXPECT_EQ(r.headerEnd, c.headerEnd);
    // substr throws if the start lies beyond the text, so a POST must set pathStart to a usable
    // value too, even though its path is expected to be empty.
    EXPECT_EQ(c.text.substr(static_cast<size_t>(r.pathStart), static_cast<size_t>(r.pathLength)), c.path);
  }
}

// A GET's path comes without its slash and still encoded, "%41+b". A POST reports no path, even
// for "/x". A final CR ends the header after a lone CR but not after CR LF, where its LF may still
// be on the way. In the last two cases the missing slash or space stands behind the header end,
// where it must not be found. Three bytes are enough to tell a tunnel message from HTTP, while two
// are still incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxHttpRequestHeader,
    ::testing::Values(
        RequestCase{"post", "POST / HTTP/1.0\r\nContent-Length: 23\r\n\r\nBLOCK", LANX_HTTP_REQ_POST, 39, ""},
        RequestCase{"post_bare_lf", "POST /x HTTP/1.0\n\nB", LANX_HTTP_REQ_POST, 18, ""},
        RequestCase{"get", "GET /%41+b HTTP/1.0\r\nHost: h\r\n\r\n", LANX_HTTP_REQ_GET, 32, "%41+b"},
        RequestCase{"get_empty_path", "GET / HTTP/1.0\r\n\r\n", LANX_HTTP_REQ_GET, 18, ""},
        RequestCase{"too_short", "PO", LANX_HTTP_REQ_INCOMPLETE, 0, ""},
        RequestCase{"header_not_ended", "POST / HTTP/1.0\r\nA: b\r\n", LANX_HTTP_REQ_INCOMPLETE, 0, ""},
        // A read that ends between the CR and the LF of the empty line: the
        // LF is still to come and is no body byte.
        RequestCase{"cut_between_cr_and_lf", "POST / HTTP/1.0\r\nA: b\r\n\r", LANX_HTTP_REQ_INCOMPLETE, 0, ""},
        RequestCase{"cut_after_cr_lf_cr_lf", "POST / HTTP/1.0\r\nA: b\r\n\r\n", LANX_HTTP_REQ_POST, 25, ""},
        RequestCase{"lone_cr_lines", "POST / HTTP/1.0\r\r", LANX_HTTP_REQ_POST, 17, ""},
        RequestCase{"put", "PUT / HTTP/1.0\r\n\r\n", LANX_HTTP_REQ_NOT_HTTP, 0, ""},
        RequestCase{"tunnel_message_alone", std::string("\x00\x0d\x40", 3), LANX_HTTP_REQ_NOT_HTTP, 0, ""},
        RequestCase{"get_no_slash", "GET x HTTP1.0\r\n\r\n/ ", LANX_HTTP_REQ_NO_SLASH, 0, ""},
        RequestCase{"get_no_space", "GET /abc\r\n\r\n ", LANX_HTTP_REQ_NO_SPACE, 0, ""}),
    [](const ::testing::TestParamInfo<RequestCase> &i) { return std::string(i.param.name); });

// The result is the decoded length, or -1 when an escape is broken anywhere in the text.
struct DecodeCase {
  const char *name;
  std::string text;
  int32_t result;
  std::string decoded;
};
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }
class LanxHttpUrlDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LanxHttpUrlDecode, Decodes) {
  const DecodeCase &c = GetParam();
  // Decoding never lengthens the text, so its own size is enough; the extra byte gives the empty
  // case a buffer as well.
  std::vector<char> out(c.text.size() + 1, '#');
  int32_t n = lanxHttpUrlDecode(c.text.data(), len(c.text), out.data());
  ASSERT_EQ(n, c.result);
  if (n >= 0) {
    EXPECT_EQ(text(out.data(), n), c.decoded);
  }
}

// Hex digits count in either case: the nine characters "%4a%4A%7e" become the three bytes "JJ~".
// Decoding is done once, so the percent sign from "%25" stays as it is. An escape cut off at the
// end fails like one with a wrong digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanxHttpUrlDecode,
    ::testing::Values(DecodeCase{"plus", "a+b+", 4, "a b "}, DecodeCase{"percent_41", "%41", 1, "A"},
                      DecodeCase{"both_cases", "%4a%4A%7e", 3, "JJ~"},
                      DecodeCase{"zero_and_high_bytes", "%00%FF", 2, std::string("\0\xff", 2)},
                      DecodeCase{"percent_itself", "100%25", 4, "100%"},
                      DecodeCase{"plain", "/lanx/x.y", 9, "/lanx/x.y"}, DecodeCase{"empty", "", 0, ""},
                      DecodeCase{"one_digit_at_end", "ab%4", -1, ""}, DecodeCase{"percent_at_end", "ab%", -1, ""},
                      DecodeCase{"letter_beyond_f", "%G1", -1, ""}, DecodeCase{"second_digit_bad", "%1g", -1, ""}),
    [](const ::testing::TestParamInfo<DecodeCase> &i) { return std::string(i.param.name); });

// Compared byte for byte, so the spelling, the order and the line ends are part of what is
// expected.
const char kFixedLines[] =
    "Pragma: no-cache\r\n"
    "Accept: image/gif, image/x-xbitmao, image/jpeg, image/pjpeg, image/png, */*\r\n"
    "Accept-Encoding: gzip\r\n"
    "Accept-Language: en\r\n"
    "Accept-Charset: iso-8859-1,*,utf-8\r\n";

// Content-Length is passed as text and must already include the 10 bytes of the block: a payload
// of 29 gives "39".
std::string postHeader(const std::string &name, const char *contentLength, const std::string &block) {
  return "POST " + name + " HTTP/1.0\r\n" + kFixedLines + "Content-Length: " + contentLength +
         "\r\nProxy-Connecion: Keep-Alive\r\n\r\n" + block;
}

TEST(LanxHttp, PostHeaderByteForByte) {
  const uint32_t id1 = rawId("\x01\x02\x03\x04"), id2 = rawId("\x05\x06\x07\x08");
  // Eight identifier bytes in memory order, then the payload length big-endian: 0x001D is 29.
  const std::string block("\x01\x02\x03\x04\x05\x06\x07\x08\x00\x1D", 10);
  char out[512];
  memset(out, '#', sizeof out);
  int32_t n = lanxHttpBuildPostHeader(out, sizeof out, 29, nullptr, id1, id2);
  EXPECT_EQ(text(out, n), postHeader("/", "39", block));
  // The filler right behind the result is untouched, so no terminator is written there.
  EXPECT_EQ(out[n], '#');

  n = lanxHttpBuildPostHeader(out, sizeof out, 29, "/lanx/box", 0, 0);
  EXPECT_EQ(text(out, n), postHeader("/lanx/box", "39", std::string("\0\0\0\0\0\0\0\0\x00\x1D", 10)));

  // Only the low 16 bits of the payload length are used.
  n = lanxHttpBuildPostHeader(out, sizeof out, 0x10005, nullptr, id1, id2);
  // 0x10005 keeps only 5, both in the block and in Content-Length, which becomes 5 + 10 = 15.
  EXPECT_EQ(text(out, n), postHeader("/", "15", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x00\x05", 10)));
}

TEST(LanxHttp, PostHeaderChecksRoomForAllItWrites) {
  const std::string noName = postHeader("/", "39", std::string(10, '\0'));
  std::vector<char> out(600);
  for (const char *name : {static_cast<const char *>(nullptr), "/x"}) {
    // "/x" takes the place of "/", so a name costs one byte more: 254 instead of 253.
    const int32_t need = len(noName) + (name ? 1 : 0);
    SCOPED_TRACE(name ? name : "no name");
    EXPECT_EQ(lanxHttpBuildPostHeader(out.data(), need, 29, name, 0, 0), need);
    // One byte too few gives 0 rather than a shortened header.
    EXPECT_EQ(lanxHttpBuildPostHeader(out.data(), need - 1, 29, name, 0, 0), 0);
  }
  // With an object name the buffer must also hold name + payload + 150.
  std::vector<char> big(2000);
  const int32_t header = len(postHeader("/x", "1010", std::string(10, '\0')));
  // The header itself is far shorter than 1152 = 2 + 1000 + 150, so the refusal at 1151 can come
  // only from the reserve for name and payload.
  ASSERT_LT(header, 1152);
  EXPECT_EQ(lanxHttpBuildPostHeader(big.data(), 1151, 1000, "/x", 0, 0), 0);
  EXPECT_EQ(lanxHttpBuildPostHeader(big.data(), 1152, 1000, "/x", 0, 0), header);
  EXPECT_EQ(lanxHttpBuildPostHeader(big.data(), 0, 1000, nullptr, 0, 0), 0);
}

TEST(LanxHttp, TunnelBlock) {
  const uint8_t in[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x02};
  LanxHttpTunnelBlock b{};
  // Nine bytes lack the second half of the length, so nothing is consumed.
  EXPECT_EQ(lanxHttpParseTunnelBlock(in, 9, &b), 0);
  ASSERT_EQ(lanxHttpParseTunnelBlock(in, 10, &b), 10);
  EXPECT_EQ(b.id1, rawId("\x01\x02\x03\x04"));
  EXPECT_EQ(b.id2, rawId("\x05\x06\x07\x08"));
  // The length is read big-endian, 0x0102 = 258, whereas the two identifiers above keep their raw
  // byte order.
  EXPECT_EQ(b.payloadLength, 0x0102);
}

TEST(LanxHttp, Http10Answers) {
  const uint32_t id1 = rawId("\x11\x22\x33\x44"), id2 = rawId("\x55\x66\x77\x88");
  char out[80];
  int32_t n = lanxHttpPutKnownAnswer(out, id1, id2);
  EXPECT_EQ(n, 46);
  EXPECT_EQ(text(out, n), "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n\x11\x22\x33\x44\x55\x66\x77\x88");
  n = lanxHttpPutNewAnswer(out, id1, id2);
  // The constant must equal the real length, 59 bytes of header and 8 of identifiers, because
  // callers can size buffers by it.
  EXPECT_EQ(n, LANX_HTTP_NEW_ANSWER);
  EXPECT_EQ(text(out, n),
            "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n\x11\x22\x33\x44\x55\x66\x77\x88");
}

TEST(LanxHttp, TunnelMessage) {
  // '@' from pid 0x1234 at 127.0.0.1.
  const uint8_t at[] = {0x00, 0x0D, 0x40, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x01, 0x00, 0x00, 0x7F};
  LanxTunnelMsg m{};
  ASSERT_EQ(lanxHttpParseTunnelMsg(at, 13, &m), 13);
  EXPECT_EQ(m.opcode, LANX_TUNNEL_OPEN_STREAM);
  EXPECT_EQ(m.connectionId, 0u);
  EXPECT_EQ(m.clientId16, 0x1234);
  EXPECT_EQ(m.clientId32, 0x0100007Fu);
  uint8_t out[13];
  ASSERT_EQ(lanxHttpPutTunnelMsg(out, &m), 13);
  EXPECT_EQ(memcmp(out, at, 13), 0);

  // Values with the high bit set, which would come back changed if a byte were sign-extended on
  // the way.
  LanxTunnelMsg c{LANX_TUNNEL_REPLACE_CONTROL, 0xA1B2C3D4, 0xFFFE, 0x0A00000A};
  lanxHttpPutTunnelMsg(out, &c);
  const uint8_t cBytes[] = {0x00, 0x0D, 0x43, 0xA1, 0xB2, 0xC3, 0xD4, 0xFF, 0xFE, 0x0A, 0x00, 0x00, 0x0A};
  EXPECT_EQ(memcmp(out, cBytes, 13), 0);
  ASSERT_EQ(lanxHttpParseTunnelMsg(cBytes, 13, &m), 13);
  EXPECT_EQ(m.connectionId, 0xA1B2C3D4u);

  // Incomplete messages wait; a length field other than 13 is refused at once.
  EXPECT_EQ(lanxHttpParseTunnelMsg(at, 12, &m), 0);
  EXPECT_EQ(lanxHttpParseTunnelMsg(at, 1, &m), 0);
  const uint8_t bad[] = {0x00, 0x0E, 0x40};
  // The length 14 is refused from the first bytes, without waiting for a message that could never
  // be valid.
  EXPECT_EQ(lanxHttpParseTunnelMsg(bad, 3, &m), -1);
}

TEST(LanxHttp, StreamingChannelTexts) {
  EXPECT_EQ(text(lanxHttpChunkedHeader, LANX_HTTP_CHUNKED_HEADER_LENGTH),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n\r\n");
  // Checks the constant against the text, so that a change to one without the other is caught.
  EXPECT_EQ(strlen(lanxHttpChunkedHeader), static_cast<size_t>(LANX_HTTP_CHUNKED_HEADER_LENGTH));

  uint8_t conn[16];
  int32_t n = lanxHttpPutConnMsg(conn, 0x01020304, 1);
  // With the last argument 1 the seven message bytes are wrapped as a chunk: 3 + 7 + 2 = 12 bytes.
  // With 0, as below, they go out bare.
  EXPECT_EQ(text(conn, n), std::string("7\r\n\x00\x07\x00\x01\x02\x03\x04\r\n", 12));
  n = lanxHttpPutConnMsg(conn, 0xFFEEDDCC, 0);
  EXPECT_EQ(text(conn, n), std::string("\x00\x07\x00\xFF\xEE\xDD\xCC", 7));

  uint8_t ack[8];
  n = lanxHttpPutReplaceAck(ack);
  // A chunk with the single byte 01: "1", CR LF, the byte, CR LF, six bytes together.
  EXPECT_EQ(text(ack, n), std::string("1\r\n\x01\r\n", 6));
  char last[8];
  n = lanxHttpPutLastChunk(last);
  // A chunk of size 0 and an empty line end a chunked body, so nothing may be sent in it
  // afterwards.
  EXPECT_EQ(text(last, n), "0\r\n\r\n");
}

struct ChunkSizeCase {
  uint32_t size;
  int pad;
  const char *line;
};
void PrintTo(const ChunkSizeCase &c, std::ostream *os) { *os << c.size << (c.pad ? " padded" : " plain"); }
class LanxHttpChunkSize : public ::testing::TestWithParam<ChunkSizeCase> {};

TEST_P(LanxHttpChunkSize, Line) {
  const ChunkSizeCase &c = GetParam();
  char out[16];
  int32_t n = lanxHttpPutChunkSize(out, c.size, c.pad);
  EXPECT_EQ(text(out, n), c.line);
}

// Padding fills the size with semicolons to four characters, so a padded line is six bytes long up
// to 0xffff and can be reserved before the size is known. 0x10000 needs five digits and makes the
// line seven bytes long. In HTTP a semicolon starts a chunk extension, so it does not belong to
// the number.
INSTANTIATE_TEST_SUITE_P(Cases, LanxHttpChunkSize,
                         ::testing::Values(ChunkSizeCase{8, 1, "8;;;\r\n"}, ChunkSizeCase{0x13, 1, "13;;\r\n"},
                                           ChunkSizeCase{0xabc, 1, "abc;\r\n"}, ChunkSizeCase{0xffff, 1, "ffff\r\n"},
                                           ChunkSizeCase{0x10000, 1, "10000\r\n"}, ChunkSizeCase{3, 0, "3\r\n"},
                                           ChunkSizeCase{0x13, 0, "13\r\n"}, ChunkSizeCase{0, 0, "0\r\n"}));

}  // namespace
