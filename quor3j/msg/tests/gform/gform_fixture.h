// Test dictionaries for the GForm codec: a KForm-like and a Pelkline-like
// global dictionary installed in place of the process-wide ones, the
// checked-in dictionary files, and the reset of the process-wide singletons.
#ifndef QUOR3J_MSG_TESTS_GFORM_GFORM_FIXTURE_H
#define QUOR3J_MSG_TESTS_GFORM_GFORM_FIXTURE_H

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "msg/MoxGForm.h"
#include "msg/MoxGForm_int.h"
#include "msg/MoxMsg.h"
#include "msg/MoxPelkDict.h"

namespace gform_test {

// Entries by dictionary index; an empty name is no entry.
struct FixtureDict {
  std::vector<gform_internal::SourceEntry> entries;
  std::vector<std::string> names;
  uint16_t mpos = 0;
  std::atomic<int> reads{0};
};

inline FixtureDict& Kform() {
  static FixtureDict d;
  return d;
}
inline FixtureDict& Pelk() {
  static FixtureDict d;
  return d;
}

inline bool EntryOf(const void* ctx, uint32_t i, gform_internal::SourceEntry& out) {
  const FixtureDict& d = *static_cast<const FixtureDict*>(ctx);
  if (i >= d.entries.size() || d.names[i].empty()) return false;
  out = d.entries[i];
  out.name = d.names[i].c_str();
  return true;
}

inline const char* EnumText(const void*, int32_t, int32_t index) {
  static const char* const texts[] = {"ZERO", "ONE", "TWO"};
  return index >= 0 && index < 3 ? texts[index] : nullptr;
}

inline bool Fill(FixtureDict& d, gform_internal::Source& out) {
  if (d.entries.empty()) return false;
  ++d.reads;
  out.count = static_cast<uint16_t>(d.entries.size() - 1);
  out.mpos = d.mpos;
  out.context = &d;
  out.entry = EntryOf;
  out.enumText = EnumText;
  return true;
}
inline bool KformSourceFn(gform_internal::Source& out) { return Fill(Kform(), out); }
inline bool PelkSourceFn(gform_internal::Source& out) { return Fill(Pelk(), out); }

// The field id of compact id c in the KForm fixture.
constexpr int32_t kFidBase = 10;
inline int32_t Fid(int c) { return kFidBase + c; }

// KForm fixture: fids 10 to 49 are F0 to F39, integers of 4 bytes, except
// F1 (string of 20), F2 (the tick field, string of 1) and F3 (boolean).
inline void UseKform() {
  FixtureDict& d = Kform();
  d.entries.assign(kFidBase + 40, gform_internal::SourceEntry{});
  d.names.assign(kFidBase + 40, std::string());
  for (int c = 0; c < 40; ++c) {
    d.names[kFidBase + c] = "F" + std::to_string(c);
    d.entries[kFidBase + c].kformType = 1;
    d.entries[kFidBase + c].size = 4;
  }
  d.entries[Fid(1)].kformType = 2, d.entries[Fid(1)].size = 20;
  d.entries[Fid(2)].kformType = 2, d.entries[Fid(2)].size = 1;
  d.entries[Fid(3)].kformType = 3, d.entries[Fid(3)].size = 1;
  d.mpos = static_cast<uint16_t>(d.entries.size() - 1);
  Pelk().entries.clear();
  gform_internal::SetKFormSource(KformSourceFn);
  gform_internal::SetPelkSource(PelkSourceFn);
}
inline void SetKformField(int compact, int16_t type, uint32_t size) {
  Kform().entries[Fid(compact)].kformType = type;
  Kform().entries[Fid(compact)].size = size;
}

// The writing side builds from the process-wide dictionaries again.
inline void UseGlobalSources() {
  gform_internal::SetKFormSource(gform_internal::GlobalKFormSource);
  gform_internal::SetPelkSource(gform_internal::GlobalPelkSource);
}

inline void Reset() {
  GFormDictionary::destroySingleton();
  FidMap::destroySingleton();
  GFormDictionary::SetUseEnumExpand(0);
  UseGlobalSources();
}

inline void UseFixtureFiles() { setenv("cfile_path", GFORM_TEST_DIR, 1); }
inline std::string TestFile(const char* name) { return std::string(GFORM_TEST_DIR "/") + name; }

// Empties the process-wide dictionaries the test files were loaded into.
inline void UnloadGlobalDictionaries() {
  MoxMsg::SetDataDictionary(static_cast<MoxMsg_dict*>(nullptr), 0);
  MoxMsg::SetPelkDictionary(static_cast<MoxMsg_pelk*>(nullptr), 0, 0);
  MoxMsg::SetReadInt64PelkDictionary(0);
}

}  // namespace gform_test

#endif  // QUOR3J_MSG_TESTS_GFORM_GFORM_FIXTURE_H
