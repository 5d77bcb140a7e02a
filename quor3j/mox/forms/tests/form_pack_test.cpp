// Packed forms: crunching, the exact bytes of the raw and XDR encodings,
// round trips of a rich form, a body written by a plain XDR program, files,
// and the faults a received buffer must not cause.
#include <gtest/gtest.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "forms_test_util.h"
#include "mox/forms/mox_forms_int.h"

using forms_test::Hex;
using forms_test::Package;
using forms_test::PathOf;
using forms_test::Printed;

namespace {

// Checks packing from both sides: bytes that form_pack writes are compared with literal vectors or
// read back, and buffers built by hand go straight to form_unpack_len. Pack turns a form into an
// owned byte vector, and PutWord appends the words of hand-made messages. A message starts with
// two big-endian words, the encoding and the size of the form, and the body follows. A test that
// needs classes opens a Package first and defines them before it makes forms of them; the ids they
// receive are read back, not assumed. Refusals are told apart through the global f_error.
typedef std::vector<unsigned char> Bytes;

// The output is sized for the worst case, in which an escape doubles each input byte, and the
// extra byte keeps the buffer non-empty for empty input. A negative result from crunch comes back
// as an empty vector.
Bytes Crunched(const Bytes& in) {
  Bytes out(in.size() * 2 + 1);
  int n = crunch(out.data(), in.data(), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The vectors fix the format. Two to twelve zeros become the single byte 0xF0 + count, a lone zero
// stays 0x00, and a literal from 0xF0 to 0xFD gets 0xF1 in front, while 0xFE and 0xFF pass
// unchanged. So 00 00 00 07 F5 00 gives F3 07 F1 F5 00, and 26 zeros split as 12 + 12 + 2 into FC
// FC F2.
TEST(Crunch, VectorsAndRoundTrips) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x07, 0xF5, 0x00}, {0xF3, 0x07, 0xF1, 0xF5, 0x00}},
      {{0x00, 0x00, 0xF5, 0xFD, 0x00, 0x01}, {0xF2, 0xF1, 0xF5, 0xF1, 0xFD, 0x00, 0x01}},
      {Bytes(13, 0), {0xFC, 0x00}},
      {Bytes(12, 0), {0xFC}},
      {Bytes(26, 0), {0xFC, 0xFC, 0xF2}},
      {{0xF0, 0xEF, 0xFE, 0xFF, 0xF1}, {0xF1, 0xF0, 0xEF, 0xFE, 0xFF, 0xF1, 0xF1}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.in.data(), c.in.size()));
    Bytes out = Crunched(c.in);
    EXPECT_EQ(Hex(c.out.data(), c.out.size()), Hex(out.data(), out.size()));
    Bytes back(FORM_XDR_MAX);
    int n = uncrunch(back.data(), out.data(), static_cast<int>(out.size()));
    ASSERT_EQ(static_cast<int>(c.in.size()), n);
    // An empty vector may have a null data(), which memcmp must not be given even for a length of
    // 0.
    if (!c.in.empty()) EXPECT_EQ(0, std::memcmp(back.data(), c.in.data(), c.in.size()));
  }
  // Every byte value, in runs of every length.
  Bytes all;
  // The run length cycles from 1 to 15 with the value: 17 cycles of 120 bytes and one last byte
  // for 255 make 2041 bytes.
  for (int v = 0; v < 256; ++v)
    for (int k = 0; k < v % 15 + 1; ++k) all.push_back(static_cast<unsigned char>(v));
  Bytes out = Crunched(all);
  Bytes back(all.size());
  // The capacity is exactly the decoded size, so filling the buffer to its last byte has to count
  // as success.
  EXPECT_EQ(static_cast<int>(all.size()), uncrunch_cap(back.data(), static_cast<int>(back.size()),
                                                       out.data(), static_cast<int>(out.size())));
  EXPECT_EQ(all, back);
  // The work buffer is never overrun; an escape cut short is refused.
  Bytes zeros(1400, 0xFC);
  Bytes work(FORM_XDR_MAX);
  // Each 0xFC stands for twelve zeros, so the input would grow to 1400 * 12 = 16800 bytes. The
  // expected -1 relies on that being more than FORM_XDR_MAX.
  EXPECT_EQ(-1, uncrunch(work.data(), zeros.data(), static_cast<int>(zeros.size())));
  const unsigned char cut[] = {0x01, 0xF1};
  EXPECT_EQ(-1, uncrunch(work.data(), cut, 2));
  // The first four bytes of `all` are 00 01 01 02, plain literals that need four bytes of room
  // where three are given.
  EXPECT_EQ(-1, uncrunch_cap(work.data(), 3, all.data(), 4));
}

