// nrti subscriptions: records of a subject decoded into the subscription's
// flat form and handed to its callback with the fields that changed.
#include <cstring>

#include "mox/MoxOutput.h"
#include "mox/forms/mox_forms_int.h"
#include "mox/legacy/legacy_control_int.h"
#include "mox/legacy/legacy_kform_int.h"
#include "mox/legacy/legacy_kform_int.h"

namespace {

using kform::BE16;
using kform::BE32;

// The dispatcher's tables handed to callbacks.
Form* g_fields[NRTI_MAX_FIELDS];
// One set of tables serves all subscriptions, and the next record decoded overwrites it. A
// callback must use or copy what it needs before it returns.
uint8_t g_partial[NRTI_MAX_FIELDS];
int16_t g_offsets[NRTI_MAX_FIELDS];
int16_t g_lengths[NRTI_MAX_FIELDS];

// The class id is kept in the form's first four bytes, under FORM_ID_MASK; nrti_MoxCallback
// compares it with the class of an arriving record.
int FormClassId(Form* form) {
  return static_cast<int>(forms::Get32(reinterpret_cast<unsigned char*>(form)) & FORM_ID_MASK);
}

// Decodes and, unless the subscription takes images only and this is none,
// calls back. The image flag is set (when asked) once the record decoded.
void Deliver(const char* subject, Rti_node* node, const unsigned char* k, int kLength, int format,
             int msgType, int indicator, bool setImage) {
  // Receives the number of fields decoded, which tells the callback how far the tables are filled.
  // If decoding fails, neither the flag nor the callback is touched.
  int count = 0;
  if (kform_unpack(subject, node, k, kLength, format, &count, g_fields, g_partial, g_offsets,
                   g_lengths) != 0)
    return;
  // Set before the callback runs, so nrti_getform already returns the form when called from inside
  // it.
  if (setImage) node->flags |= NRTI_FLAG_IMAGE;
  // The test is on bit 2 of the indicator. For an images-only subscription a record with indicator
  // 16 can therefore set the image flag without being reported, while one with indicator 2 is
  // reported.
  if (node->callback && (!(node->flags & NRTI_FLAG_IMAGES_ONLY) || (indicator & 2)))
    node->callback(node->closure, node->form, g_fields, g_partial, g_offsets, g_lengths, count,
                   msgType, indicator);
}

}  // namespace

