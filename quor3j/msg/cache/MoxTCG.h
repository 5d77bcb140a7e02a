// MoxTCG: the template cache generator. Attached to a cache and enabled, it
// lets the cache keep Pelkline items as KForm records: a Pelkline message's
// field-list number names a field list whose KForm record lays out the item,
// and every later Pelkline update is converted field by field into that
// record image. It can also write the same conversion as a KForm buffer.
//
//   MoxTCG.cpp         construction, settings, record choice, updates of a
//                      cached record, conversion without an image, control
//                      and supplementary fields, the buffer
//   MoxTCGConvert.cpp  one Pelkline field into one KForm field, ripple, and
//                      the text helpers (prices, times, dates)
//
// The KForm output buffer is the host's: it sets bufStart (null: no buffer),
// bufCapacity and bufPos (= bufStart) before an operation that should write
// one. Widths: "long" values of the interface are 32 bits.
#ifndef QUOR3J_MSG_CACHE_MOXTCG_H
#define QUOR3J_MSG_CACHE_MOXTCG_H

#include <cstdint>
#include <cstdio>

#include "mox/MoxErr.h"
#include "msg/MoxMsg.h"

class MoxCache;
class MoxCacheMsg;
class MoxCfileToken;
class MoxMsg;
class MoxField;
struct MoxCacheRid;
struct MoxCacheFid;
struct MoxCacheFlist;
struct MoxMsg_dict;

// The supplementary fields of an image, in the order they are written.
enum KF_Supplementary { KF_SYMBOL = 0, KF_SMAP_GROUP = 1, KF_TEXT_ENCODING = 2 };

// Reads a Pelkline price (at most length characters, NUL or not): whole
// part, fraction "a/d" after a space, or decimals after '.'. hint is the
// price format code: 17 to 25 for 1 to 9 decimals, 1 to 8 for the
// denominators 2 to 256, else 0.
void ParsePelkPrice(char* text, unsigned char length, double& value, unsigned char& hint);

// Accepts a time of 5 ("HH:MM") or 8 ("HH:MM:SS") characters, or the blank
// form of spaces and colons: 0, else 1. A 5-character time for a slot above
// 6 bytes is lengthened into buffer (9 bytes): text then points at it and
// length becomes 8.
int check_pelk_time(int& length, uint32_t slotSize, const char*& text, char* buffer);

class MoxTCG {
 public:
  explicit MoxTCG(MoxCache* cache);
  ~MoxTCG();
  MoxTCG(const MoxTCG&) = delete;
  MoxTCG& operator=(const MoxTCG&) = delete;

  // --- settings
  MoxErr ReadCfile(MoxCfileToken* token, const char* name);
  MoxErr TraceConfig();
  // Samples whether REPORT_TCG_ERROR and REPORT_BAD_PUBLISH_DATA are on in
  // the cache's log.
  void SyncTraces();
  // Locked while the cache is active ({5, 11}).
  MoxErr EnableTCG() { return Locked(enabled_, 1); }
  MoxErr DisableTCG() { return Locked(enabled_, 0); }
  MoxErr EnableExpandEnum() { return Locked(expandEnum_, 1); }
  MoxErr DisableExpandEnum() { return Locked(expandEnum_, 0); }
  MoxErr EnableDateConversion() { return Locked(dateConversion_, 1); }
  MoxErr DisableDateConversion() { return Locked(dateConversion_, 0); }
  // Free at any time.
  MoxErr EnableUseRecType() { return Free(useRecType_, 1); }
  MoxErr DisableUseRecType() { return Free(useRecType_, 0); }
  MoxErr EnableSeqNoFromRTL() { return Free(seqNoFromRtl_, 1); }
  MoxErr DisableSeqNoFromRTL() { return Free(seqNoFromRtl_, 0); }
  MoxErr EnableSeqNoFromData() { return Free(seqNoFromData_, 1); }
  MoxErr DisableSeqNoFromData() { return Free(seqNoFromData_, 0); }
  // {5, 1} outside -32767..32767.
  MoxErr SetDefaultFlistNo(int32_t n);

  // --- record choice
  // The KForm record that lays out a Pelkline message's item, or null;
  // recordNumber gets the field-list number used (0 when none).
  MoxCacheRid* GetKFormTemplate(MoxMsg* msg, int32_t& recordNumber);
  // The SECTOR name of the message's field list, or null.
  const char* GetSectorFromMsg(MoxMsg* msg);