// Passing a null buffer pointer makes form_pack allocate the result, which belongs to the caller;
// it is copied and freed here. A failed pack yields an empty vector, and the reason stays in
// f_error.
Bytes Pack(Form* f, int encoding) {
  char* buf = nullptr;
  int n = form_pack(f, &buf, encoding);
  Bytes b;
  if (n > 0) b.assign(buf, buf + n);
  std::free(buf);
  return b;
}

TEST(Pack, ExactBytesOfSmallForms) {
  Package p;
  Form* s = form_create(formclass_get_handle_by_name("string_32"));
  form_set_data(s, "abc", 3);
  // Encoding 1, size word 36, header, the string "abc" padded to 4.
  EXPECT_EQ("00 00 00 01 00 00 00 24 00 00 C0 05 00 00 00 03 61 62 63 00",
            Hex(Pack(s, FORM_PACK_XDR).data(), 20));
  // 8 bytes of prefix, 4 of header, 4 of string length and "abc" padded to 4 make 20. Only the
  // bytes in use travel, not the 32 the class reserves.
  EXPECT_EQ(20u, Pack(s, FORM_PACK_XDR).size());
  // Crunching works on the XDR body alone; the two prefix words stay as they are. The body's
  // leading 00 00 becomes F2 and the three zeros before the length 3 become F3.
  Bytes crunched = Pack(s, FORM_PACK_CRUNCHED);
  EXPECT_EQ("00 00 00 02 00 00 00 24 F2 C0 05 F3 03 61 62 63 00",
            Hex(crunched.data(), crunched.size()));
  Bytes raw = Pack(s, FORM_PACK_RAW);
  // Raw carries the whole form image, here a 4-byte header and all 32 data bytes, whatever the
  // string's length.
  ASSERT_EQ(8u + 36u, raw.size());
  EXPECT_EQ("00 00 00 00 00 00 00 24 00 00 C0 05 61 62 63 00", Hex(raw.data(), 16));
  form_destroy(s);

  // The raw image is that of a big-endian host; the token slot of the
  // variable field is 0 and its block follows the form.
  ASSERT_NE(nullptr, formclass_create(FC_ATTR_NAME, "vs", FC_ATTR_DTYPE, FDT_STRING, FC_ATTR_DSIZE,
                                      1, FC_ATTR_IS_FIXED, 0, 0));
  // "n" is a fixed field and "t" a variable one, so a single image shows both a value in place and
  // a token slot.
  FC_STRUCT* pair = formclass_create(FC_ATTR_NAME, "IntText", FC_ATTR_FIELDS, "n", "integer",
                                     FC_ATTR_FIELDS, "t", "vs", 0);
  ASSERT_NE(nullptr, pair);
  Form* f = form_create(pair);
  int32_t n = 0x01020304;
  Form_field_id pn = PathOf("IntText", "n"), pt = PathOf("IntText", "t");
  form_field_set_data(f, &pn, &n, 4);
  form_field_set_data(f, &pt, "hey", 3);
  raw = Pack(f, FORM_PACK_RAW);
  const unsigned id = static_cast<unsigned>(formclass_get(pair, FC_ATTR_ID));
  const unsigned vid =
      static_cast<unsigned>(formclass_get(formclass_get_handle_by_name("vs"), FC_ATTR_ID));
  char expected[256];
  // Reading the image: form size 0x20, header, sequence total 0x1C with count 2, offsets 8 and 16,
  // the integer form, then the variable form as header, length 3 and slot. 0x80 marks a form with
  // its data in place and 0x40 a primitive, in the top byte above the 14-bit class id. "hey"
  // follows unpadded.
  std::snprintf(expected, sizeof expected,
                "00 00 00 00 00 00 00 20 00 00 %02X %02X 00 1C 00 02 00 08 00 10 "
                "00 00 C0 04 01 02 03 04 00 00 %02X %02X 00 00 00 03 00 00 00 00 68 65 79",
                0x80 | (id >> 8), id & 0xff, 0x40 | (vid >> 8), vid & 0xff);
  EXPECT_EQ(expected, Hex(raw.data(), raw.size()));
  form_destroy(f);
}

