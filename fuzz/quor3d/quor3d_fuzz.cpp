// Feeds arbitrary bytes to quor3d's readers: the subscription request,
// publication, contribution and heartbeat readers and the control-command
// parser, on a core that holds items and fault settings to answer with.
//
// Input: byte 0 picks the reader (value % 7): 0 request, 1 publication,
// 2 contribution, 3 heartbeat, 4 dictionary request, 5 service-list
// request, 6 control lines (the rest split at newlines, then a request for
// every item so the commands' effects are read back).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Quor3dCore.h"

namespace {

struct NullHost : quor3d::Host {
  void Send(const std::string& subject, const quor3d::Bytes& bytes) override {
    // Touch what would go out, so that reads of bad memory are caught.
    for (char c : subject) sum += static_cast<unsigned char>(c);
    for (uint8_t b : bytes) sum += b;
  }
  void Listen(const std::string&) override {}
  unsigned sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  NullHost host;
  quor3d::Config config;
  config.maxPerReply = 2;
  config.dicts[1] = {1, 2, 3};
  config.dicts[8] = {4, 5, 6};
  quor3d::Core core(&host, config);
  core.Serve("SVC");
  core.Start();
  const int64_t now = 1000000;
  for (const char* line :
       {"item SVC.A group=3 expire=5 X:uint1=5 Y:string=a", "item SVC.B raw=0102",
        "item SVC.C.D Z:real=1.5", "delay 10 subject=SVC.B", "zub 9"})
    core.Command(line, now);
  const uint8_t* p = data + 1;
  uint32_t n = static_cast<uint32_t>(size - 1);
  const char* reply = "_INBOX.1";
  switch (data[0] % 7) {
    case 0:
      core.OnMessage("_QUOR.SVC.SUB", reply, quor3d::kBusOpaque, p, n, now);
      break;
    case 1:
      core.OnMessage("_QUOR.SVC.PUB", nullptr, quor3d::kBusOpaque, p, n, now);
      break;
    case 2:
      core.OnMessage("_QUOR.CONTRIB.SVC.SVC", reply, quor3d::kBusOpaque, p, n, now);
      break;
    case 3:
      core.OnMessage("_QUOR.DQA.ZUB.HB", nullptr, quor3d::kBusOpaque, p, n, now);
      break;
    case 4:
      core.OnMessage("_ZUB.REPLY.QUOR.DATA.DICTIONARY_COMPRESS", reply, quor3d::kBusString, p, n,
                     now);
      break;
    case 5:
      core.OnMessage("_QUOR.SERVICES.LIST", reply, quor3d::kBusString, p, n, now);
      break;
    default: {
      std::string text(reinterpret_cast<const char*>(p), n);
      size_t start = 0;
      while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        core.Command(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start),
                     now);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      core.OnMessage("_QUOR.SVC.SUB", reply, quor3d::kBusOpaque, p, n, now);
      break;
    }
  }
  core.RunDue(now + 60000000);
  core.Command("log", now);
  return 0;
}
