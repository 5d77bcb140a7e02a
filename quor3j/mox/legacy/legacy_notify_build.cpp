// The notification packet builder.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/legacy/legacy_notify_int.h"

namespace {

constexpr int kMaxText = 4000;  // each of the three texts; three fit a packet with room to spare

// Writes the low 16 bits high byte first, so 0x2E03 becomes the bytes 2E 03. A negative count or
// index cast to unsigned keeps its bit pattern: -1 goes out as FF FF.
void PutU16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void PutU32(unsigned char* p, uint32_t v) {
  PutU16(p, v >> 16);
  PutU16(p + 2, v & 0xFFFF);
}
int Even(int n) { return (n + 1) & ~1; }

void Trace(FILE* file, int flag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Trace(FILE* file, int flag, const char* format, ...) {
  // A zero flag or a null file turns the call into nothing. Callers that must be heard whatever
  // the caller's flag, such as the allocation failures below, pass 1.
  if (!flag || !file) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(file, format, ap);
  va_end(ap);
  std::fflush(file);
}

// A null pointer for %s is undefined behaviour, so a missing label prints as nothing.
const char* L(const char* label) { return label ? label : ""; }

// Never returns, which is why the callers can go on to use np right after the check that leads
// here.
[[noreturn]] void Misuse(FILE* file, int flag, const char* format, const char* label) {
  MoxOutput.Err(format, L(label));
  Trace(file, flag, format, L(label));
  std::exit(-1);
}

// The length flush would send, with extra subject bytes and subjects.
int Projected(const NotifyPacket* np, int subjectBytes, int subjects) {
  // Mirrors the layout that flush_notify_packet writes, so the two must change together: subjects
  // padded to even, a counts record of 4 bytes plus 2 per subject (absent without subjects), the
  // attributes, and a closing u16. With subjectsOffset 101, one new subject of 10 bytes, no
  // earlier ones and 8 attribute bytes it gives 112 + 6 + 8 + 2 = 128.
  const int n = np->count + subjects;
  return Even(np->subjectsOffset + subjectBytes) + (n > 0 ? 4 + 2 * n : 0) + np->staticLen +
         np->optLen + 2;
}

}  // namespace

NotifyPacket* create_notify_packet(FILE* file, int flag, const char* label) {
  // The zeroed handle has null buffers and initialised at 0, so it can be destroyed half built,
  // and adding to it or flushing it before init_notify_packet ends the process.
  NotifyPacket* np = static_cast<NotifyPacket*>(std::calloc(1, sizeof(NotifyPacket)));
  if (!np) {
    Trace(file, 1, "%s handle calloc failed\n", L(label));
    return nullptr;
  }
  struct {
    unsigned char** buf;
    const char* failed;
  } parts[] = {
      {&np->packet, "%s notify packet calloc failed\n"},
      {&np->countsBuf, "%s notify packet subsc_cnt_buf calloc failed\n"},
      {&np->optBuf, "%s notify packet opt_attr_buf calloc failed\n"},
      {&np->staticBuf, "%s notify packet opt_attr_staticbuf calloc failed\n"},
  };
  for (auto& part : parts) {
    *part.buf = static_cast<unsigned char*>(std::calloc(1, MAX_NOTIFY_PKT_SIZE));
    if (!*part.buf) {
      Trace(file, 1, part.failed, L(label));
      // Frees the buffers already obtained; those not yet reached are still null, which free
      // accepts.
      destroy_notify_packet(&np);
      return nullptr;
    }
  }
  Trace(file, flag, "%s: Created notify packet \n", L(label));
  return np;
}

// Builds the header that message_from_QRM also expects: u16 0x2E03, the byte 2, the message class
// at 4, the packed subject's length at 6 and the subject from 8. Returns -1, with header and
// length untouched, when the subject cannot be packed.
int init_tkr_admin_header(unsigned char* header, int size, const char* subject, int messageClass,
                          FILE* file, int flag, const char* label, int* length) {
  if (!header || size < 82 || !subject) return -1;
  uint16_t packedLen = 0;
  unsigned char packed[80];
  pack_quor_subject(subject, packed, &packedLen);
  if (packedLen == 0) return -1;
  // The 8 fixed bytes and the subject, rounded up to a multiple of 4: a packed length of 13 ends
  // at 21 and gives 24. Clearing that much first also zeroes the padding.
  const int body = (packedLen + 11) & ~3;
  std::memset(header, 0, static_cast<size_t>(body));
  PutU16(header, 0x2E03);
  header[2] = 2;
  header[4] = static_cast<unsigned char>(messageClass);
  PutU16(header + 6, packedLen);
  std::memcpy(header + 8, packed, packedLen);
  if (length) *length = body;
  Trace(file, flag, "%s: Initialized tkr_admin header for %s - len = %d\n", L(label), subject,
        body);
  return 0;
}

void init_notify_packet(NotifyPacket* np, const char* subject, const uint8_t* mode,
                        const uint8_t* events, const NotifyAttrs* attrs,
                        const unsigned char* channel, NotifySendProc send, FILE* file, int flag,
                        const char* label) {
  if (!np) return;
  std::memset(np->channel, 0, sizeof np->channel);
  if (channel) {
    // The channel value's first byte is taken as its size in bytes. A zero still copies that one
    // byte, and a larger size is cut to the field.
    size_t n = channel[0] ? channel[0] : 1;
    if (n > sizeof np->channel) n = sizeof np->channel;
    std::memcpy(np->channel, channel, n);
  }
  std::snprintf(np->subject, sizeof np->subject, "%s", subject ? subject : "");
  np->send = send;
  int off = 0;
  // On failure the function leaves before initialised is set, so a handle fresh from
  // create_notify_packet stays unusable.
  if (init_tkr_admin_header(np->packet, MAX_NOTIFY_PKT_SIZE, np->subject, 1, file, flag, label,
                            &off) != 0) {
    MoxOutput.Err("%s: notify packet subject %s cannot be packed\n", L(label), np->subject);
    return;
  }
  unsigned char* p = np->packet;
  np->body = p + off;
  p[off] = 2;
  p[off + 1] = 2;
  p[off + 2] = mode ? *mode : 0;
  p[off + 3] = events ? *events : 0;
  off += 4;
  const char* texts[3] = {attrs ? attrs->first : nullptr, attrs ? attrs->second : nullptr,
                          attrs ? attrs->third : nullptr};
  int lens[3] = {attrs ? attrs->firstLen : 0, attrs ? attrs->secondLen : 0,
                 attrs ? attrs->thirdLen : 0};
  for (int i = 0; i < 3; ++i) {
    // A null text or a length of zero or less becomes an empty text. Its length field is still
    // written, so a reader finds three texts in every packet.
    int n = texts[i] && lens[i] > 0 ? lens[i] : 0;
    if (n > kMaxText) {
      MoxOutput.Err("%s: notify packet text of %d bytes cut to %d\n", L(label), n, kMaxText);
      n = kMaxText;
    }
    // Each length field sits on an even offset: after a text that ends at 29 the next one starts
    // at 30.
    off = Even(off);
    PutU16(p + off, static_cast<unsigned>(n));
    if (n) std::memcpy(p + off + 2, texts[i], static_cast<size_t>(n));
    off += 2 + n;
  }
  while (off % 4) p[off++] = 0;
  PutU32(p + off, attrs ? attrs->value : 0);
  // The number of subjects is known only when the packet is flushed, so the place for it is
  // remembered and holds 0 until then.
  np->countField = p + off + 4;
  PutU16(np->countField, 0);
  // Everything before this point stays the same from one flush to the next; flush_notify_packet
  // rewinds to here.
  np->subjectsStart = p + off + 6;
  np->subjectsOffset = off + 6;
  np->count = 0;
  // The counts gather in a buffer of their own because they follow the last subject in the packet.
  // The record opens with type 1 and a byte length, which is filled in at the flush.
  PutU16(np->countsBuf, 1);
  PutU16(np->countsBuf + 2, 0);
  np->countsCursor = np->countsBuf + 4;
  np->countsLen = 4;
  np->staticCursor = np->staticBuf;
  np->staticLen = 0;
  np->optCursor = np->optBuf;
  np->optLen = 0;
  np->initialised = 1;
  Trace(file, flag, "%s: Initialized notify packet for %s\n", L(label), np->subject);
}

// Appends one packed subject and its count, first sending what has been gathered if the two would
// push the packet over its limit. A subject that cannot be packed is reported and skipped, and the
// packet stays as it was.
void add_subj_to_notify_packet(NotifyPacket* np, const char* subject, int16_t count, FILE* file,
                               int flag, const char* label) {
  if (!np || !np->initialised)
    Misuse(file, flag, "%s: Trying to add to uninitialized notify packet\n", label);
  unsigned char packed[80];
  uint16_t len = 0;
  if (subject) pack_quor_subject(subject, packed, &len);
  if (len == 0) {
    MoxOutput.Err("%s: subject %s cannot be packed, not notified\n", L(label),
                  subject ? subject : "(null)");
    return;
  }
  // The counts record and the attributes go out with the subjects, so they
  // count toward the packet's limit as well.
  if (np->subjectsOffset + len + 16 > MAX_NOTIFY_PKT_SIZE ||
      Projected(np, len, 1) > MAX_NOTIFY_PKT_SIZE)
    flush_notify_packet(np, file, flag, label);
  // Checked again because a flush keeps the static attributes: with many of them even a packet
  // without other subjects can be too full.
  if (Projected(np, len, 1) > MAX_NOTIFY_PKT_SIZE) {
    MoxOutput.Err("%s: subject %s does not fit a notify packet\n", L(label), subject);
    return;
  }
  std::memcpy(np->packet + np->subjectsOffset, packed, len);
  np->subjectsOffset += len;
  // Counts are stored in the order of the subjects, so the third count belongs to the third
  // subject. Both cursors must advance together.
  PutU16(np->countsCursor, static_cast<uint16_t>(count));
  np->countsCursor += 2;
  np->countsLen += 2;
  np->count++;
  Trace(file, flag, "%s: Added subject %s to notify packet\n", L(label), subject);
}

// Static attributes outlive a flush: nothing but init_notify_packet empties staticBuf, so one
// added here goes out again with each later packet.
void add_opt_static_attr_to_notify_packet(NotifyPacket* np, int type, int length, const void* value,
                                          FILE* file, int flag, const char* label) {
  if (!np || !np->initialised)
    Misuse(file, flag, "%s: Trying to add_opt_attr.. to uninitialized notify packet\n", label);
  // Bytes taken in the packet: type and length make 4, then comes a 4-byte value for types 2 and
  // 3, or one byte and a pad byte for type 4.
  int size;
  if (type == 2 || type == 3)
    size = 8;
  else if (type == 4)
    size = 6;
  else {
    MoxOutput.Err("%s: add_opt_static_attr(): ERROR. Unknown type %d\n", L(label), type);
    Trace(file, flag, "%s: add_opt_static_attr(): ERROR. Unknown type %d\n", L(label), type);
    return;
  }
  if (!value) return;
  (void)length;
  if (Projected(np, 0, 0) + length + 8 > MAX_NOTIFY_PKT_SIZE ||
      Projected(np, 0, 0) + size > MAX_NOTIFY_PKT_SIZE)
    flush_notify_packet(np, file, flag, label);
  if (Projected(np, 0, 0) + size > MAX_NOTIFY_PKT_SIZE) {
    MoxOutput.Err("%s: attribute %d does not fit a notify packet\n", L(label), type);
    return;
  }
  unsigned char* c = np->staticCursor;
  PutU16(c, static_cast<unsigned>(type));
  if (type == 4) {
    PutU16(c + 2, 1);
    c[4] = *static_cast<const uint8_t*>(value);
    c[5] = 0;
  } else {
    uint32_t v;
    // Copied rather than read through a cast, since the caller's pointer may not be aligned. The
    // value is in host order here and is stored high byte first.
    std::memcpy(&v, value, 4);
    PutU16(c + 2, 4);
    PutU32(c + 4, v);
  }
  np->staticCursor += size;
  np->staticLen += size;
}

// Completes the packet behind the subjects, hands it to the send procedure and rewinds it for
// more. Without subjects it still sends, leaving out the counts record.
void flush_notify_packet(NotifyPacket* np, FILE* file, int flag, const char* label) {
  if (!np || !np->initialised)
    Misuse(file, flag, "%s: Trying to flush uninitialized notify packet\n", label);
  PutU16(np->countField, static_cast<unsigned>(np->count));
  PutU16(np->countsBuf + 2, static_cast<unsigned>(2 * np->count));
  const int total = Projected(np, 0, 0);
  if (total > MAX_NOTIFY_PKT_SIZE) {
    MoxOutput.Err(
        "\nquorlib: flush_notify_packet(): packet len greater than MAX_NOTIFY_PKT_SIZE\n");
    std::exit(1);
  }
  unsigned char* p = np->packet;
  int off = np->subjectsOffset;
  // The records that follow start on an even offset. Projected allowed for this byte through Even.
  if (off % 2) p[off++] = 0;
  if (np->count > 0) {
    std::memcpy(p + off, np->countsBuf, static_cast<size_t>(np->countsLen));
    off += np->countsLen;
  }
  std::memcpy(p + off, np->staticBuf, static_cast<size_t>(np->staticLen));
  off += np->staticLen;
  std::memcpy(p + off, np->optBuf, static_cast<size_t>(np->optLen));
  off += np->optLen;
  PutU16(p + off, 0);
  off += 2;
  // The bytes belong to the packet and are overwritten by the next subjects, so the receiver must
  // finish with them or copy them before it returns. With no send procedure the contents are
  // simply discarded.
  if (np->send) np->send(np->channel, p, off);
  Trace(file, flag, "\n%s: %s, %d notified ok count=%d\n", L(label), np->subject, off, np->count);
  // Only the subjects, their counts and the optional attributes are dropped; the header, the texts
  // and the static attributes serve the next packet.
  np->subjectsOffset = static_cast<int>(np->subjectsStart - p);
  np->count = 0;
  np->countsCursor = np->countsBuf + 4;
  np->countsLen = 4;
  np->optCursor = np->optBuf;
  np->optLen = 0;
}

void send_notify_packet(NotifyPacket* np, FILE* file, int flag, const char* label) {
  flush_notify_packet(np, file, flag, label);
  // From here on another add or flush ends the process until init_notify_packet runs again. The
  // buffers stay allocated for that reuse.
  np->initialised = 0;
  Trace(file, flag, "%s: Notify packet sent ok\n", L(label));
}

// Takes the address of the caller's pointer so that it can be set to null, which makes a second
// call harmless.
void destroy_notify_packet(NotifyPacket** np) {
  if (!np || !*np) return;
  std::free((*np)->packet);
  std::free((*np)->countsBuf);
  std::free((*np)->optBuf);
  std::free((*np)->staticBuf);
  std::free(*np);
  *np = nullptr;
}