TEST(Pack, UnknownEncodingAndBadHandles) {
  Package p;
  Form* s = form_create(formclass_get_handle_by_name("integer"));
  char* buf = nullptr;
  EXPECT_EQ(-1, form_pack(s, &buf, 3));
  EXPECT_STREQ("unknown data pack format", form_errstr(f_error));
  EXPECT_EQ(nullptr, buf);
  EXPECT_EQ(-1, form_pack(nullptr, &buf, 1));
  EXPECT_EQ(120, f_error);
  // A caller's buffer too small for the form.
  char small[16];
  char* given = small;
  // A non-null pointer makes form_pack_cap write into the caller's buffer. An integer needs 8 + 4
  // + 4 = 16 bytes, so 10 is refused and exactly 16 is enough.
  EXPECT_EQ(-1, form_pack_cap(s, &given, FORM_PACK_XDR, 10));
  EXPECT_EQ(112, f_error);
  EXPECT_EQ(16, form_pack_cap(s, &given, FORM_PACK_XDR, 16));
  form_destroy(s);
  // The reserved type has no encoding.
  FC_STRUCT* r =
      formclass_create(FC_ATTR_NAME, "res", FC_ATTR_DTYPE, FDT_RESERVED, FC_ATTR_DSIZE, 4, 0);
  Form* rf = form_create(r);
  EXPECT_EQ(-1, form_pack(rf, &buf, FORM_PACK_XDR));
  EXPECT_STREQ("unknown data type", form_errstr(f_error));
  EXPECT_EQ(16, form_pack(rf, &buf, FORM_PACK_RAW));  // raw copies the bytes
  std::free(buf);
  form_destroy(rf);
}

// The parameter is the encoding, passed on unchanged to form_pack, so the same round trip runs
// once for raw, XDR and crunched.
class RichPack : public ::testing::TestWithParam<int> {};

TEST_P(RichPack, RoundTrip) {
  Package p;
  ASSERT_TRUE(forms_test::DefineRichClasses());
  Form* f = forms_test::MakeRichForm();
  ASSERT_NE(nullptr, f);
  Bytes packed = Pack(f, GetParam());
  ASSERT_FALSE(packed.empty()) << f_error;
  Form* g = form_unpack_len(reinterpret_cast<const char*>(packed.data()),
                            static_cast<int>(packed.size()));
  ASSERT_NE(nullptr, g) << f_error;
  // The same bytes again, and the same values field by field (tokens of
  // the embedded form aside).
  EXPECT_EQ(packed, Pack(g, GetParam()));
  // Equality in the encoding under test could hide what that encoding does not carry, so both
  // forms are compared in all three.
  for (int e = 0; e < 3; ++e) EXPECT_EQ(Pack(f, e), Pack(g, e));
  std::string a = Printed(f), b = Printed(g);
  size_t at = a.find("f_ptr");
  ASSERT_NE(std::string::npos, at);
  // The printed f_ptr line shows a token, which differs between the two forms. Comparison stops at
  // the field's name and resumes at the next newline, searched separately in each text because the
  // tokens may differ in length.
  EXPECT_EQ(a.substr(0, at), b.substr(0, at));
  EXPECT_EQ(a.substr(a.find('\n', at)), b.substr(b.find('\n', at)));
  EXPECT_NE(std::string::npos, a.find("f_partial   :  \"\x03\""));
  Form_field_id list = PathOf("Rich", "f_list");
  EXPECT_EQ(3, form_get(form_field_get(g, &list), FORM_ATTR_NUM_FIELDS));
  Form_field_id ptr = PathOf("Rich", "f_ptr");
  Form* embedded = form_get_pointer(form_field_get(g, &ptr));
  ASSERT_NE(nullptr, embedded);
  EXPECT_EQ("n_int       :  77\nn_vstr      :  \"embedded\"\n", Printed(embedded));
  // The original and the unpacked form both count, so unpacking has to register its result with
  // the class just as creating does.
  EXPECT_EQ(2, formclass_get(formclass_get_handle_by_name("Rich"), FC_ATTR_INSTANCES));
  form_destroy(g);
  // The form without a length reads only what the form needs, even from a
  // heap block of exactly the packed size.
  char* exact = static_cast<char*>(std::malloc(packed.size()));
  std::memcpy(exact, packed.data(), packed.size());
  g = form_unpack(exact);
  // The packed bytes are freed before the form is used, which shows that an unpacked form keeps no
  // pointer into its source buffer.
  std::free(exact);
  ASSERT_NE(nullptr, g) << f_error;
  EXPECT_EQ(packed, Pack(g, GetParam()));
  form_destroy(g);
  form_destroy(f);
  // A class is a form like any other: its class form packs and reads back.
  Form* cls = reinterpret_cast<Form*>(formclass_get_handle_by_name("Rich"));
  Bytes classBytes = Pack(cls, GetParam());
  ASSERT_FALSE(classBytes.empty()) << f_error;
  Form* copy = form_unpack_len(reinterpret_cast<const char*>(classBytes.data()),
                               static_cast<int>(classBytes.size()));
  ASSERT_NE(nullptr, copy) << f_error;
  EXPECT_EQ(Printed(cls), Printed(copy));
  EXPECT_NE(std::string::npos, Printed(copy).find("Formclass Field Name:  \"f_list\"\n"));
  form_destroy(copy);
}

