// Packed user messages both ways. The input's first byte picks the hash
// filter; the rest is used twice: as a raw DATA body whose entries are
// walked without reading past it, and as a list of messages (a length byte,
// a hash byte, then the bytes) packed into an outbound packet, sent through
// the wire conversion and read back one by one, unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fenl_fuzz_util.h"

using namespace fenl_fuzz;

namespace {

struct Msg {
  std::string bytes;
  uint32_t hash;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fenlCW_NativePacketPool *p = pool();
  const bool filtered = data[0] & 1;
  fenlCW_HashTest test = filtered ? oddHashes : nullptr;
  const uint8_t *rest = data + 1;
  const size_t restSize = size - 1 > kMaxPktSize ? kMaxPktSize : size - 1;

  // 1. The bytes as a received DATA body.
  {
    fenlCW_NativePkt *in = fenlCW_NativePacketPool_get(p, errors(), kMaxPktSize, FENLCW_PKT_INBOUND);
    check(in != nullptr);
    uint8_t hdr[16] = {83, 1, 1, 16, 0, 0, 0, 0, 0, 0, 0, 9, 0x80, 1, 1, 1};
    memcpy(in->buffer + 8, hdr, 16);
    memcpy(in->buffer + 24, rest, restSize);
    check(fenlCW_NativePkt_toMemory(in, uint32_t(16 + restSize), nullptr) == 24);
    walk(in, nullptr, test);
    fenlCW_NativePkt_release(in);
  }

  // 2. The bytes as messages to pack.
  std::vector<Msg> msgs;
  size_t at = 0;
  size_t total = 0;
  while (at + 2 <= restSize) {
    size_t len = rest[at];
    uint32_t hash = rest[at + 1];
    at += 2;
    if (len > restSize - at) len = restSize - at;
    msgs.push_back({std::string(reinterpret_cast<const char *>(rest + at), len), hash});
    total += 6 + len;
    at += len;
  }
  if (msgs.empty() || total > kMaxPktSize) return 0;
  const uint32_t badBefore = p->badPackedEntries;
  fenlCW_NativePkt *out = fenlCW_NativePkt_getOutbound(p, errors(), uint32_t(total - 6));
  check(out != nullptr);
  for (size_t i = 0; i < msgs.size(); ++i) {
    check(out->length >= msgs[i].bytes.size());
    memcpy(out->cursor, msgs[i].bytes.data(), msgs[i].bytes.size());
    out->length = uint16_t(msgs[i].bytes.size());
    if (i + 1 < msgs.size()) {
      check(fenlCW_NativePkt_pack(out, msgs[i].hash, errors()) == 0);
    } else {
      // An empty last message is sent as "no last message".
      if (msgs[i].bytes.empty()) {
        check(fenlCW_NativePkt_pack(out, msgs[i].hash, errors()) == 0);
        out->length = 0;
      }
      check(fenlCW_NativePkt_closeBody(out, msgs[i].hash, errors()) == int32_t(16 + total));
    }
  }
  FENLhdr *h = fenlCW_NativePkt_hdr(out);
  *h = FENLhdr{};
  h->version = 83;
  h->pktType = FENL_PKT_DATA;
  h->hdrLen = 16;
  h->nthPktInMsg = h->totPktInMsg = 1;
  fenlCW_NativePkt_toWire(out);
  fenlCW_NativePkt *in = fenlCW_NativePacketPool_get(p, errors(), kMaxPktSize, FENLCW_PKT_INBOUND);
  check(in != nullptr);
  memcpy(in->buffer + 8, out->buffer + 8, 16 + total);
  check(fenlCW_NativePkt_toMemory(in, uint32_t(16 + total), nullptr) == 24);
  std::vector<const Msg *> expected;
  for (const Msg &m : msgs)
    if (!test || test(nullptr, m.hash)) expected.push_back(&m);
  size_t seen = 0;
  if (fenlCW_NativePkt_startFirst(nullptr, test, in)) {
    check(in->curValue == expected.at(0)->hash);
    do {
      check(seen < expected.size());
      check(std::string(reinterpret_cast<char *>(in->curMsg), in->curMsgLen) ==
            expected[seen]->bytes);
      ++seen;
    } while (fenlCW_NativePkt_nextMessage(nullptr, test, in));
  }
  check(seen == expected.size());
  check(p->badPackedEntries == badBefore);
  fenlCW_NativePkt_release(in);
  fenlCW_NativePkt_release(out);
  check(fenlCW_NativePacketPool_inUse(p) == 0);
  return 0;
}
