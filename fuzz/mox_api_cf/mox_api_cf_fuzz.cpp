// Feeds arbitrary text as "mox_api.cf" through the classic interface's
// reading of its settings. A read must never end the process; the settings
// go back to their defaults after every input.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ea/ea_lib.h"
#include "fuzz_files.h"
#include "mox/MoxLog.h"
#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_api_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_subject_int.h"

namespace {

// Stays empty until the first input, which is how Setup knows to do its work only once per
// process.
std::string g_dir;

void Setup() {
  if (!g_dir.empty()) return;
  g_dir = fuzzkit::MakeTempDir("mox_api_cf_fuzz");
  setenv("cfile_path", g_dir.c_str(), 1);
  fuzzkit::QuietMoxOutput();
}

// These are globals that outlive an input, so a setting left out here would carry over and make a
// failure depend on earlier inputs.
void Reset() {
  Subsc_version = 7;
  dqa_disabled = 0;
  _Ea_Entitlements_version = 4;
  _Ea_Entitlements_standalone = 1;
  MOX_station_based_entitlements = 1;
  mox_entl_publishcreate_mode = 1;
  mox_ignore_nosubs_for_wildcards = 0;
  mox_rpc_dictionary = 0;
  mox_HashVersion = 1;
  UseNewEntitlements = 0;
  mox_msa_local_stack = 0;
  mox_state.subscribeDomain = MOX_DISTRIB_NETWORK;
  mox_state.publishDomain = MOX_DISTRIB_NETWORK;
  delete et_log;
  // Cleared so that the next Reset does not delete the same log twice.
  et_log = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  std::string path = g_dir + "/mox_api.cf";
  // The path is reused; "wb" truncates, so a short input keeps no tail of a longer one.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (std::fwrite(data, 1, size, f) != size) std::abort();
  // Closing flushes the buffered bytes before the file is read.
  std::fclose(f);
  ReadServiceCfile();
  if (mox_entl_publishcreate_mode < 0 || mox_entl_publishcreate_mode > 2) std::abort();
  if (mox_state.subscribeDomain > MOX_DISTRIB_LOCAL_AND_NETWORK ||
      mox_state.publishDomain > MOX_DISTRIB_LOCAL_AND_NETWORK)
    std::abort();
  // Must follow the range checks, which would otherwise see only defaults.
  Reset();
  return 0;
}
