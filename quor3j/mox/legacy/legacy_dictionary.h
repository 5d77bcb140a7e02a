// Fetching the data dictionary and record classes over the legacy protocol.
#ifndef QUOR3J_MOX_LEGACY_LEGACY_DICTIONARY_H
#define QUOR3J_MOX_LEGACY_LEGACY_DICTIONARY_H

#ifdef __cplusplus
extern "C" {
#endif

// Publishes the dictionary request and runs the event loop until the record
// classes arrive or timeoutMs passes: 0 when the exchange ran, 17 when the
// reply subscription or the request could not be made.
int Mox_RpcDictionary(int timeoutMs);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
