// moxmsg_samples: prints packed native messages built with MoxMsg, one per
// line as "NAME HEX", for readers written apart from MoxMsg (the Java demo's
// reader) to check themselves against. Every field type, both size forms,
// hints, field ids and nested messages appear in some sample.
#include <cstdint>
#include <cstdio>
#include <string>

#include "msg/MoxMsg.h"

namespace {

// Set by Check and Print and never cleared, so one failure does not stop the later samples but
// still decides the exit status.
bool g_failed = false;

// Reports on standard error, which keeps standard output to sample lines only. The caller carries
// on after a failure, so a sample can still be printed without the field that failed.
void Check(MoxErr result, const char* what) {
  if (result.code != 0) {
    std::fprintf(stderr, "moxmsg_samples: %s failed\n", what);
    g_failed = true;
  }
}

void Print(const char* name, MoxMsg& msg) {
  const uint32_t size = msg.PackSize();
  // Read as unsigned char because a negative plain char would be sign-extended for %02x: 0xff
  // would print as ffffffff instead of ff.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(msg.Packed());
  if (bytes == nullptr) {
    std::fprintf(stderr, "moxmsg_samples: %s could not be packed\n", name);
    g_failed = true;
    return;
  }
  std::printf("%s ", name);
  for (uint32_t i = 0; i < size; ++i) std::printf("%02x", bytes[i]);
  std::printf("\n");
}

// The casts pick the Append overload and so the field's width. Each signed value from I2 on is too
// big for the next smaller width (-300 does not fit one byte), and each unsigned one is its type's
// maximum, which a reader using signed types would show as -1.
void Scalars() {
  MoxMsg m;
  Check(m.Append("I1", static_cast<signed char>(-5)), "I1");
  Check(m.Append("I2", static_cast<short>(-300)), "I2");
  Check(m.Append("I4", static_cast<int32_t>(-70000)), "I4");
  Check(m.Append("I8", static_cast<long long>(-5000000000000LL)), "I8");
  Check(m.Append("U1", static_cast<unsigned char>(255)), "U1");
  Check(m.Append("U2", static_cast<unsigned short>(65535)), "U2");
  Check(m.Append("U4", static_cast<uint32_t>(4294967295u)), "U4");
  Check(m.Append("U8", static_cast<unsigned long long>(18446744073709551615ull)), "U8");
  Check(m.Append("F", 1.5f), "F");
  Check(m.Append("D", -2.25), "D");
  // The truth value goes where the other typed calls pass a size, and there is no data pointer.
  Check(m.Append("B", MOXMSG_BOOLEAN, 1), "B");
  Check(m.Append("NO", MOXMSG_BOOLEAN, 0), "NO");
  Print("scalars", m);
}

void Texts() {
  MoxMsg m;
  // 300 characters are more than a one-byte length can count (255).
  const std::string longText(300, 'x');
  const unsigned char opaque[] = {0x0a, 0x0b, 0x0c};
  const unsigned char port[] = {0x1f, 0x90};
  const unsigned char address[] = {127, 0, 0, 1};
  Check(m.Append("S", "hello"), "S");
  Check(m.Append("EMPTY", ""), "EMPTY");
  Check(m.Append("LONG", longText.c_str()), "LONG");
  Check(m.Append("O", MOXMSG_OPAQUE, sizeof opaque, opaque), "O");
  Check(m.Append("P", "xy", 2, 300), "P");
  Check(m.Append("PORT", MOXMSG_IPDATA, sizeof port, port), "PORT");
  Check(m.Append("ADDR", MOXMSG_IPDATA, sizeof address, address), "ADDR");
  Check(m.Append("RAW", MOXMSG_STRING, 3, "a\tb"), "RAW");
  Print("texts", m);
}

// Each message is filled before it is appended to its parent, so the sample does not depend on
// whether later changes to a child would show. Z follows the empty message E, so a reader must
// step over E correctly to find it.
void Nested() {
  MoxMsg inner, middle, outer;
  Check(inner.Append("Y", "two"), "Y");
  Check(middle.Append("X", static_cast<unsigned char>(1)), "X");
  Check(middle.Append("S", &inner), "S");
  MoxMsg empty;
  Check(outer.Append("N", &middle), "N");
  Check(outer.Append("E", &empty), "E");
  Check(outer.Append("Z", static_cast<int32_t>(9)), "Z");
  Print("nested", outer);
}

void Arrays() {
  MoxMsg m;
  const uint16_t u2[] = {1, 2, 3};
  const int32_t i4[] = {-1, 2};
  const double r8[] = {0.5};
  // No terminators: AS passes 2 elements of 3 bytes each, "abc" and "def".
  const char strings[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  Check(m.Append("ARR", u2, 3, MOXMSG_UINT, 2), "ARR");
  Check(m.Append("AI", i4, 2, MOXMSG_INT, 4), "AI");
  Check(m.Append("AR", r8, 1, MOXMSG_REAL, 8), "AR");
  Check(m.Append("AS", strings, 2, MOXMSG_STRING, 3), "AS");
  Print("arrays", m);
}

void HintsAndIds() {
  MoxMsg m;
  const uint32_t hint = 7;
  const double price = 101.25;
  const char big[] = "h";
  Check(m.Append("H", MOXMSG_STRING, 0, "v", MOXMSG_UINT, 4, &hint), "H");
  MoxField withId("ID", MOXMSG_REAL, 8, &price);
  // The id is set before the field is appended, so it is part of what Append sees.
  withId.SetFieldId(77);
  Check(m.Append(&withId), "ID");
  MoxField both("BOTH", MOXMSG_INT, 2, "\xff\xfe", MOXMSG_STRING, 0, big);
  both.SetSignedFieldId(-3);
  Check(m.Append(&both), "BOTH");
  Print("hints", m);
}

void LongName() {
  MoxMsg m;
  // Here the name is the long part, past 255 characters, while the value stays one byte.
  const std::string name(300, 'n');
  Check(m.Append(name.c_str(), static_cast<unsigned char>(5)), "long name");
  Print("longname", m);
}

}  // namespace

int main() {
  MoxMsg one;
  Check(one.Append("A", static_cast<unsigned char>(5)), "A");
  Print("one", one);
  Scalars();
  Texts();
  Nested();
  Arrays();
  HintsAndIds();
  LongName();
  return g_failed ? 1 : 0;
}