INSTANTIATE_TEST_SUITE_P(Encodings, RichPack, ::testing::Values(0, 1, 2));

// The layout "IntText" written by a plain XDR routine, as a peer that has
// no forms library would write it.
struct IntText {
  int n;
  char* t;
};
// XDR widens each short to a full word, so the eleven words before the string take 44 bytes. The
// text length goes out as the block size, again as the running length, and a third time by
// xdr_string itself, followed by the padded characters. The field count also appears twice, the
// second time as the length of the offset array. The first failing call ends the chain and returns
// false.
bool_t xdr_int_text(XDR* x, IntText* v, u_int id) {
  u_int header = 0x8000 | id, count = 2, intHeader = 0xC004, textHeader = 0;
  short total = 28, fields = 2, off0 = 8, off1 = 16;
  u_int len = static_cast<u_int>(std::strlen(v->t));
  int running = static_cast<int>(len);
  textHeader =
      0x4000 | static_cast<u_int>(formclass_get(formclass_get_handle_by_name("vs"), FC_ATTR_ID));
  return xdr_u_int(x, &header) && xdr_short(x, &total) && xdr_short(x, &fields) &&
         xdr_u_int(x, &count) && xdr_short(x, &off0) && xdr_short(x, &off1) &&
         xdr_u_int(x, &intHeader) && xdr_int(x, &v->n) && xdr_u_int(x, &textHeader) &&
         xdr_u_int(x, &len) && xdr_int(x, &running) && xdr_string(x, &v->t, len);
}