extern "C" {

// Creates the node, derives a view from its form if it has one, and subscribes with the node as
// closure, which is how nrti_MoxCallback finds it again. *out is null whenever an error is
// returned.
int nrti_subscribe(Rti_node** out, const char* subject, int format, FC_STRUCT* cls,
                   NrtiFormCallback callback, void* closure, uint8_t type, int, int optionBit,
                   int imagesOnly) {
  kform::NrtiStart();
  if (out) *out = nullptr;
  Rti_node* node = nullptr;
  int r =
      rti_node_create(&node, subject, format, cls, callback, closure, type, optionBit, imagesOnly);
  if (r) return r;
  const uint16_t* view = nullptr;
  int viewLength = 0;
  // A node without a form subscribes with a null view of length 0. An overlong view is only
  // reported, and the subscription goes ahead.
  if (node->form) {
    viewcache_add(&view, &viewLength, node->form, 0);
    if (viewLength > NRTI_VIEW_WARN) MoxOutput.Out("Viewlen too large\n");
  }
  Subsc_node* sub = nullptr;
  r = quor_subscribe(&sub, subject, nrti_MoxCallback, node, type, view, viewLength);
  if (r != QUOR_OK) {
    MoxOutput.Out("rti: quor_subscribe() returns %s(%d)\n", quor_errstr(r), r);
    // The node was made for this subscription alone, so it goes when the subscription fails.
    rti_node_release(node);
    return r;
  }
  node->subscriber = sub;
  if (out) *out = node;
  return 0;
}

// Returns 4 for a node that is not live. A live node is released even when its subscription turns
// out to be invalid; the result then is QUOR_ERROR_BAD_SUBSC_NODE.
int nrti_unsubscribe(Rti_node* node) {
  kform::NrtiStart();
  if (!kform::NrtiLive(node)) return 4;
  Subsc_node* sub = node->subscriber;
  int r = QUOR_ERROR_BAD_SUBSC_NODE;
  if (sub && sub->self == sub) {
    // Must come before the destroy, since it reads the subject from the subscription. Bit 0 of the
    // type suppresses the request.
    if (!(node->type & 1) && sub->subject) send_subsc_request(sub->subject, 8);
    r = subsc_node_destroy(sub);
  }
  node->callback = nullptr;
  node->closure = nullptr;
  rti_node_release(node);
  return r;
}

// Gives nothing until a record has set the image flag. The form stays the node's own, and a record
// of another class may replace it, so the pointer should not be kept from one record to the next.
Form* nrti_getform(Rti_node* node) {
  kform::NrtiStart();
  if (!kform::NrtiLive(node) || !(node->flags & NRTI_FLAG_IMAGE)) return nullptr;
  return node->form;
}

// Entry point for records: checks the frame, finds or replaces the form, publishes the record's
// details in the nrti globals, and then decides by wildcard, deletion and image state whether to
// deliver.
void nrti_MoxCallback(const char* subject, const char* record, uint16_t length, signed char,
                      void* closure, uint8_t indicator) {
  Rti_node* node = static_cast<Rti_node*>(closure);
  if (!kform::NrtiLive(node) || !record || length < 8) return;
  unsigned char* rec = reinterpret_cast<unsigned char*>(const_cast<char*>(record));
  const uint32_t format = BE32(rec);
  const uint32_t kLength = BE32(rec + 4);
  // The second word must be exactly what follows the 8-byte prefix: a record of 108 bytes has to
  // say 100.
  if ((format != 4 && format != 5) || kLength != static_cast<uint32_t>(length) - 8u) return;
  if (kLength < QUOR_CONTROL_HEADER) return;  // no room for the header pairs
  const unsigned char* k = rec + 8;
  // The header is a run of u16 pairs, and only the second of each pair is read, hence the offsets
  // 2, 6, 10 and 14.
  const int msgType = BE16(k + 2);
  const int recType = BE16(k + 6);
  const int seqNo = BE16(k + 10);
  const int status = BE16(k + 14);

  // A record type of 0 names no class, so the class called LINE stands in for it.
  int classId = recType;
  if (recType == 0) {
    FC_STRUCT* line = formclass_get_handle_by_name("LINE");
    if (!line) {
      MoxOutput.Err("MOX (nrti): Invalid record type  %d in nrti callback \n", recType);
      MoxOutput.Err("MOX (nrti): Install a zok_record named LINE to fix this\n");
      return;
    }
    classId = static_cast<int>(formclass_get(line, FC_ATTR_ID));
    if (classId == 0) {
      MoxOutput.Err("MOX (nrti): Invalid record type  %d in nrti callback \n", recType);
      return;
    }
  }
  // Only a subscription made without a class follows the class of its records. An existing form
  // gives way when the class differs and the message type is 0 or 8 or the subject is a wildcard;
  // a first form needs a nonzero record type.
  if (node->format == NRTI_FORMAT_FORMS && !node->formClass) {
    const bool replace = node->form &&
                         (msgType == 0 || msgType == 8 || (node->flags & NRTI_FLAG_WILDCARD)) &&
                         classId != FormClassId(node->form);
    if (replace || (!node->form && recType != 0)) {
      FC_STRUCT* cls = formclass_get_handle_by_id(classId);
      if (!cls) {
        MoxOutput.Err("MOX (nrti): Invalid record type %d in nrti callback \n", recType);
        return;
      }
      // Made before the old form is destroyed, so a failure leaves the node with the form it had.
      Form* fresh = create_flat_form_from_cache(cls);
      if (!fresh) return;
      if (node->form) form_destroy(node->form);
      node->form = fresh;
    }
  }

  std::strncpy(nrti_last_subject, subject ? subject : "", QUOR_MAX_SUBJECT_TEXT);
  // strncpy adds no terminator when the subject fills the whole width.
  nrti_last_subject[QUOR_MAX_SUBJECT_TEXT] = 0;
  nrti_last_datalen = length;
  nrti_last_type = indicator;
  nrti_rec_type = recType;
  nrti_seqno = seqNo;
  nrti_last_format = static_cast<int>(format);
  nrti_status = status;
  nrti_msg_type = msgType;
  nrti_kform_buffer = reinterpret_cast<char*>(rec);
  // Overwrites the format word in the caller's own record, so it has to follow the reading of
  // format. The same bytes passed in again would fail the format check above.
  rec[0] = rec[1] = rec[2] = 0x11;
  rec[3] = 0x12;

  const int kLen = static_cast<int>(kLength);
  const int fmt = static_cast<int>(format);
  if (node->flags & NRTI_FLAG_WILDCARD) {
    // With the option flag set and no image yet, a wildcard drops records of indicator 2 unless
    // their message type is 9 or 4.
    const bool early = !(node->flags & NRTI_FLAG_IMAGE) && msgType != 9 && msgType != 4 &&
                       indicator == 2 && (node->flags & NRTI_FLAG_OPTION);
    const bool noSubs = mox_ignore_nosubs_for_wildcards && msgType == 4 && status == 9;
    if (!early && !noSubs) Deliver(subject, node, k, kLen, fmt, msgType, indicator, false);
    return;
  }
  if (msgType == 11 || (msgType == 4 && status == 9)) {
    // Without the image flag, ordinary updates are held back until a record with indicator 2 or 16
    // arrives. The subject is asked for again only if an image had been received on this
    // subscription.
    node->flags &= static_cast<uint8_t>(~NRTI_FLAG_IMAGE);
    MoxOutput.Err("Mox (nrti): Unexpected DELETE message received for %s\n",
                  subject ? subject : "");
    Subsc_node* sub = node->subscriber;
    if (!sub || sub->self != sub) {
      MoxOutput.Err("Invalid Subsc node encountered in quor_resubscribe\n");
    } else if (sub->imageReceived && sub->subject) {
      const uint8_t type = sub->type;
      resubscribe(sub->subject, &type);
    }
    return;
  }
  // Once there is an image everything is delivered. Before that, indicator 2 or 16 supplies it,
  // and message types 9 and 4 pass without counting as one; a message of type 1 with indicator 0
  // is dropped.
  if (node->flags & NRTI_FLAG_IMAGE)
    Deliver(subject, node, k, kLen, fmt, msgType, indicator, false);
  else if (indicator == 2 || indicator == 16)
    Deliver(subject, node, k, kLen, fmt, msgType, indicator, true);
  else if (msgType == 9 || msgType == 4)
    Deliver(subject, node, k, kLen, fmt, msgType, indicator, false);
}

}  // extern "C"