  // --- conversion
  // Applies a Pelkline message to the record image of the handle's item
  // (and to the KForm buffer when one is set). {5, 18}: the buffer is full.
  MoxErr UpdatePelkAsKForm(MoxCacheMsg* handle, MoxMsg* msg, MoxMsg* changes);
  // Converts a Pelkline message into the KForm buffer without a cached
  // image; without a record the cache chooses one.
  MoxErr ConvertWithPelk(const char* subject, MoxMsg* msg, MoxCacheRid* record, MoxMsg* changes);
  void UpdateControlField(uint16_t messageType, MoxCacheMsg* handle, MoxCacheRid* record,
                          uint16_t sequence);
  void AddKFormSupplementary(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record,
                             unsigned char toBuffer, unsigned char noImage);
  void AddOneKFormSupplementary(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record,
                                MoxCacheFlist* entry, uint16_t fieldId, KF_Supplementary which,
                                unsigned char toBuffer, unsigned char noImage);
  // One Pelkline field (or, for a ripple copy, the bytes at data) into one
  // KForm field of the record.
  void UpdateOnePelkAsKForm(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record,
                            MoxField* field, char* data, MoxCacheFlist* entry,
                            MoxCacheFid* target, MoxMsg_dict* dictEntry, uint16_t kind,
                            int32_t pelkFid, unsigned char rippleCopy, unsigned char toBuffer,
                            unsigned char noImage, MoxMsg* changes);
  // "DD MON YYYY" (length above 10) into "MM/DD/YY" and a NUL (out holds 9
  // bytes): 0, else 1 with out unchanged.
  static int ConvertPelkDate(char* out, const char* in, uint32_t length);
  // The buffer from its start to the write position in hex.
  void DumpKFormBuffer(FILE* file);

  // --- read access
  MoxErr LastResult() const { return result_; }
  MoxCache* Cache() const { return cache_; }
  bool Enabled() const { return enabled_ != 0; }
  bool ExpandEnum() const { return expandEnum_ != 0; }
  bool DateConversion() const { return dateConversion_ != 0; }
  bool UseRecType() const { return useRecType_ != 0; }
  bool SeqNoFromRTL() const { return seqNoFromRtl_ != 0; }
  bool SeqNoFromData() const { return seqNoFromData_ != 0; }
  int32_t DefaultFlistNo() const { return defaultFlistNo_; }
  bool TcgErrorTrace() const { return reportTcgError_ != 0; }
  bool BadPublishTrace() const { return reportBadPublish_ != 0; }

  // --- the KForm output buffer, set by the host
  uint32_t bufCapacity;
  char* bufStart;
  char* bufPos;

 private:
  MoxErr Done(int32_t code);
  MoxErr Locked(uint8_t& flag, uint8_t on);
  MoxErr Free(uint8_t& flag, uint8_t on);
  // The field-list number of a message (first non-zero of its own, its
  // REC_TYPE when asked, its template id, the default), or 0.
  int32_t FlistNumber(MoxMsg* msg);
  // The CLASS_ID and SECTOR of a field list; false when there is none.
  bool FieldList(int32_t number, uint32_t& classId, const char*& sector);
  // Writes the 24-byte header; false (with {5, 18}) when the buffer is too
  // small for it.
  bool WriteHeader(uint16_t messageType, int32_t recordId, uint16_t sequence);
  // Ends the buffer with its end mark and length word (steps 5 and 6).
  void CloseBuffer();
  // One message into the record (and the buffer); handle null without a
  // cached image.
  MoxErr ConvertMessage(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record,
                        int32_t recordId, MoxMsg* msg, MoxMsg* changes);
  // Converts each field of msg (step 3); handle null without an image.
  void ConvertFields(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record, MoxMsg* msg,
                     MoxMsg* changes);
  // Empties a per-update list.
  static void ClearList(MoxCacheFid*& head);
  // Bytes the buffer may hold: the smaller of its capacity and 16000.
  uint32_t BufferLimit() const;
  void TraceTcg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void TraceBadPublish(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetErrorSeen();
  MoxCacheFid* KFormFieldOf(MoxCacheRid* record, uint32_t kformId, MoxCacheFlist*& entry);
  MoxCacheFlist* RecordEntry(MoxCacheRid* record, uint32_t fidIndex);
  char* ImageSlot(MoxCacheMsg* handle, MoxCacheFlist* entry, char*& mark);
  void MarkChanged(char* mark);
  void Ripple(const char* subject, MoxCacheMsg* handle, MoxCacheRid* record, uint16_t kind,
              int32_t pelkFid, const char* oldValue, uint32_t oldSize, unsigned char toBuffer,
              MoxMsg* changes);

  MoxCache* cache_;
  uint8_t reportTcgError_;
  uint8_t reportBadPublish_;
  // The per-update list of KForm fields given a place in the buffer when no
  // cached image is involved.
  MoxCacheFid* noImageList_;
  uint8_t enabled_;
  uint8_t useRecType_;
  int32_t defaultFlistNo_;
  uint8_t expandEnum_;
  uint8_t seqNoFromRtl_;
  uint8_t seqNoFromData_;
  uint8_t dateConversion_;
  MoxErr result_;
  // Sequence number of the update in progress, ripple depth, and the size
  // of the value a ripple copy carries.
  uint16_t sequence_;
  uint32_t rippleDepth_;
  uint32_t rippleSize_;
};

#endif  // QUOR3J_MSG_CACHE_MOXTCG_H
