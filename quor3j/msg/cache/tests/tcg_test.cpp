// The template cache generator: its settings, the KForm buffer it writes
// (header, supplementary fields, end mark), the control fields of a cached
// record and the choice of a record for a Pelkline message.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mox/MoxCfile.h"
#include "msg/cache/MoxCacheView.h"
#include "msg/cache/tests/tcg_helpers.h"

using namespace tcgtest;

namespace {

// The expected bytes can be worked out by hand. 4001 | 0xC000 gives the id CF A1, and record 1234
// is 0x04D2, sent as 84 D2 because REC_TYPE carries the 0x8000 bit. The length word 0x12 is 18:
// the 26 bytes written less the 8 before the first field.
TEST(TcgBuffer, UpdateWithoutFieldsGivesHeaderAndEndMark) {
  TcgCache t;
  ASSERT_EQ(t.activated.code, 0);
  t.Buffer(64);
  Pelk p("$316|XX~IBM|5$");
  ASSERT_EQ(p.result.code, 0);
  EXPECT_EQ(p.msg.PelkRtl(), 5);  // a 316 without fields keeps its RTL
  // ConvertWithPelk takes subject and record as arguments, so it works here before any item is
  // stored. UpdatePelkAsKForm below takes both from the handle, which is why Store has to run
  // first.
  EXPECT_EQ(t.tcg->ConvertWithPelk("RSF.SVC.IBM", &p.msg, t.Record(1234), nullptr).code, 0);
  EXPECT_EQ(t.Written(), Bytes({0x11, 0x11, 0x11, 0x12, 0x00, 0x00, 0x00, 0x12, 0xCF,
                                0xA1, 0x00, 0x01, 0xCF, 0xA2, 0x84, 0xD2, 0xCF, 0xA3,
                                0x00, 0x05, 0xCF, 0xA5, 0x00, 0x00, 0x00, 0x00}));
  // The same through a cached item: REC_TYPE is the handle's record id.
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  t.Buffer(64);
  EXPECT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  EXPECT_EQ(t.Written(), Framed(1, 1234, 5));
  // Without RTL sequence numbers the header carries 0.
  t.tcg->DisableSeqNoFromRTL();
  // Buffer refills with 0xAB and puts bufPos back at bufStart. Written returns what lies between
  // the two, so each conversion gets a fresh buffer before it is compared.
  t.Buffer(64);
  // The record argument alone decides REC_TYPE: it becomes 77 although the same subject is cached
  // as record 1234.
  EXPECT_EQ(t.tcg->ConvertWithPelk("RSF.SVC.IBM", &p.msg, t.Record(77), nullptr).code, 0);
  EXPECT_EQ(t.Written(), Framed(1, 77, 0));
}

// The header takes 24 bytes, 8 of prefix and four control fields of 4 each, so a buffer of 20 is
// refused with code 18 for an update, an image and a correction alike.
TEST(TcgBuffer, TooSmallForTheHeaderFailsEveryUpdateAndChangesNothing) {
  TcgCache t;
  MoxCacheMsg h;
  t.Store("RSF.SVC.AB^C", h);
  // Copied before the loop, so every pass is compared with the item as stored and a change made by
  // an earlier message would still show.
  const std::vector<uint8_t> image = cachetest::Image(h);
  for (const char* text : {"$316|XX~ABC|3^1|9^20|77$", "$340|XX~ABC|0|3^1|9$",
                           "$317|XX~ABC|3^1|9$"}) {
    SCOPED_TRACE(text);
    t.Buffer(20);
    Pelk p(text);
    EXPECT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 18);
    // The whole fill pattern must survive. The first 20 header bytes would have fitted, so this
    // proves that the space is checked before anything is written.
    EXPECT_EQ(t.out, std::vector<uint8_t>(20, 0xAB));
    EXPECT_EQ(cachetest::Image(h), image);
    EXPECT_EQ(t.tcg->ConvertWithPelk("RSF.SVC.AB^C", &p.msg, t.Record(1234), nullptr).code, 18);
    EXPECT_EQ(t.out, std::vector<uint8_t>(20, 0xAB));
  }
  EXPECT_NE(t.file.Text().find("Could not add control fields into TCG buffer\nsince the data would "
                               "exceed buffer limit (20)."),
            std::string::npos);
}

