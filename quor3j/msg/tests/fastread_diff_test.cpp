// Cursors read the common native field in one pass; every other field, and
// every damaged one, goes through the general steps. Both ways must leave the
// cursor in the same state and give the same conversions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "msg/MoxMsg.h"
#include "msg/MoxMsg_int.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Prints at most 64 bytes, so two values that differ only further on give the same text. The four
// bytes of b hold two digits and the NUL that snprintf writes.
std::string Hex(const void* p, uint32_t n) {
  std::string s;
  char b[4];
  const unsigned char* c = static_cast<const unsigned char*>(p);
  for (uint32_t i = 0; i < n && i < 64; ++i) {
    std::snprintf(b, sizeof b, "%02X", c[i]);
    s += b;
  }
  return s;
}

template <typename T>
void AddConversion(std::ostringstream& out, MoxField& f) {
  T v{};
  MoxErr r = f.Convert(v);
  // The tag is the size of the type, so signed char and unsigned char both print as c1; the fixed
  // order of the calls in State tells them apart. A value is printed only with code 0.
  out << " c" << sizeof(T) << ":" << r.code;
  if (r.code == 0) out << "=" << Hex(&v, sizeof v);
}

// Everything a caller can see of the cursor after one step, and the field's
// conversions to every scalar type and to text.
std::string State(MoxField& f, MoxErr r, const unsigned char* base) {
  std::ostringstream out;
  out << "r" << r.code << " last" << f.LastResult().code;
  // After a failed step the text holds the two codes and nothing else; the accessors below are
  // called only on a field that was read.
  if (r.code != 0) return out.str();
  out << " n" << f.NameLength() << "'" << (f.Name() ? f.Name() : "(null)") << "'"
      << " t" << f.Type() << " s" << f.Size() << " h" << f.HintType() << "/" << f.HintSize()
      << " id" << f.FieldId() << "/" << f.SignedFieldId() << " v" << int(f.Version())
      << " pos" << (f.Position() - base) << " next" << (f.NextPosition() - base);
  if (f.Type() != MOXMSG_MESSAGE && f.Type() != MOXMSG_ARRAY && f.Value())
    out << " val" << Hex(f.Value(), f.Size());
  AddConversion<signed char>(out, f);
  AddConversion<unsigned char>(out, f);
  AddConversion<short>(out, f);
  AddConversion<unsigned short>(out, f);
  AddConversion<int32_t>(out, f);
  AddConversion<uint32_t>(out, f);
  AddConversion<long long>(out, f);
  AddConversion<unsigned long long>(out, f);
  AddConversion<float>(out, f);
  AddConversion<double>(out, f);
  char text[64] = {0};
  MoxErr t = f.Convert(text, sizeof text);
  out << " text:" << t.code;
  // strnlen keeps the read inside the 64 bytes even if the conversion leaves no NUL there.
  if (t.code == 0) out << "=" << std::string(text, strnlen(text, sizeof text));
  return out.str();
}

// The walk of a buffer (a field list without header, read as a message of
// the given length) through First and Next, as one text.
std::string Walk(Bytes bytes, bool fast) {
  // The mode is process-wide. It is set before UnPack, so unpacking and walking run the same way,
  // and both exits put it back to true; otherwise a later read in this process would inherit the
  // general steps.
  moxmsg_internal::g_fastRead = fast;
  std::string all;
  MoxMsg msg;
  if (msg.UnPack(bytes.data(), static_cast<uint32_t>(bytes.size())).code != 0) {
    moxmsg_internal::g_fastRead = true;
    return "unpack refused";
  }
  MoxField f;
  int steps = 0;
  // The limit of 200 steps ends a walk that would otherwise go on for ever. The failing step is
  // written before the break, so both ways must also stop at the same place with the same code.
  for (MoxErr r = f.First(&msg); steps < 200; r = f.Next(), ++steps) {
    all += State(f, r, bytes.data()) + "\n";
    if (r.code != 0) break;
  }
  moxmsg_internal::g_fastRead = true;
  return all;
}

