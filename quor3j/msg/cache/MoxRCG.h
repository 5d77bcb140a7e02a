// MoxRCG: the record cache generator. Attached to an image cache, it keeps
// items that arrive as KForm records as Pelkline images and writes, for
// every insert or update it converts, the equivalent Pelkline message as
// text into the host's output area (outBuf, outSize; outPtr after the call).
//
// Where each group of members is implemented (all in quor3j/msg/cache/):
//   MoxRCG.cpp         construction, settings, ReadCfile, TraceConfig, Info,
//                      activation and templates, the cache's insert support
//   MoxRCGFrame.cpp    the message frame (header, field text, size guard,
//                      terminator) and the image fill
//   MoxRCGConvert.cpp  one field converted into its Pelkline field
//   MoxRCGRecord.cpp   KForm updates of generated images
//   MoxRCGNative.cpp   native record updates of generated images, and KForm
//                      and native records converted without cached item
//   MoxRCGSelfDesc.cpp self-describing messages kept as Pelkline images by
//                      field name, and converted without cached item
//
// A message in the output area: FS, code, US, "XX", GS, item name[, US,
// field-list number][, US, 0]; then per field RS, Pelkline id, US, value;
// then FS. Nothing is ever written at or past outBuf + outSize: a field that
// would not fit with room for the closing FS stops the text.
#ifndef QUOR3J_MSG_CACHE_MOXRCG_H
#define QUOR3J_MSG_CACHE_MOXRCG_H

#include <cstdint>

#include "mox/MoxErr.h"
#include "msg/MoxMsg.h"

class MoxCache;
class MoxCacheMsg;
class MoxCfileToken;
class MoxField;
class MoxMsg;
struct MoxCacheFid;
struct MoxCacheFlist;
struct MoxCacheRid;
struct MoxMsg_pelk;

// Asked per message whether partial updates are written as whole fields.
typedef char (*MoxRCGFullRowHook)(MoxCache* cache, const char* subject, unsigned long recordId,
                                  void* closure);

namespace moxrcg {
// Separators of the Pelkline text.
constexpr char kFS = 28;
constexpr char kGS = 29;
constexpr char kRS = 30;
constexpr char kUS = 31;
constexpr const char* kDefaultTag = "XX";
constexpr int kDefaultRtl = 0;
// Pelkline message codes.
constexpr int kCodeVerify = 318;
constexpr int kCodeImage = 340;
constexpr int kCodeCorrect = 317;
constexpr int kCodeClosing = 312;
constexpr int kCodeDrop = 308;
constexpr int kCodeUpdate = 316;
// The code after the text was stopped by the size guard.
constexpr int kStopped = -1;
// Reserve kept at the end of the output area by the after-field check.
constexpr uint32_t kReserve = 200;
constexpr uint32_t kDefaultBufSize = 16000;
constexpr uint32_t kMaxBufSize = 1000000;
inline bool IsImageCode(int code) { return code == kCodeVerify || code == kCodeImage; }
}  // namespace moxrcg

class MoxRCG {
 public:
  // Attaches itself to the cache as its generator (the cache deletes it).
  explicit MoxRCG(MoxCache* cache);
  ~MoxRCG();
  MoxRCG(const MoxRCG&) = delete;
  MoxRCG& operator=(const MoxRCG&) = delete;

  void SyncTraces();

  // --- settings; those marked in the member list as fixed while the cache
  // is active answer {5, 11} then and keep their value
  MoxErr EnableRCG();
  MoxErr DisableRCG();
  MoxErr SetPKBufferSize(unsigned long size);
  MoxErr SetFullRowUpdate(char on);
  MoxErr SetFullRowHook(MoxRCGFullRowHook hook, void* closure);
  MoxErr SetNoRippleFields(char on);
  MoxErr SetRestrictInsert(char on);
  MoxErr SetToEnumIndex(char on);
  MoxErr SetAllowNoTemplate(char on);
  MoxErr SetAllowExpandFlist(char on);
  MoxErr SetRemoveControlFields(char on);
  MoxErr EnableSelfDesc();
  MoxErr DisableSelfDesc();
  MoxErr SetAllowSelfDescRipple(char on);
  MoxErr SetDisableQuorConversion(char on);
  MoxErr SetEnableBase64Encoding(char on);
  MoxErr SetEnableBase64GYV(char on);
  // Date and time rewriting have no setter; ReadCfile reads them.
  MoxErr ReadCfile(MoxCfileToken* token, const char* name);
  MoxErr TraceConfig();
  MoxErr Info(char buffer, char maps, char templates, char flists);

