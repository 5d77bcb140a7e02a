// Quor3 protocol message validation at levels 0, 1 and 2 next to what a
// receiver does without it: unpacking the message and walking every field,
// its nested items unpacked and walked too. Two messages: a publication of
// 10 items (each a packed 12-field quote) and a service list of 20 services.
// The ratio that matters is validation time over unpack-and-walk time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mox/quor3valid/Quor3Validator.h"

#include "../common/alloc_counter.h"
#include "../common/field_walk.h"

namespace {

using Bytes = std::vector<char>;

// Drops all that the validator reports, so no output is timed; BM_Validate judges a message by the
// returned code alone.
class Quiet : public ValidateReporter {
 public:
  void Info(const char*, const ValidateDetail*) override {}
  unsigned char Warning(const char*, const ValidateDetail*) override { return 0; }
  void Error(const char*, const ValidateDetail*) override {}
};

// Copies the packed bytes into a vector of their own, so callers can return them after their local
// message is gone.
Bytes Packed(MoxMsg& m) { return Bytes(m.Packed(), m.Packed() + m.PackSize()); }

// Only SYMBOL and SEQ depend on i: Quote(3) carries "ZRK3" and 1234570.
Bytes Quote(int i) {
  MoxMsg q;
  q.Append("SYMBOL", ("ZRK" + std::to_string(i)).c_str());
  q.Append("EXCHANGE", "QXE");
  q.Append("BID", 71.52);
  q.Append("ASK", 71.56);
  q.Append("LAST", 71.54);
  q.Append("HIGH", 71.90);
  q.Append("LOW", 70.80);
  q.Append("BIDSIZE", uint32_t(12000));
  q.Append("ASKSIZE", uint32_t(8500));
  q.Append("VOLUME", uint32_t(98765432));
  q.Append("TIME", "12:34:56");
  q.Append("SEQ", uint32_t(1234567 + i));
  return Packed(q);
}

Bytes Publication() {
  MoxMsg msg, items;
  std::vector<Bytes> quotes;
  for (int i = 0; i < 10; ++i) quotes.push_back(Quote(i));
  // The quotes go in as opaque bytes under the names "ZRK0.Q" to "ZRK9.Q", so a reader has to
  // unpack each one separately.
  for (int i = 0; i < 10; ++i)
    items.Append(("ZRK" + std::to_string(i) + ".Q").c_str(), MOXMSG_OPAQUE,
                 uint32_t(quotes[i].size()), quotes[i].data());
  msg.Append("M", static_cast<unsigned short>(MOX_QUOR3_PUB_MAGIC));
  msg.Append("T", static_cast<unsigned char>(1));
  msg.Append("C", static_cast<unsigned char>(0));
  msg.Append("S", static_cast<unsigned char>(0));
  // D is a nested message here but opaque bytes in ServiceList; UnpackWalk tells the two apart by
  // that type.
  msg.Append("D", &items);
  return Packed(msg);
}

Bytes ServiceList() {
  MoxMsg msg, list;
  for (int i = 0; i < 20; ++i) {
    MoxMsg svc;
    svc.Append("TYPE", "ZUB");
    svc.Append("STATE", "UP");
    svc.Append("INFRASTRUCTURE", "BUS");
    list.Append(("SVC" + std::to_string(i)).c_str(), &svc);
  }
  // Packs the whole list first, so D needs a second unpack; l stays alive until msg itself has
  // been packed.
  const Bytes l = Packed(list);
  msg.Append("M", static_cast<unsigned short>(MOX_QUOR3_PUB_MAGIC));
  msg.Append("U", uint32_t(1));
  msg.Append("D", MOXMSG_OPAQUE, uint32_t(l.size()), l.data());
  return Packed(msg);
}

enum Kind { kPub, kList };

// Unpacks the message, walks it, and unpacks and walks each opaque item.
double UnpackWalk(Bytes& wire) {
  MoxMsg msg, inner;
  MoxField f, g;
  msg.UnPack(wire.data(), uint32_t(wire.size()));
  double sum = SumFields(f, &msg);
  MoxField d;
  if (msg.Get("D", d).code != 0) return sum;
  if (d.Type() == MOXMSG_OPAQUE) {
    // One unpack opens the whole service list, while a publication needs one for each of its 10
    // items.
    inner.UnPack(static_cast<char*>(const_cast<void*>(d.Value())), d.Size());
    return sum + SumFields(g, &inner);
  }
  MoxField item;
  // Relies on each item holding a packed message, as Publication builds them; the walk ends at the
  // first nonzero code.
  for (MoxErr r = item.First(d.Message()); r.code == 0; r = item.Next()) {
    inner.UnPack(static_cast<char*>(const_cast<void*>(item.Value())), item.Size());
    sum += SumFields(g, &inner);
  }
  return sum;
}

void BM_UnpackWalk(benchmark::State& state, Kind kind) {
  // Built before the loop, so packing is not part of the measured time.
  Bytes wire = kind == kPub ? Publication() : ServiceList();
  AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(UnpackWalk(wire));
  state.counters["bytes"] = double(wire.size());
}

void BM_Validate(benchmark::State& state, Kind kind, MoxQuor3_validate_level level) {
  Bytes wire = kind == kPub ? Publication() : ServiceList();
  Quiet quiet;
  Quor3Validator v(level, &quiet);
  // The check before the loop and the loop itself share this call, so what is timed is exactly
  // what was checked.
  auto run = [&] {
    return kind == kPub ? v.ValidatePubMsg(wire.data(), uint32_t(wire.size()))
                        : v.ValidateServiceListMsg(wire.data(), uint32_t(wire.size()));
  };
  // A rejected message could end validation early and give a misleading time; after SkipWithError
  // the loop below runs no iterations.
  if (run().code != 0) state.SkipWithError("the message does not validate");
  AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(run());
}

}  // namespace

// The second argument only names the case, as in BM_UnpackWalk/publication; those after it are
// passed on following state.
BENCHMARK_CAPTURE(BM_UnpackWalk, publication, kPub);
BENCHMARK_CAPTURE(BM_Validate, publication_level0, kPub, 0);
BENCHMARK_CAPTURE(BM_Validate, publication_level1, kPub, 1);
BENCHMARK_CAPTURE(BM_Validate, publication_level2, kPub, 2);
BENCHMARK_CAPTURE(BM_UnpackWalk, service_list, kList);
BENCHMARK_CAPTURE(BM_Validate, service_list_level0, kList, 0);
BENCHMARK_CAPTURE(BM_Validate, service_list_level1, kList, 1);
BENCHMARK_CAPTURE(BM_Validate, service_list_level2, kList, 2);

BENCHMARK_MAIN();
