/* The sizes of the legacy protocol's records and the offsets of their last
   members, as legacy_c_headers_test.c (C) and legacy_subject_test.cpp (C++)
   both list them. */
#ifndef QUOR3J_MOX_LEGACY_TESTS_LEGACY_RECORD_LAYOUTS_H
#define QUOR3J_MOX_LEGACY_TESTS_LEGACY_RECORD_LAYOUTS_H

#define LEGACY_RECORD_LAYOUTS                                                                  \
  sizeof(quor_subject), sizeof(QuorRefreshAcct), sizeof(ChannelValue), sizeof(Subsc_node),     \
      offsetof(Subsc_node, deleted), sizeof(Subj_node), offsetof(Subj_node, name),             \
      sizeof(Svc_subj_node), sizeof(Rti_node), offsetof(Rti_node, flags), sizeof(Notify_node), \
      offsetof(Notify_node, closure), sizeof(QuorNotifyResult), sizeof(NotifyAttrs),           \
      sizeof(NotifyPacket)

#endif
