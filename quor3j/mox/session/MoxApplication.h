// Description of the running application (pid, user, host and named text
// properties) and the start-up banner printed from a version record. C
// programs see the banner functions only.
#ifndef QUOR3J_MOX_SESSION_MOXAPPLICATION_H
#define QUOR3J_MOX_SESSION_MOXAPPLICATION_H

#include <stdint.h>

#include "mox/MoxVid.h"

#ifdef __cplusplus
#include "mox/MoxList.h"

class MoxMsg;
#endif

// Room the banner functions fill: the text and its NUL; a longer banner is cut.
enum { MOX_BANNER_SIZE = 10000 };

#ifdef __cplusplus
extern "C" {
#endif
void MoxBannerSetVID(_BRENWICK_VID* vid);
_BRENWICK_VID* MoxBannerGetVID(void);
// Makes vid the current record and writes its banner to standard output.
void MoxBanner(_BRENWICK_VID* vid);
// Makes vid the current record and writes its banner into out, which holds
// MOX_BANNER_SIZE bytes.
void MoxBannerToString(_BRENWICK_VID* vid, char* out);
#ifdef __cplusplus
}

class MoxAppProperty : public MoxListItem {
 public:
  char* name;
  char* value;

  MoxAppProperty(const char* name, const char* value);
  ~MoxAppProperty() override;
  void SetValue(const char* value);
};

class MoxApplication {
 public:
  uint32_t pid = 0;
  char* userName = nullptr;
  char* hostName = nullptr;
  MoxList* properties;  // of MoxAppProperty, in order of first setting

  // This process: pid, user and host as far as they can be found.
  MoxApplication();
  // Sets each of the three only when it is non-zero / non-null.
  MoxApplication(uint32_t pid, const char* user, const char* host);
  virtual ~MoxApplication();
  MoxApplication(const MoxApplication&) = delete;
  MoxApplication& operator=(const MoxApplication&) = delete;

  void SetProperty(const char* name, const char* value);
  // Value of the first property of that name, or null.
  const char* GetProperty(const char* name) const;
  // The index-th property (from 0); false when there is none.
  bool GetProperty(int index, const char** name, const char** value) const;
  int GetNumProperties() const;
  void SetPid(uint32_t pid);
  void SetUserName(const char* user);
  void SetHostName(const char* host);
  // Appends every property as a STRING field named after it.
  void CopyToMsg(MoxMsg* msg) const;
  // Takes the STRING fields of msg: "pid", "user", "host" set the members,
  // any other name a property; fields of other types are skipped.
  void CopyFromMsg(MoxMsg* msg);
};
#endif

#endif
