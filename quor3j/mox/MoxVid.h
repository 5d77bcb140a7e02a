// Version records of libraries and programs, and the messaging API's own
// record. Plain data: the banner, the application properties of new sessions
// and the log's exit lines read them.
#ifndef QUOR3J_MOX_MOXVID_H
#define QUOR3J_MOX_MOXVID_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _BRENWICK_VID {
  const char* name;         // short name, e.g. "MOX_API"
  const char* description;  // one-line title, the first text line of the banner
  const char* release;      // operating-system release text
  const char* ident;        // identification text for file inspection tools
  const char* buildId;
  int yearFrom;             // first year of the notice
  int yearTo;               // last year of the notice
  const char* version;
  const char* versionDate;  // year/month/day
  int major;
  int minor;
  const char* majorText;
  const char* minorText;
  const char* patchText;
  const char* bannerText;
  const char* releaseIdent;
  const char* versionIdent;  // "@(#)NAME VERSION DATE", read by the exit lines
  struct _BRENWICK_VID** components;  // null-terminated, may be empty
  const char* level;
} _BRENWICK_VID;

extern _BRENWICK_VID MOX_API_vidStruct;
extern _BRENWICK_VID* MOX_API_vid;

#ifdef __cplusplus
}
#endif

#endif
