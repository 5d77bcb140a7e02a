// Scope and subject pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "ea/ea_scope.h"

namespace {

// Releases what the struct holds before the struct itself, since the contents are reached through
// it. Null is accepted because a parse may leave its pointer unset.
void Free(_Ea_SpecValues_struct* s) {
  if (s == nullptr) return;
  _Ea_SpecValues_Free_Contents(s);
  std::free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // Only the first newline divides the input: "A.B\nA.*" gives spec "A.B" and subject "A.*".
  // Without one, the whole input is the spec and the subject is empty.
  const size_t nl = in.find('\n');
  std::string spec = in.substr(0, nl);
  std::string subject = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  spec = spec.c_str();  // texts end at their first NUL
  subject = subject.c_str();
  for (const char* service : {"MOX", "NEWS"}) {
    for (int flag = 0; flag <= 1; ++flag) {
      MOX_within_publish_subscribe = flag;
      _Ea_SpecValues_struct* e = nullptr;
      _Ea_SpecValues_struct* q = nullptr;
      _Ea_SpecValues_Parse(service, spec.c_str(), &e, nullptr);
      _Ea_SpecValues_Parse(service, subject.c_str(), &q, nullptr);
      if (e != nullptr && q != nullptr) {
        _Ea_SpecValues_Match(e, q);
        // Matched again with the roles swapped, so each text serves as both scope and subject.
        _Ea_SpecValues_Match(q, e);
        // Refill a parsed spec in place.
        _Ea_SpecValues_Parse(service, subject.c_str(), &e, nullptr);
      }
      Free(e);
      Free(q);
    }
  }
  // The flag is a global left at 1 by the last pass; resetting it keeps that from reaching the
  // calls below or the next input.
  MOX_within_publish_subscribe = 0;
  Ea_PatternSubject_Match(spec.c_str(), subject.c_str(), '.', '*', '>');
  for (const std::string* s : {&spec, &subject}) {
    char* service = nullptr;
    char* text = nullptr;
    int type = 0, number = 0;
    if (Ea_PageSubject(s->c_str(), &service, &type, &text, &number)) {
      std::free(service);
      std::free(text);
    }
    Ea_WildcardSubject(s->c_str(), '.');
    Ea_GetPageType(s->c_str(), '.');
    Ea_IsAll(const_cast<char*>(s->c_str()));
  }
  return 0;
}
