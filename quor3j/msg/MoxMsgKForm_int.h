// Registration of the KForm and JForm readers; not part of the API.
#ifndef QUOR3J_MSG_MOXMSGKFORM_INT_H
#define QUOR3J_MSG_MOXMSGKFORM_INT_H

namespace moxmsg_internal {

// Registers the KForm and JForm reader steps and the default data dictionary
// hooks (every message starts on the process-wide dictionary).
void RegisterKFormReaders();

}  // namespace moxmsg_internal

#endif
