/*
 * Publications of the classic C interface: the publication record, create,
 * publish and destroy (C linkage).
 *
 * Property pairs: the number is an int; the value is an int, except for the
 * numbers whose value is a text, a procedure or an array, which are read
 * pointer-sized: 2, 6 and 8 of Mox_PublishCreate, 25 to 28 of Mox_Publish.
 */
#ifndef QUOR3J_MOX_CLASSIC_API_MOX_PUBLISH_H
#define QUOR3J_MOX_CLASSIC_API_MOX_PUBLISH_H

#include <stdint.h>

#include "mox/classic_api/mox_api.h"
#include "mox/classic_api/mox_subscribe.h" /* data formats, the traversal */
#include "mox/forms/mox_forms.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Pub_mox_node Pub_mox_node;
typedef void (*Mox_PubErrorCallback)(Pub_mox_node *handle, int code);

struct Pub_mox_node {
  Pub_mox_node *next;
  Pub_mox_node *previous;
  Pub_mox_node *self;
  int kind; /* 2 */
  int discipline;
  Mox_PubErrorCallback errorCallback;
  int dataFormat;
  FC_STRUCT *formClass;
  char subject[64];
  char accessDomain[64];
  void *channel; /* point-to-point: the publication's own channel */
  int pageMode;
  int distribDomain;
  unsigned entlGeneration;
  uint8_t wildcard;
  uint8_t checkMode;
  uint8_t failureMode;
  uint8_t lastResult;
  uint8_t checked;
  uint8_t failureCancel;
  uint8_t entlBypass;
  uint8_t pendingRelease;
};

Mox_Errors Mox_PublishCreate(Pub_mox_node **out, const char *subject, int format,
                             FC_STRUCT *formClass, ...);
Mox_Errors Mox_Publish(Pub_mox_node *handle, const char *subject, const void *data, int length,
                       ...);
Mox_Errors Mox_PublishDestroy(Pub_mox_node *handle);

/* Internal. */
int mox_pub_live(const Pub_mox_node *handle);
/* The entitlement check of a publication: 0 allowed, else the library's
 * result. */
int mox_cbe_check_source(Pub_mox_node *record, void *form, int creating, const char *subject);
/* Calls the publication's error callback (mox_error_sink). */
void mox_pub_error(Pub_mox_node *record, int code);
/* Traversal of the publications (_mox_Traverse): the visit result that
 * stopped the walk, or 0. */
int mox_pub_traverse(int (*visit)(void *, void **, int, int), void *user);
/* Releases every publication whose release a traversal deferred. */
void mox_pub_release_deferred(void);
/* Number of times a publication check asked the entitlement library. */
extern unsigned long mox_pub_entl_asks;
/* The process-wide destination of legacy publishes (property 8). */
extern const char *destination;

/* The point-to-point layer's publishing side (mox_msa.cpp): 0 or nonzero. */
int mox_msa_pub_open(void **channel, void (*errorSink)(void *, int), void *closure);
void mox_msa_pub_close(void *channel);
int mox_msa_pub_send(void *channel, const char *subject, int format, const void *data, int length,
                     int distribDomain);

#ifdef __cplusplus
}
#endif

#endif