// Copies the bytes out, so that damaging them leaves the message itself alone.
Bytes Packed(MoxMsg& m) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m.Packed());
  return Bytes(p, p + m.PackSize());
}

// Header, then one field with the given bytes after its name "a".
Bytes OneField(std::initializer_list<unsigned char> afterName, int nameLength = 2) {
  // Nine header bytes, the last four being the length. The name's length byte counts its NUL, so
  // "a" takes 2; a larger nameLength claims bytes that are not there.
  Bytes b = {0xCE, 0x13, 0xAA, 0x1F, 0x01, 0, 0, 0, 0};
  b.push_back(static_cast<unsigned char>(nameLength));
  b.push_back('a');
  b.push_back(0);
  b.insert(b.end(), afterName);
  // The length leaves out the header and is stored high byte first. For intact_uint4 there are 3
  // name bytes and 6 more, so b has 18 bytes and the length is 9.
  const uint32_t length = static_cast<uint32_t>(b.size() - 9);
  b[5] = uint8_t(length >> 24);
  b[6] = uint8_t(length >> 16);
  b[7] = uint8_t(length >> 8);
  b[8] = uint8_t(length);
  return b;
}

struct Damaged {
  const char* label;
  Bytes bytes;
};
// gtest looks this up by the argument's namespace; without it a failure would print the raw bytes
// of the struct.
void PrintTo(const Damaged& d, std::ostream* os) { *os << d.label; }

class FastReadLimits : public ::testing::TestWithParam<Damaged> {};