  // --- activation
  MoxErr Activate(unsigned long restoring, MoxCache* cache);
  MoxErr BuildPKTemplates(const char* file);

  // --- support of the cache's insert of KForm records
  char AllowToConvert(const char* subject, MoxCacheRid* record);
  unsigned long GetPKPackSize(const char* subject, MoxCacheRid* record, MoxCacheRid** templateOut);
  MoxErr BuildCacheMsg(MoxCacheMsg* msg, MoxCacheRid* record);
  MoxErr ResetCacheMsg(MoxCacheMsg* msg, MoxCacheRid* templateRecord);

  // True when the KForm record's field-list entry has that field-list
  // number (a template image of that number may take its updates).
  bool MapsToFieldList(MoxCacheRid* record, int32_t flistNumber);

  // --- the message frame
  // Writes the header at outBuf and returns the message code; 0 without an
  // output area, -1 when not even the header fits.
  int InitializePelkBuffer(const char* subject, long msgType, int flistNo, unsigned long hookArg);
  void FillImagePelkStr(MoxCacheMsg* msg, int& mode);
  void FillImagePelkBin(MoxCacheMsg* msg, int& mode);
  void FillImagePelk(const char* subject, MoxCacheRid* record, int& mode);
  // After the fields of an image message: the rest of the cached image.
  void FillImage(MoxCacheMsg* msg, int& code);
  // Closes a message that has a code: FS at outPtr.
  void Terminate(int code);

  // --- conversions
  // One field: into the cached image (msg non-null) with the text appended
  // at out, or, in convert mode, into the text only.
  void UpdateOneKForm(const char* subject, MoxCacheMsg* msg, MoxCacheRid* templateRecord,
                      MoxCacheFlist* entry, MoxCacheFid* target, MoxField& value,
                      MoxCacheFid* source, MoxMsg* changes, int code, char*& out, int convert);
  // KForm updates of a generated image laid out by a template, and of one
  // without template.
  MoxErr UpdatePelkFidsWithKForm(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                                 MoxMsg* changes);
  MoxErr UpdatePelkWithKForm(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                             MoxMsg* changes);
  // The same for native messages carrying a record's fields by name.
  MoxErr UpdatePelkFidsWithMoxMsg(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                                  MoxMsg* changes);
  MoxErr UpdatePelkWithMoxMsg(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record,
                              MoxMsg* changes);
  // A KForm or native record message as Pelkline text without cached item;
  // a null record is looked up from the message.
  MoxErr ConvertWithKForm(const char* subject, MoxMsg* update, MoxCacheRid* record,
                          MoxMsg* changes);
  MoxErr ConvertWithMoxMsg(const char* subject, MoxMsg* update, MoxCacheRid* record,
                           MoxMsg* changes);

  // --- self-describing messages (fields matched by Pelkline name)
  // A new item's image built from its first message (the cache's insert).
  MoxErr AppendPelkWithSelfDesc(MoxCacheMsg* msg, MoxMsg* message);
  MoxErr AppendPelkWithSelfDesc2(MoxCacheMsg* msg, MoxMsg* message, int& code,
                                 unsigned short depth);
  // A later message applied to the image; {5, 17} when fields were added.
  MoxErr UpdatePelkWithSelfDesc(MoxCacheMsg* msg, MoxMsg* update, MoxMsg* changes);
  MoxErr UpdatePelkWithSelfDesc2(MoxCacheMsg* msg, MoxMsg* update, int& code, MoxMsg* changes,
                                 unsigned short depth, unsigned short pass);
  // Without cached item.
  MoxErr ConvertWithSelfDesc(const char* subject, MoxMsg* message, MoxMsg* changes);
  MoxErr ConvertWithSelfDesc2(const char* subject, MoxMsg* message, int& code, MoxMsg* changes,
                              unsigned short depth);
  // The record conversion for a message with a KForm record, else the
  // self-describing one when enabled, else {5, 1}.
  MoxErr ConvertWithAnyMoxMsg(const char* subject, MoxMsg* message, MoxMsg* changes);
  // One field by its own type into its Pelkline field; work is a buffer of
  // kSelfDescWork bytes; operation 0 insert, 1 update, 2 convert.
  void UpdateOneSelfDesc(const char* subject, MoxCacheMsg* msg, MoxField& value,
                         MoxCacheFid* target, MoxMsg* changes, int code, char*& out, char* work,
                         unsigned char operation, unsigned char ripple, unsigned char convert);
  static constexpr uint32_t kSelfDescWork = 2000;
  // The first cache field of that name with a Pelkline id, or null.
  MoxCacheFid* SelfDescField(const char* name);