TEST(TcgBuffer, AFullBufferStopsTheUpdateAndKeepsTheFieldsBefore) {
  TcgCache t;
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  // Room for the header and VOLB (4 bytes), not for NOTE (14).
  t.Buffer(24 + 4 + 6);
  // After the RTL 0 come field 1 (VOLB), 11 (NOTE) and 12 (CHG). The buffer holds 34 bytes; 24 + 4
  // leaves 6, and NOTE needs 2 for its id and 12 for its value.
  Pelk p("$316|XX~IBM|0^1|9^11|note^12|5$");
  EXPECT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 18);
  // Fields are handled one at a time and not rolled back. VOLB stays in the cached image, NOTE is
  // not stored because its buffer entry failed, and CHG is never reached even though its 4 bytes
  // would have fitted.
  EXPECT_EQ(t.Slot(h, "VOLB"), Bytes({9}));
  EXPECT_EQ(t.Slot(h, "NOTE"), Text("", 12));
  EXPECT_EQ(t.Slot(h, "CHG"), Bytes({0, 0}));
  // 28 is the header plus VOLB: after a failed field no end mark is added, so the buffer is not a
  // complete message.
  EXPECT_EQ(t.Written().size(), 28u);
  EXPECT_NE(t.file.Text().find("Could not add the converted field into TCG buffer\nsince the data "
                               "would exceed buffer limit (34).\nField NOTE, fsize=12\n"
                               "Subject=RSF.SVC.IBM, Record=QUOTE"),
            std::string::npos);
  EXPECT_TRUE(cachetest::NoUpdateState(t.cache));
  // Room for the fields but not for the end mark.
  t.Buffer(24 + 4);
  Pelk q("$316|XX~IBM|0^1|8$");
  // Code 18 does not mean that the cache is unchanged. Here the only field was stored, and just
  // the two closing bytes lacked room.
  EXPECT_EQ(t.tcg->UpdatePelkAsKForm(&h, &q.msg, nullptr).code, 18);
  EXPECT_EQ(t.Slot(h, "VOLB"), Bytes({8}));
  EXPECT_NE(t.file.Text().find("Could not add the close FID (00) into TCG buffer\nsince the data "
                               "would exceed buffer limit (28)."),
            std::string::npos);
}

