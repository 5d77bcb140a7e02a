// Every constant an installed header declares with its value is defined
// once for the whole program: taking its address, or binding a reference
// to it (push_back), links at any optimisation level.
#include <vector>

#include "mox/MoxCfile.h"
#include "mox/direct/MoxChannels.h"
#include "mox/direct/MoxComShmem.h"
#include "mox/direct/MoxDirect.h"
#include "struct/KYTLinSrchTbl.h"
#include "time/KYTTimeInterval.h"

// External, so that the references to the constants stay in the object.
extern const void* const q3_install_check_constants[];
const void* const q3_install_check_constants[] = {
    &KYTTimeInterval::MSPERSEC,     &KYTTimeInterval::MSPERMIN,    &KYTTimeInterval::MSPERHOUR,
    &KYTTimeInterval::MSPERDAY,     &KYTTimeInterval::MSPERWEEK,   &KYTTimeInterval::SECSPERMIN,
    &KYTTimeInterval::SECSPERHOUR,  &KYTTimeInterval::SECSPERDAY,  &KYTTimeInterval::SECSPERWEEK,
    &KYTTimeInterval::MINSPERHOUR,  &KYTTimeInterval::MINSPERDAY,  &KYTTimeInterval::MINSPERWEEK,
    &KYTTimeInterval::HOURSPERDAY,  &KYTTimeInterval::HOURSPERWEEK, &KYTTimeInterval::DAYSPERWEEK,
    &MoxCfile::kMaxIncludeDepth,    &MoxChannels::kBuckets,        &MoxChannels::kBufferSize,
    &MoxChannels::kFlushEvery,      &MoxComShmem::kMaxBody,        &MoxDirect::kMaxTypes,
    &MoxDirect::kMaxAddress,        &KYTLinSrchTbl::kCursorAdvanced,
};

// The number of constants whose value read through a reference is wrong.
int checkConstants() {
  std::vector<long> values;
  values.push_back(KYTTimeInterval::MSPERSEC);
  values.push_back(KYTTimeInterval::DAYSPERWEEK);
  values.push_back(MoxDirect::kMaxAddress);
  values.push_back(KYTLinSrchTbl::kCursorAdvanced);
  const std::vector<long> expected{1000, 7, 1999, 0x80};
  int wrong = 0;
  for (size_t i = 0; i < values.size(); ++i) wrong += values[i] != expected[i];
  wrong += *static_cast<const int*>(q3_install_check_constants[0]) != 1000;
  return wrong;
}