  // --- read access
  MoxCache* Cache() const { return cache; }
  MoxErr LastResult() const { return err; }
  bool Enabled() const { return enableRCG != 0; }
  bool SelfDescEnabled() const { return enableSelfDesc != 0; }
  bool NoTemplateAllowed() const { return allowNoTemplate != 0; }
  bool ControlFieldsRemoved() const { return removeControlFields != 0; }
  uint32_t PKBufferSize() const { return pkBufSize; }
  char* WorkBuffer() const { return workBuf; }
  uint32_t WorkBufferSize() const { return workBufSize; }
  uint8_t FullRowUpdate() const { return fullRowUpdate; }
  uint8_t NoRippleFields() const { return noRippleFields; }
  uint8_t RestrictInsert() const { return restrictInsert; }
  uint8_t ToEnumIndex() const { return toEnumIndex; }
  uint8_t AllowExpandFlist() const { return allowExpandFlist; }
  uint8_t DateConversion() const { return doDateConversion; }
  uint8_t TimeConversion() const { return doTimeConversion; }
  uint8_t AllowSelfDescRipple() const { return allowSelfDescRipple; }
  uint8_t Base64Encoding() const { return enableBase64Encoding; }
  uint8_t Base64Gyv() const { return enableBase64Gyv; }
  uint8_t QuorConversionDisabled() const { return disableQuorConversion; }

  // Output members: the user sets msgType, outBuf and outSize before a
  // conversion and reads the message from outBuf up to outPtr after it.
  int msgType;
  uint32_t outSize;
  char* outBuf;
  char* outPtr;

 private:
  MoxErr Done(int32_t code);
  MoxErr Done(const MoxErr& e) {
    err = e;
    return err;
  }
  // {5, 11} while the cache is active, else the value is stored.
  MoxErr SetLocked(uint8_t& member, uint8_t value);
  // Shared start of the conversions without cached item: the record (looked
  // up when not given) must be a KForm record with its update map; the
  // Pelkline frame is opened under its field-list number. False, with the
  // result in refused, when the conversion cannot start.
  bool OpenRecordConversion(const char*& subject, MoxMsg* update, MoxCacheRid*& record,
                            int32_t& flistNo, int& code, MoxErr& refused);
  // Replaces the work buffer by one of pkBufSize bytes (unless that equals
  // outSize); an output area inside the old buffer moves along.
  MoxErr ReallocWorkBuffer();
  bool CacheActive() const;
  bool IsControl(const MoxCacheFid* source) const;

  // --- text
  // Bytes left for text before the byte kept for the closing FS.
  uint64_t Room() const;
  // The size guard: true when n more bytes fit; else the message, the
  // problem flag and code -1.
  bool Fits(uint64_t n, int& code, const char* subject, const char* kind);
  // The after-field check with the 200-byte reserve.
  void AfterField(int& code, const char* subject, const char* kind);
  void Overflow(int& code, const char* subject, const char* kind);
  // RS id US and the value (n bytes) at out when it fits; returns where the
  // value text starts, or null.
  char* PutField(char*& out, int16_t id, const char* value, uint32_t n, uint32_t pad, int& code,
                 const char* subject, const char* kind = "");
  void MarkWritten(MoxCacheMsg* msg, MoxCacheFid* target, char* position);