TEST(Pack, BodyOfAPlainXdrProgram) {
  Package p;
  ASSERT_NE(nullptr, formclass_create(FC_ATTR_NAME, "vs", FC_ATTR_DTYPE, FDT_STRING, FC_ATTR_DSIZE,
                                      1, FC_ATTR_IS_FIXED, 0, 0));
  FC_STRUCT* cls = formclass_create(FC_ATTR_NAME, "IntText", FC_ATTR_FIELDS, "n", "integer",
                                    FC_ATTR_FIELDS, "t", "vs", 0);
  ASSERT_NE(nullptr, cls);
  char buf[256];
  XDR x;
  // Encoding starts at byte 8 to leave room for the two prefix words, which are filled in
  // afterwards.
  xdrmem_create(&x, buf + 8, sizeof buf - 8, XDR_ENCODE);
  char text[] = "hello";
  IntText v{-7, text};
  ASSERT_TRUE(xdr_int_text(&x, &v, static_cast<u_int>(formclass_get(cls, FC_ATTR_ID))));
  int body = static_cast<int>(xdr_getpos(&x));
  xdr_destroy(&x);
  // The size word is the size in memory, 4 + 28 = 32, and not the length of the XDR body, which
  // for "hello" is 44 + 4 + 8 = 56 bytes.
  const unsigned char head[8] = {0, 0, 0, 1, 0, 0, 0, 32};
  std::memcpy(buf, head, 8);
  Form* f = form_unpack_len(buf, body + 8);
  ASSERT_NE(nullptr, f) << f_error;
  EXPECT_EQ("n           :  -7\nt           :  \"hello\"\n", Printed(f));
  // And our packing of the same form is the same body.
  Bytes again = Pack(f, FORM_PACK_XDR);
  ASSERT_EQ(static_cast<size_t>(body + 8), again.size());
  EXPECT_EQ(0, std::memcmp(buf, again.data(), again.size()));
  form_destroy(f);
}

TEST(Pack, WriteAndReadThroughAFile) {
  Package p;
  ASSERT_TRUE(forms_test::DefineRichClasses());
  Form* f = forms_test::MakeRichForm();
  std::string path = p.Path().Path("forms.bin");
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, out);
  ASSERT_EQ(0, form_write(out, f));
  ASSERT_EQ(0, form_write(out, f));
  std::fclose(out);
  Bytes packed = Pack(f, FORM_PACK_XDR);
  std::string file = classic_test::ReadFile(path);
  // form_write puts a 4-byte length word in front of the XDR packing, and that word does not count
  // itself.
  ASSERT_EQ(2 * (4 + packed.size()), file.size());
  const unsigned char* w = reinterpret_cast<const unsigned char*>(file.data());
  EXPECT_EQ(packed.size(), (size_t(w[0]) << 24) | (w[1] << 16) | (w[2] << 8) | w[3]);
  FILE* in = std::fopen(path.c_str(), "rb");
  for (int i = 0; i < 2; ++i) {
    Form* g = nullptr;
    ASSERT_EQ(0, form_read(in, &g));
    EXPECT_EQ(packed, Pack(g, FORM_PACK_XDR));
    form_destroy(g);
  }
  Form* none = nullptr;
  EXPECT_EQ(-1, form_read(in, &none));
  EXPECT_EQ(121, f_error);
  std::fclose(in);
  // A length word beyond what a packed form can be is refused before reading.
  in = std::fopen(path.c_str(), "wb+");
  const unsigned char huge[4] = {0x7f, 0xff, 0xff, 0xff};
  std::fwrite(huge, 1, 4, in);
  // Standard C requires repositioning between writing and reading on the same update stream.
  std::rewind(in);
  EXPECT_EQ(-1, form_read(in, &none));
  std::fclose(in);
  EXPECT_EQ(-1, form_write(nullptr, f));
  EXPECT_EQ(122, f_error);
  form_destroy(f);
}

// Received bytes: every cut and every flipped byte of the rich form is
// refused or read without a fault; nothing leaks (the sanitizer's leak
// check runs at exit).
TEST(Unpack, TruncatedAndCorruptedBuffers) {
  Package p;
  ASSERT_TRUE(forms_test::DefineRichClasses());
  Form* f = forms_test::MakeRichForm();
  for (int e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    Bytes packed = Pack(f, e);
    for (size_t n = 0; n < packed.size(); ++n) {
      // Each cut gets a vector of its own length, so a read past the cut leaves the allocation
      // instead of landing in the remaining packed bytes.
      Bytes cut(packed.begin(), packed.begin() + static_cast<long>(n));
      Form* g = form_unpack_len(reinterpret_cast<const char*>(cut.data()), static_cast<int>(n));
      if (g) {
        // XDR decoding stops where the form ends; trailing padding may be cut.
        EXPECT_GE(n, packed.size() - 3);
        form_destroy(g);
      } else {
        EXPECT_EQ(121, f_error);
      }
    }
    // Flipping starts after the encoding and size words, so the damage falls on headers, lengths,
    // offsets and data.
    for (size_t i = 8; i < packed.size(); ++i) {
      Bytes bad = packed;
      bad[i] ^= 0xA5;
      Form* g =
          form_unpack_len(reinterpret_cast<const char*>(bad.data()), static_cast<int>(bad.size()));
      if (g) {
        // A damaged form that was accepted is packed again so that its headers, lengths and blocks
        // are walked; the bytes themselves do not matter.
        Pack(g, e);
        form_destroy(g);
      }
    }
  }
  form_destroy(f);
  // The count returns to zero only if refused unpacks also gave back whatever instances they had
  // begun.
  EXPECT_EQ(0, formclass_get(formclass_get_handle_by_name("Rich"), FC_ATTR_INSTANCES));
}