TEST(TcgBuffer, ImagesCarryTheSupplementaryFieldsUpdatesLeaveThem) {
  TcgCache t;
  MoxCacheMsg h;
  t.Store("RSF.SVC.AB^C", h);
  t.Buffer(200);
  // In a 340 the field list number comes before the RTL: list 0, RTL 4, then field 1 with the
  // value 9. A 316 or 317 has the RTL in that place.
  Pelk image("$340|XX~ABC|0|4^1|9$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &image.msg, nullptr).code, 0);
  // SYMBOL is built from the last part of the subject, with ^ turned into a dot, and not from the
  // message, whose name is ABC.
  EXPECT_EQ(t.Slot(h, "SYMBOL"), Text("AB.C", 12));
  EXPECT_EQ(t.Slot(h, "TEXT_ENCODING"), Bytes({0, 2}));
  EXPECT_EQ(t.Written(), Framed(0, 1234, 4,
                                {Entry(1, Text("AB.C", 12)),
                                 Entry(2, Text("", 8)),  // no field list: empty
                                 Entry(3, Bytes({0, 2})), Entry(10, Bytes({9}))}));

  // An update leaves them alone, in the image and in the buffer.
  t.Buffer(200);
  // The different name in this message shows that an update does not touch SYMBOL.
  Pelk update("$316|XX~OTHER|5^1|9$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &update.msg, nullptr).code, 0);
  EXPECT_EQ(t.Slot(h, "SYMBOL"), Text("AB.C", 12));
  EXPECT_EQ(t.Written(), Framed(1, 1234, 5, {Entry(10, Bytes({9}))}));
  // A correction is an update too.
  t.Buffer(200);
  Pelk correction("$317|XX~ABC|6^1|9$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &correction.msg, nullptr).code, 0);
  // Byte 11 is the low byte of MSG_TYPE: 8 bytes of prefix, 2 of id, then the value in bytes 10
  // and 11.
  EXPECT_EQ(t.Written()[11], 1);
}

TEST(TcgBuffer, SupplementaryFieldsThatDoNotFitFailTheImage) {
  TcgCache t;
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  t.Buffer(24 + 14 + 4);  // SYMBOL fits, SMAP_GROUP (10) does not
  Pelk image("$340|XX~IBM|0|4^1|9$");
  EXPECT_EQ(t.tcg->UpdatePelkAsKForm(&h, &image.msg, nullptr).code, 18);
  // The supplementary fields are written before the message's own fields, so a failure there means
  // that VOLB is never stored.
  EXPECT_EQ(t.Slot(h, "VOLB"), Bytes({0}));
  EXPECT_NE(t.file.Text().find("Could not add KForm supplementary fields into TCG buffer\nsince "
                               "the data would exceed buffer limit (42).\nSubject=RSF.SVC.IBM, "
                               "Record=QUOTE"),
            std::string::npos);
}

TEST(TcgBuffer, DumpPrintsTheBytesInGroups) {
  TcgCache t;
  t.Buffer(80);
  Pelk p("$316|XX~IBM|5^11|abc$");
  ASSERT_EQ(t.tcg->ConvertWithPelk("RSF.SVC.IBM", &p.msg, t.Record(1234), nullptr).code, 0);
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  t.tcg->DumpKFormBuffer(f);
  // open_memstream guarantees the text pointer and size only after a flush or close, so the stream
  // is closed before they are read. The memory then belongs to the caller.
  std::fclose(f);
  // Only written bytes are printed, not the capacity of 80: 24 of header, 14 for NOTE and 2 of end
  // mark make 40, shown as eight groups of four and then two.
  EXPECT_EQ(std::string(text, size),
            "11111112 00000020 cfa10001 cfa284d2 cfa30005 cfa50000 c0116162 63000000 \n"
            "00000000 00000000 \n");
  std::free(text);
}

// --- control fields of the cached record

TEST(TcgControls, UpdatesWriteTheControlFieldsDeltaProcessingMarksOnlyChanges) {
  // The options go to the constructor because it applies them to the cache before activation.
  Options o;
  o.marks = true;
  o.delta = true;
  TcgCache t(o);
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  Pelk p("$316|XX~IBM|5$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  EXPECT_EQ(t.Slot(h, "MSG_TYPE"), Bytes({0, 1}));
  EXPECT_EQ(t.Slot(h, "REC_TYPE"), Bytes({0x84, 0xD2}));
  EXPECT_EQ(t.Slot(h, "SEQ_NO"), Bytes({0, 5}));
  EXPECT_EQ(t.Slot(h, "REC_STATUS"), Bytes({0, 0}));
  EXPECT_EQ(t.Mark(h, "MSG_TYPE"), 0x80);
  EXPECT_EQ(t.Mark(h, "REC_TYPE"), 0x80);
  EXPECT_EQ(t.Mark(h, "SEQ_NO"), 0x80);
  EXPECT_EQ(t.Mark(h, "REC_STATUS"), 0);  // it held 0 already
  MoxCacheView all;
  // Clearing the marks first means that any mark seen after the repeated update was set by that
  // update. The same values arrive again, so none may be.
  ASSERT_EQ(h.ClearDeltas(&all).code, 0);
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  for (const char* name : {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t.Mark(h, name), 0);
  }
  // An image writes message type 0.
  Pelk image("$340|XX~IBM|0|5^1|1$");
  // MSG_TYPE goes from 1 to 0 and is marked, while the RTL is 5 as before, so SEQ_NO stays
  // unmarked.
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &image.msg, nullptr).code, 0);
  EXPECT_EQ(t.Slot(h, "MSG_TYPE"), Bytes({0, 0}));
  EXPECT_EQ(t.Mark(h, "MSG_TYPE"), 0x80);
  EXPECT_EQ(t.Mark(h, "SEQ_NO"), 0);
}

// The RTL of 0 leaves SEQ_NO and REC_STATUS at zero, yet both are marked: without delta processing
// the old value does not count.
TEST(TcgControls, WithoutDeltaProcessingEveryControlFieldIsMarked) {
  Options o;
  o.marks = true;
  TcgCache t(o);
  MoxCacheMsg h;
  t.Store("RSF.SVC.IBM", h);
  Pelk p("$316|XX~IBM|0$");
  ASSERT_EQ(t.tcg->UpdatePelkAsKForm(&h, &p.msg, nullptr).code, 0);
  for (const char* name : {"MSG_TYPE", "REC_TYPE", "SEQ_NO", "REC_STATUS"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t.Mark(h, name), 0x80);
  }
}

// --- the record of a message

TEST(TcgTemplate, FieldListNumberFallsBackFromTheMessageToRecTypeAndTheDefault) {
  TcgCache t;
  int32_t used = -1;
  struct Case {
    const char* text;
    bool useRecType;
    int32_t defaultNumber;
    int32_t want;
  };
  // In the 316 messages 30 is the id of REC_TYPE, so 0^30|33 is RTL 0 and REC_TYPE 33.
  const Case cases[] = {
      {"$340|XX~IBM|12|0^1|1$", true, 7, 12},  // the message's own number first
      {"$316|XX~IBM|0^30|33$", true, 7, 33},   // then REC_TYPE when asked for
      {"$316|XX~IBM|0^30|33$", false, 7, 7},   // else the default
      {"$316|XX~IBM|0^30|0$", true, 7, 7},     // a REC_TYPE of 0 is passed over
      {"$316|XX~IBM|0^1|1$", true, -9, -9},    // no REC_TYPE
      {"$316|XX~IBM|0^1|1$", true, 0, 0},      // all 0: no template
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Pelk p(c.text);
    // All cases share one generator, so both settings are set anew on each pass and nothing
    // carries over from the case before.
    c.useRecType ? t.tcg->EnableUseRecType() : t.tcg->DisableUseRecType();
    ASSERT_EQ(t.tcg->SetDefaultFlistNo(c.defaultNumber).code, 0);
    // Reset so that a number left from the previous case cannot pass; two neighbouring cases both
    // expect 7.
    used = -1;
    MoxCacheRid* r = t.tcg->GetKFormTemplate(&p.msg, used);
    EXPECT_EQ(used, c.want);
    if (c.want == 0) {
      EXPECT_EQ(r, nullptr);
    }
  }
}

// --- settings

TEST(TcgSettings, DefaultsAndLocks) {
  {
    // An enabled generator needs field lists.
    FileLog file;
    // The log is declared before the cache that uses it, so it is destroyed after it.
    MoxCache cache(4, file.log());
    cache.SetMsgsHashSize(11);
    // The constructor registers the generator with the cache, which then owns it, so this block
    // has no delete.
    MoxTCG* tcg = new MoxTCG(&cache);
    EXPECT_EQ(cache.TemplateGenerator(), tcg);
    EXPECT_TRUE(tcg->Enabled());
    EXPECT_TRUE(tcg->ExpandEnum());
    EXPECT_FALSE(tcg->DateConversion());
    EXPECT_FALSE(tcg->UseRecType());
    EXPECT_TRUE(tcg->SeqNoFromRTL());
    EXPECT_FALSE(tcg->SeqNoFromData());
    EXPECT_EQ(tcg->DefaultFlistNo(), 0);
    EXPECT_EQ(tcg->bufStart, nullptr);
    EXPECT_EQ(tcg->bufPos, nullptr);
    EXPECT_EQ(tcg->bufCapacity, 0u);
    EXPECT_EQ(cache.Activate(0, nullptr).code, 1);
    EXPECT_NE(file.Text().find("HALV_FLIST_FILE parameter is not specified.\nBlank is not allowed"),
              std::string::npos);
  }
  FileLog file;
  MoxCache cache(4, file.log());
  cache.SetMsgsHashSize(11);
  MoxTCG* tcg = new MoxTCG(&cache);
  // This has to come before Activate, both because the switch locks there and because an enabled
  // generator would make activation fail for lack of field lists.
  EXPECT_EQ(tcg->DisableTCG().code, 0);
  EXPECT_EQ(tcg->EnableDateConversion().code, 0);
  ASSERT_EQ(cache.Activate(0, nullptr).code, 0);
  // Active: the three structural switches are locked, the others are not.
  EXPECT_EQ(tcg->EnableTCG().code, 11);
  EXPECT_EQ(tcg->DisableExpandEnum().code, 11);
  EXPECT_EQ(tcg->DisableDateConversion().code, 11);
  EXPECT_FALSE(tcg->Enabled());
  EXPECT_TRUE(tcg->ExpandEnum());
  EXPECT_TRUE(tcg->DateConversion());
  EXPECT_EQ(tcg->EnableUseRecType().code, 0);
  EXPECT_EQ(tcg->DisableSeqNoFromRTL().code, 0);
  EXPECT_EQ(tcg->EnableSeqNoFromData().code, 0);
  EXPECT_TRUE(tcg->UseRecType());
  EXPECT_FALSE(tcg->SeqNoFromRTL());
  EXPECT_TRUE(tcg->SeqNoFromData());
  // The default field-list number.
  for (int32_t n : {-32767, 32767, 0, 5}) EXPECT_EQ(tcg->SetDefaultFlistNo(n).code, 0) << n;
  // The range is symmetric, so -32768 is refused although it fits in 16 bits. Refused calls leave
  // the value alone: the 5 set last in the loop remains.
  EXPECT_EQ(tcg->SetDefaultFlistNo(32768).code, 1);
  EXPECT_EQ(tcg->SetDefaultFlistNo(-32768).code, 1);
  EXPECT_EQ(tcg->DefaultFlistNo(), 5);
  // A generator deleted by its host leaves the cache.
  delete tcg;
  // The pointer must be cleared, or the cache would keep the address of a deleted object.
  EXPECT_EQ(cache.TemplateGenerator(), nullptr);
}

TEST(TcgSettings, ReadCfile) {
  FileLog file;
  MoxCache cache(4, file.log());
  MoxTCG* tcg = new MoxTCG(&cache);
  MoxCfile cf;
  MoxCfileToken* block = cf.AddChild("TCG", nullptr);
  block->AddChild("CLASSIC_ZUB_EMULATION", "False");
  block->AddChild("EXPAND_ENUMERATIONS_FOR_KFORM", "no");
  block->AddChild("DATE_CONVERSION_FOR_KFORM", "yes");
  block->AddChild("USE_REC_TYPE_FROM_DATA", "true");
  block->AddChild("DEFAULT_FLIST_NUMBER", "-40000");
  block->AddChild("USE_SEQ_NO_FROM_RTL", "F");
  block->AddChild("USE_SEQ_NO_FROM_DATA", "T");
  EXPECT_EQ(tcg->ReadCfile(nullptr, "TCG").code, 1);
  EXPECT_EQ(tcg->ReadCfile(&cf, "NONE").code, 1);
  // A number out of range does not fail the read: it is logged, the default stays 0 and the keys
  // after it are still applied.
  EXPECT_EQ(tcg->ReadCfile(&cf, "TCG").code, 0);
  // CLASSIC_ZUB_EMULATION is the key behind Enabled(). Its False also lets the activation below
  // succeed without field lists.
  EXPECT_FALSE(tcg->Enabled());
  EXPECT_FALSE(tcg->ExpandEnum());
  EXPECT_TRUE(tcg->DateConversion());
  EXPECT_TRUE(tcg->UseRecType());
  EXPECT_FALSE(tcg->SeqNoFromRTL());
  EXPECT_TRUE(tcg->SeqNoFromData());
  EXPECT_EQ(tcg->DefaultFlistNo(), 0);
  EXPECT_NE(file.Text().find(
                "\nInvalid DEFAULT_FLIST_NUMBER,-40000 is not in the range of [-32767,32767]\n"),
            std::string::npos)
      << file.Text();

  // Active: the structural keys are not read, the others are.
  ASSERT_EQ(cache.Activate(0, nullptr).code, 0);
  MoxCfile later;
  MoxCfileToken* b = later.AddChild("TCG", nullptr);
  b->AddChild("CLASSIC_ZUB_EMULATION", "True");
  b->AddChild("EXPAND_ENUMERATIONS_FOR_KFORM", "True");
  b->AddChild("DEFAULT_FLIST_NUMBER", "-32767");
  b->AddChild("USE_SEQ_NO_FROM_RTL", "True");
  // Locked keys are skipped without an error, so code 0 does not mean that every key took effect.
  EXPECT_EQ(tcg->ReadCfile(&later, "TCG").code, 0);
  EXPECT_FALSE(tcg->Enabled());
  EXPECT_FALSE(tcg->ExpandEnum());
  EXPECT_EQ(tcg->DefaultFlistNo(), -32767);
  EXPECT_TRUE(tcg->SeqNoFromRTL());
  EXPECT_TRUE(tcg->UseRecType());  // absent keys keep their values
}

TEST(TcgSettings, TraceConfigAndTraces) {
  FileLog file;
  MoxCache cache(4, file.log());
  MoxTCG* tcg = new MoxTCG(&cache);
  EXPECT_FALSE(tcg->TcgErrorTrace());
  EXPECT_FALSE(tcg->BadPublishTrace());
  file.log()->TraceEnable("REPORT_TCG_ERROR");
  // The generator keeps its own copy of the trace switches, so enabling one in the log has no
  // effect here until SyncTraces copies it.
  EXPECT_FALSE(tcg->TcgErrorTrace());  // sampled
  tcg->SyncTraces();
  EXPECT_TRUE(tcg->TcgErrorTrace());
  EXPECT_FALSE(tcg->BadPublishTrace());
  tcg->EnableDateConversion();
  EXPECT_EQ(tcg->TraceConfig().code, 0);
  EXPECT_NE(file.Text().find("  Expand enum             = True\n"
                             "  Date convert            = True\n"
                             "  Use SEQ_NO from field   = False\n"),
            std::string::npos)
      << file.Text();
}

}  // namespace