  // --- conversion steps (MoxRCGConvert.cpp)
  struct Step;
  bool WriteText(Step& s, const char* text, uint32_t n);
  bool WriteNumber(Step& s, const char* bytes, uint32_t n, uint8_t after, const char* text);
  // An INT slot of 8 bytes takes v, one of 4 its low 32 bits; a REAL slot
  // the double with the price code after it.
  void IntoInt(Step& s, long long v, bool blank);
  void IntoReal(Step& s, double d, uint8_t code);
  void ConvertPartial(Step& s);
  bool RippleStart(Step& s);
  void RippleEnd(Step& s);
  char* SlotOfPelk(Step& s, int16_t pelkId, uint32_t& size, MoxCacheFid*& fid);
  void Unsupported(Step& s);
  void Report(MoxMsg* changes, const char* name, unsigned char written);

  // The field list of KForm update fields (MoxRCGRecord.cpp).
  MoxErr UpdateKForm(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record, MoxMsg* changes,
                     bool withTemplate);
  // Native record updates (MoxRCGNative.cpp).
  MoxErr UpdateNative(MoxCacheMsg* msg, MoxMsg* update, MoxCacheRid* record, MoxMsg* changes,
                      bool withTemplate);
  // Every field of an image without template gets its value position.
  void LinkImageFields(MoxCacheMsg* msg);
  // The Pelkline target of a record's source field, with its entry in the
  // template tmpl; null when the field is passed over or reported (not
  // mapped, or not in the image msg; msg null converts without item).
  // The no-mapping report names the native field byName, else the KForm id.
  MoxCacheFid* RouteField(MoxCacheFid* source, MoxCacheMsg* msg, MoxCacheRid* tmpl,
                          MoxCacheFlist*& entry, const char* subject, int32_t flistNo,
                          const MoxField* byName);
  // Writes one field whose KForm source is known: routed to its Pelkline
  // target, the record type sent as the field-list number, a native value
  // brought to the KForm field's type first. False when the field is passed
  // over (no target, or a value that cannot be converted; reported).
  bool WriteRoutedField(const char* subject, MoxCacheMsg* msg, MoxCacheRid* tmpl,
                        MoxCacheFid* source, MoxField& value, bool native, int32_t flistNo,
                        const char* recordName, MoxMsg* changes, int code);
  // True when the source is the KForm REC_TYPE mapped to the Pelkline one:
  // its value goes out as the field-list number.
  bool IsRecordType(const MoxCacheFid* source, const MoxCacheFid* target) const;
  // Empties writtenList (each field's written position cleared).
  void ClearWrittenList();
  // Self-describing helpers (MoxRCGSelfDesc.cpp).
  bool NestedTooDeep(const char* subject, MoxField& value, unsigned short depth,
                     const char* operation);
  void RippleIntoImage(MoxCacheMsg* msg, MoxCacheFid* target, const MoxMsg_pelk* pelk);

 public:
  // Members as the cache and the tests read them.
  MoxCache* cache;
  uint8_t reportPkError;
  uint8_t reportBadPublishData;
  uint8_t dumpHex;

 private:
  char* workBuf;
  uint32_t workBufSize;
  MoxCacheFid* writtenList;
  uint8_t fullRow;
  uint8_t stopped;  // the size guard stopped the text of this message
  MoxCacheFid* lastPartial;
  char* rippleMark;
  int16_t rippleFid;
  uint8_t rippleCount;
  char rippleValue[100];
  char oldValue[100];
  uint8_t enableRCG;
  uint32_t pkBufSize;
  uint8_t fullRowUpdate;
  MoxRCGFullRowHook fullRowHook;
  void* hookClosure;
  uint8_t noRippleFields;
  uint8_t restrictInsert;
  uint8_t toEnumIndex;
  uint8_t allowNoTemplate;
  uint8_t allowExpandFlist;
  uint8_t removeControlFields;
  uint8_t doDateConversion;
  uint8_t doTimeConversion;
  uint8_t enableSelfDesc;
  uint8_t allowSelfDescRipple;
  uint8_t enableBase64Encoding;
  uint8_t enableBase64Gyv;
  uint8_t disableQuorConversion;
  MoxErr err;
  // Work area of the self-describing conversions for texts converted from
  // other types.
  char selfDescWork[kSelfDescWork];
};

#endif  // QUOR3J_MSG_CACHE_MOXRCG_H