TEST_P(FastReadLimits, SameAsGeneralSteps) {
  const Bytes& b = GetParam().bytes;
  const std::string general = Walk(b, false);
  EXPECT_EQ(Walk(b, true), general);
  // Walk writes a line even for a failing first step, so an empty text would mean that nothing was
  // compared.
  EXPECT_FALSE(general.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FastReadLimits,
    ::testing::Values(
        Damaged{"intact_uint4", OneField({MOXMSG_UINT, 4, 0, 0, 1, 2})},
        Damaged{"name_without_nul", [] {
                  Bytes b = OneField({MOXMSG_UINT, 1, 7});
                  // Index 9 is the name's length, 10 the letter and 11 its NUL. The lengths stay
                  // right, so the lost NUL is the sole damage.
                  b[11] = 'x';
                  return b;
                }()},
        Damaged{"name_past_end", OneField({}, 200)},
        Damaged{"size_one_past_end", OneField({MOXMSG_UINT, 5, 0, 0, 0, 1})},
        Damaged{"string_one_past_end", OneField({MOXMSG_STRING, 3, 'x', 0})},
        Damaged{"wide_size", OneField({0x80 | MOXMSG_UINT, 0, 0, 0, 1, 9})},
        Damaged{"hint_bit", OneField({0x40 | MOXMSG_UINT, 1, 9, MOXMSG_UINT, 1, 3})},
        Damaged{"hint_bit_no_hint", OneField({0x40 | MOXMSG_UINT, 1, 9})},
        Damaged{"id_bit", OneField({0x20 | MOXMSG_UINT, 1, 9, 0, 0, 0, 5})},
        Damaged{"id_bit_short", OneField({0x20 | MOXMSG_UINT, 1, 9, 0, 0})},
        Damaged{"scalar_size_3", OneField({MOXMSG_INT, 3, 1, 2, 3})},
        Damaged{"scalar_size_5", OneField({MOXMSG_UINT, 5, 1, 2, 3, 4, 5})},
        Damaged{"scalar_size_16", OneField({MOXMSG_UINT, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                            12, 13, 14, 15, 16})},
        Damaged{"real_size_2", OneField({MOXMSG_REAL, 2, 1, 2})},
        Damaged{"boolean_size_0", OneField({MOXMSG_BOOLEAN, 0})},
        Damaged{"type_0", OneField({0, 1, 1})},
        Damaged{"type_11", OneField({11, 1, 1})},
        Damaged{"type_12", OneField({12, 1, 1})},
        Damaged{"type_31", OneField({31, 1, 1})},
        Damaged{"descriptor_missing", OneField({})},
        Damaged{"size_missing", OneField({MOXMSG_UINT})}),
    [](const ::testing::TestParamInfo<Damaged>& info) { return std::string(info.param.label); });

// Random messages of every field form, read intact and with bytes changed or
// cut: the same text from both ways.
TEST(FastReadDifferential, RandomMessagesIntactAndDamaged) {
  // The fixed seed gives the same messages on each run of one build, so the round number in a
  // failure is enough to find the input again.
  std::mt19937 rng(20261214);
  // Gives 0 to n - 1; n must not be 0, because of the modulo.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    MoxMsg msg, nested;
    nested.Append("in", uint32_t(pick(1000)));
    const uint32_t fields = 1 + pick(8);
    for (uint32_t i = 0; i < fields; ++i) {
      // About one name in eight is empty and, drawn separately, one in ten is null, so both forms
      // of a nameless field occur.
      std::string name = pick(8) == 0 ? std::string() : "f" + std::to_string(i);
      const char* nm = pick(10) == 0 ? nullptr : name.c_str();
      const uint64_t raw = (uint64_t(rng()) << 32) | rng();
      switch (pick(12)) {
        case 0: msg.Append(nm, static_cast<signed char>(raw)); break;
        case 1: msg.Append(nm, static_cast<unsigned short>(raw)); break;
        case 2: msg.Append(nm, static_cast<int32_t>(raw)); break;
        case 3: msg.Append(nm, static_cast<unsigned long long>(raw)); break;
        case 4: msg.Append(nm, static_cast<double>(static_cast<int64_t>(raw)) / 1000.0); break;
        case 5: msg.Append(nm, static_cast<float>(raw % 100000) / 7.0f); break;
        case 6: msg.Append(nm, std::to_string(raw).c_str()); break;
        case 7: msg.Append(nm, MOXMSG_BOOLEAN, static_cast<unsigned char>(raw & 1)); break;
        case 8: msg.Append(nm, &nested); break;
        case 9: {
          uint32_t arr[3] = {uint32_t(raw), uint32_t(raw >> 8), 7};
          msg.Append(nm, arr, 3, MOXMSG_UINT, 4);
          break;
        }
        case 10: {
          MoxField f(nm, MOXMSG_UINT, 4, &raw);
          // pick gives 0 to 99; adding 1 keeps the id from being 0.
          f.SetFieldId(1 + pick(100));
          msg.Append(&f);
          break;
        }
        default: {
          // The size is 8: seven characters, with a NUL in the middle, and the closing NUL. Code
          // that took this for a string would stop after "op".
          const char opaque[] = "op\0aque";
          msg.Append(nm, MOXMSG_OPAQUE, sizeof opaque, opaque);
          break;
        }
      }
    }
    Bytes b = Packed(msg);
    // Rounds take turns: intact, up to three bytes overwritten, cut short.
    if (round % 3 == 1) {
      // Starts at index 9, so the header stays whole and the damage falls on the fields. There is
      // at least one field, so the range is not empty.
      for (int k = 0; k < 3; ++k) b[9 + pick(static_cast<uint32_t>(b.size() - 9))] = static_cast<unsigned char>(rng());
    } else if (round % 3 == 2 && b.size() > 10) {
      // The new size lies between 10 and one less than the old one: 50 bytes become 10 to 49. The
      // header's length is rewritten to match, so the cut shows up inside a field and not as a
      // wrong length.
      b.resize(10 + pick(static_cast<uint32_t>(b.size() - 10)));
      const uint32_t length = static_cast<uint32_t>(b.size() - 9);
      b[5] = uint8_t(length >> 24);
      b[6] = uint8_t(length >> 16);
      b[7] = uint8_t(length >> 8);
      b[8] = uint8_t(length);
    }
    const std::string general = Walk(b, false);
    ASSERT_EQ(Walk(b, true), general) << "round " << round;
    ++compared;
  }
  EXPECT_EQ(compared, 3000);
}

}  // namespace
