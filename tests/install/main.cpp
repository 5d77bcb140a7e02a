// A program built against an installed prefix only (its headers, its
// libraries, found through the CMake package or pkg-config): it makes,
// packs, reads back and frees a MoxMsg through libquor3j and reads the
// transport's version texts through libtroxTroxJNI, and reads the
// installed constants through their addresses (constants.cpp). Exits 0
// when every answer is the expected one.
#include <cstdio>
#include <cstring>
#include <vector>

#include "Trox/Impl/trox.h"
#include "msg/MoxMsg.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "install check: %s\n", what);
  return 1;
}

}  // namespace

int checkConstants();

int main() {
  MoxMsg* msg = new MoxMsg();
  if (msg->Append("BID", int32_t{1234}).code != 0 || msg->Append("NAME", "ARAR").code != 0) {
    return fail("MoxMsg::Append failed");
  }
  std::vector<unsigned char> packed(msg->PackSize());
  if (packed.empty() || msg->Pack(nullptr, packed.data()).code != 0) {
    return fail("MoxMsg::Pack failed");
  }
  delete msg;

  MoxMsg copy;
  int32_t bid = 0;
  if (copy.UnPack(packed.data(), static_cast<uint32_t>(packed.size())).code != 0 ||
      copy.Get("BID", bid).code != 0 || bid != 1234) {
    return fail("MoxMsg::UnPack did not give back BID=1234");
  }

  TroxLibraryVersionInfo info;
  std::memset(&info, 0, sizeof info);
  troxQueryTransportLibraryVersion(&info);
  if (info.internalVersion == nullptr || std::strstr(info.internalVersion, "trox") == nullptr) {
    return fail("troxQueryTransportLibraryVersion gave no version text");
  }
  if (checkConstants() != 0) {
    return fail("a constant read through its address has another value");
  }
  std::printf("MoxMsg of %zu bytes, BID=%d;%s\n", packed.size(), static_cast<int>(bid),
              info.internalVersion);
  return 0;
}