void PutWord(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

TEST(Unpack, NestingLengthsAndOffsetsFromOutside) {
  Package p;
  FC_STRUCT* ptr = formclass_create(FC_ATTR_NAME, "ptr", FC_ATTR_DTYPE, FDT_POINTER, 0);
  ASSERT_NE(nullptr, ptr);
  const uint32_t h = 0xC000 | static_cast<uint32_t>(formclass_get(ptr, FC_ATTR_ID));
  // Builds an XDR message of `depth` pointer forms, each header followed directly by the form it
  // embeds, and ends it with a header of class 6 that has no data words. The size word 8 covers
  // only the outermost form, its header and token slot.
  auto chain = [&](int depth) {
    Bytes b;
    PutWord(b, FORM_PACK_XDR);
    PutWord(b, 8);
    for (int i = 0; i < depth; ++i) PutWord(b, h);
    PutWord(b, 0xC006);
    return b;
  };
  Bytes ok = chain(FORM_MAX_NESTING);
  Form* g = form_unpack_len(reinterpret_cast<const char*>(ok.data()), static_cast<int>(ok.size()));
  ASSERT_NE(nullptr, g) << f_error;
  form_destroy(g);
  Bytes deep = chain(FORM_MAX_NESTING + 2);
  EXPECT_EQ(nullptr, form_unpack_len(reinterpret_cast<const char*>(deep.data()),
                                     static_cast<int>(deep.size())));
  EXPECT_EQ(121, f_error);
  // A variable string claiming a block far larger than a packed form.
  ASSERT_NE(nullptr, formclass_create(FC_ATTR_NAME, "vs", FC_ATTR_DTYPE, FDT_STRING, FC_ATTR_DSIZE,
                                      1, FC_ATTR_IS_FIXED, 0, 0));
  const uint32_t vh =
      0x4000 | static_cast<uint32_t>(formclass_get(formclass_get_handle_by_name("vs"), FC_ATTR_ID));
  Bytes big;
  PutWord(big, FORM_PACK_XDR);
  // For a variable form on its own the size word is 4 + the block length, so the prefix agrees
  // with the claimed million bytes although only "abc" follows.
  PutWord(big, 1000004);
  PutWord(big, vh);
  PutWord(big, 1000000);
  PutWord(big, 1000000);
  PutWord(big, 3);
  PutWord(big, 0x61626300);
  EXPECT_EQ(nullptr, form_unpack_len(reinterpret_cast<const char*>(big.data()),
                                     static_cast<int>(big.size())));
  // A string longer than its block.
  Bytes longer;
  PutWord(longer, FORM_PACK_XDR);
  PutWord(longer, 6);
  PutWord(longer, vh);
  PutWord(longer, 2);
  PutWord(longer, 2);
  PutWord(longer, 3);
  PutWord(longer, 0x61626300);
  EXPECT_EQ(nullptr, form_unpack_len(reinterpret_cast<const char*>(longer.data()),
                                     static_cast<int>(longer.size())));
  // Class-less composites with offsets outside, overlapping or unaligned.
  for (uint32_t bad : {0x00080008u, 0x00080030u, 0x000A0010u, 0x00040010u}) {
    Bytes cl;
    PutWord(cl, FORM_PACK_RAW);
    PutWord(cl, 4 + 24);
    PutWord(cl, FORM_CLASS_LESS);
    PutWord(cl, (24u << 16) | 2u);
    PutWord(cl, bad);
    PutWord(cl, 0xC004);
    PutWord(cl, 1);
    PutWord(cl, 0xC004);
    PutWord(cl, 2);
    SCOPED_TRACE(bad);
    EXPECT_EQ(nullptr, form_unpack_len(reinterpret_cast<const char*>(cl.data()),
                                       static_cast<int>(cl.size())));
  }
  // A class defined here may be larger than what one unpack may allocate
  // for its fields: the form itself is not charged.
  FC_STRUCT* huge =
      formclass_create(FC_ATTR_NAME, "huge", FC_ATTR_DTYPE, FDT_STRING, FC_ATTR_DSIZE, 2000000, 0);
  Form* hf = form_create(huge);
  form_set_data(hf, "x", 1);
  Bytes hp = Pack(hf, FORM_PACK_XDR);
  // The message is 20 bytes although the form takes 2000004 in memory, so the allocation follows
  // from the local class and not from the received length.
  ASSERT_EQ(8u + 12u, hp.size());
  g = form_unpack_len(reinterpret_cast<const char*>(hp.data()), static_cast<int>(hp.size()));
  ASSERT_NE(nullptr, g) << f_error;
  EXPECT_STREQ("x", static_cast<char*>(form_get_data(g)));
  form_destroy(g);
  form_destroy(hf);
  // The same message with offsets 8 and 16 is accepted, so the refusals above are due to the
  // offsets alone.
  Bytes good;
  PutWord(good, FORM_PACK_RAW);
  PutWord(good, 4 + 24);
  PutWord(good, FORM_CLASS_LESS);
  PutWord(good, (24u << 16) | 2u);
  PutWord(good, 0x00080010u);
  PutWord(good, 0xC004);
  PutWord(good, 1);
  PutWord(good, 0xC004);
  PutWord(good, 2);
  g = form_unpack_len(reinterpret_cast<const char*>(good.data()), static_cast<int>(good.size()));
  ASSERT_NE(nullptr, g) << f_error;
  EXPECT_EQ("integer     :  1\ninteger     :  2\n", Printed(g));
  form_destroy(g);
}

}  // namespace

