// The HTTP texts a server reads from a tunnelling client: the request header,
// the header end (from every start a later read could give), the status-line
// check, the URL decoder, the tunnel block and the chunked tunnel's message. Traps when a
// result points outside the bytes or breaks what the caller relies on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Lanx/Impl/lanxhttp.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  // An exact-size copy so that any read past the end is caught.
  std::vector<char> in(data, data + size);
  const char *text = in.data();
  const int32_t length = static_cast<int32_t>(size);

  const int32_t whole = lanxHttpFindHeaderEnd(text, length, 0);
  check(whole >= 0 && whole <= length);
  if (whole > 0) check(text[whole - 1] == '\r' || text[whole - 1] == '\n');
  for (int32_t start = 1; start <= length; start += 1 + length / 16) {
    const int32_t end = lanxHttpFindHeaderEnd(text, length, start);
    check(end >= 0 && end <= length);
  }
  for (int32_t pos = -1; pos <= length; ++pos) {
    const int32_t n = lanxHttpLineEndLength(text, pos, length);
    check(n >= 0 && n <= 2 && pos + n <= length);
  }

  const int32_t ok = lanxHttpCheckOkResponse(text, length);
  check(ok >= 0 && ok <= length);
  if (ok > 0) check(std::memcmp(text, "HTTP/1.0 200 ", 13) == 0);

  LanxHttpRequest req{};
  const int32_t kind = lanxHttpParseRequest(text, length, 0, &req);
  check(kind >= LANX_HTTP_REQ_NO_SPACE && kind <= LANX_HTTP_REQ_GET);
  if (kind > 0) check(req.headerEnd > 0 && req.headerEnd <= length);
  if (kind == LANX_HTTP_REQ_GET) {
    check(req.pathStart > 0 && req.pathLength >= 0 && req.pathStart + req.pathLength < req.headerEnd);
    check(text[req.pathStart - 1] == '/' && text[req.pathStart + req.pathLength] == ' ');
  }

  std::vector<char> out(size);
  const int32_t decoded = lanxHttpUrlDecode(text, length, out.data());
  check(decoded >= -1 && decoded <= length);

  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text);
  LanxHttpTunnelBlock block{};
  const int32_t b = lanxHttpParseTunnelBlock(bytes, length, &block);
  check(b == (length >= LANX_HTTP_TUNNEL_BLOCK ? LANX_HTTP_TUNNEL_BLOCK : 0));

  LanxTunnelMsg msg{};
  const int32_t m = lanxHttpParseTunnelMsg(bytes, length, &msg);
  check(m == -1 || m == 0 || m == LANX_TUNNEL_MSG_LENGTH);
  if (m == LANX_TUNNEL_MSG_LENGTH) {
    uint8_t again[LANX_TUNNEL_MSG_LENGTH];
    lanxHttpPutTunnelMsg(again, &msg);
    check(std::memcmp(again, bytes, LANX_TUNNEL_MSG_LENGTH) == 0);
  }
  return 0;
}
