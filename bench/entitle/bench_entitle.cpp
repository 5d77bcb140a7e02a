// CBE decisions and subject-pattern matches, next to std::regex.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>
#include "ea/ea_cbe.h"
#include "ea/ea_scope.h"
#include "msg/MoxMsg.h"

namespace {

// A packed message of 20 fields: PRICE, CODE, NAME and 17 others.
std::vector<char> Packed20() {
  // The 17 filler fields alternate: even i packs a double (9 of them), odd i an int32 (8), so the
  // three fields the condition names sit behind mixed types.
  MoxMsg m;
  for (int i = 0; i < 17; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%02d", i);
    if (i % 2)
      m.Append(name, int32_t(i));
    else
      m.Append(name, double(i) / 3);
  }
  // These values satisfy every clause of kCbe: 99 is below 100, 15 lies within 10-20, and DELL is
  // the second name listed. A changed value could end the evaluation early and alter what is
  // measured.
  m.Append("PRICE", int32_t(99));
  m.Append("CODE", int32_t(15));
  m.Append("NAME", "DELL");
  char* p = m.Packed();
  // MessageSize leaves out the header, so its size is added to get the whole packed length.
  return std::vector<char>(p, p + MoxMsg::MessageSize(p) + int32_t(MOXMSG_HEADER_SIZE));
}

const char kCbe[] = "PRICE<100;CODE=10-20;NAME=\"IBM\",\"DELL\"";

void BM_CbeDecision(benchmark::State& state) {
  std::vector<char> packed = Packed20();
  EaCBE_List_struct* list = nullptr;
  // Parsing stays outside the timed loop. After SkipWithError the loop body does not run, so a
  // failed parse is never evaluated.
  if (_EaCBE_Parse(kCbe, &list, nullptr, nullptr) != EACBE_OK) state.SkipWithError("parse");
  for (auto _ : state) {
    // Each decision starts from a zeroed state and releases it at the end, so nothing found for
    // one message carries over to the next.
    Ea_EvalCBE_struct st{};
    st._msg = packed.data();
    st._msg_length = uint32_t(packed.size());
    st._getter = _Ea_GetValueFrom_ryxmsg;
    int r = _EaCBE_Evaluate(list, EACBE_MATCH_ALL, nullptr, nullptr, _Ea_FindCBEValue_Ryxmsg, &st);
    Ea_EvalCBE_Release(&st);
    benchmark::DoNotOptimize(r);
  }
  _EaCBE_Free(&list);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CbeDecision);

// What a user might write instead: the same condition as regexes on the
// message's fields rendered as text.
void BM_CbeDecisionRegex(benchmark::State& state) {
  std::vector<char> packed = Packed20();
  // Matches the decimal texts 0 to 99, the non-negative integers below 100.
  const std::regex price("^([0-9]|[1-9][0-9])$");
  const std::regex code("^(1[0-9]|20)$");
  const std::regex name("^(IBM|DELL)$");
  for (auto _ : state) {
    // Unpacking is timed here, since the regexes need field values as text, while BM_CbeDecision
    // reads the packed bytes through its getter.
    MoxMsg m;
    m.UnPack(packed.data(), uint32_t(packed.size()));
    int32_t p = 0, c = 0;
    char n[32] = {0};
    m.Get("PRICE", p);
    m.Get("CODE", c);
    m.Get("NAME", n, sizeof n);
    bool ok = std::regex_match(std::to_string(p), price) &&
              std::regex_match(std::to_string(c), code) && std::regex_match(std::string(n), name);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CbeDecisionRegex);

const char* const kPatterns[] = {"EQ.*.NYSE.>", "EQ.IBM.*.L1", "FX.>", "EQ.DELL.NASDAQ.L2"};
const char* const kSubjects[] = {"EQ.IBM.NYSE.L1", "EQ.DELL.NASDAQ.L2", "FX.EUR.USD.SPOT",
                                 "EQ.IBM.LSE.L1"};

void BM_PatternMatch(benchmark::State& state) {
  for (auto _ : state) {
    int hits = 0;
    for (const char* p : kPatterns)
      for (const char* s : kSubjects) hits += Ea_PatternSubject_Match(p, s, '.', '*', '>');
    benchmark::DoNotOptimize(hits);
  }
  // Four patterns times four subjects, so the rate is per single match.
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PatternMatch);

void BM_PatternMatchRegex(benchmark::State& state) {
  // An optional tail such as (\..*)? also accepts further elements: EQ.IBM.LSE.L1.X would match
  // the second regex. With the subjects above, 5 of the 16 pairs match.
  const std::regex res[] = {std::regex(R"(^EQ\.[^.]+\.NYSE\..+$)"),
                            std::regex(R"(^EQ\.IBM\.[^.]+\.L1(\..*)?$)"), std::regex(R"(^FX\..+$)"),
                            std::regex(R"(^EQ\.DELL\.NASDAQ\.L2(\..*)?$)")};
  // Built before the loop so that string construction is not timed.
  const std::string subjects[] = {kSubjects[0], kSubjects[1], kSubjects[2], kSubjects[3]};
  for (auto _ : state) {
    int hits = 0;
    for (const std::regex& r : res)
      for (const std::string& s : subjects) hits += std::regex_match(s, r);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PatternMatchRegex);

}  // namespace

BENCHMARK_MAIN();