namespace {

// Running out of memory gives the three lines and null or -1 with f_error
// 123, never the end of the process, and leaves nothing behind.
TEST(Forms, OutOfMemoryIsReportedNotFatal) {
  Package p;
  ASSERT_TRUE(forms_test::DefineRichClasses());
  classic_test::Capture err(&MoxPrint::err);
  forms::g_failAllocation = 1;
  EXPECT_EQ(nullptr, form_create(formclass_get_handle_by_name("integer")));
  EXPECT_EQ(123, f_error);
  EXPECT_STREQ("error with form size", form_errstr(f_error));
  std::string text = err.Text();
  EXPECT_EQ(0u, text.find("system error: Cannot allocate memory\nCan not callocate\n"
                          "Assertion failed: file S/forms, line "));
  Form* f = forms_test::MakeRichForm();
  for (int e = 0; e < 3; ++e) {
    Bytes packed = Pack(f, e);
    int failures = 0;
    // Failing the k-th allocation walks the failure through the unpack step by step. Once k
    // exceeds the number of allocations made, the unpack succeeds; more than three failures must
    // have occurred before that.
    for (int k = 1; k < 40; ++k) {
      forms::g_failAllocation = k;
      Form* g = form_unpack_len(reinterpret_cast<const char*>(packed.data()),
                                static_cast<int>(packed.size()));
      if (g) {
        form_destroy(g);
      } else {
        EXPECT_EQ(123, f_error);
        ++failures;
      }
    }
    EXPECT_GT(failures, 3);
  }
  Form_field_id list = PathOf("Rich", "f_list");
  for (int k = 1; k < 12; ++k) {
    Form* g = form_create(formclass_get_handle_by_name("Rich"));
    // The counter is armed after form_create, so the failure lands in the copy or the append.
    // Their results are ignored because what counts is that a half-changed form can still be
    // destroyed.
    forms::g_failAllocation = k;
    form_copy(g, f);
    form_field_append(g, &list, form_field_get(f, &list));
    forms::g_failAllocation = 0;
    form_destroy(g);
  }
  forms::g_failAllocation = 0;
  form_destroy(f);
}

}  // namespace
