// Access lists of the shared-memory transport's named objects on Windows:
// the creating user alone.
#ifndef TROX_WIN32_KYTSHMSECURITY_H
#define TROX_WIN32_KYTSHMSECURITY_H

#include <windows.h>

#include <vector>

namespace kytShm {

// Security attributes whose access list grants this process's user every
// right and no one else anything; handles made with them are not inherited.
class OwnerOnly {
 public:
  OwnerOnly();
  OwnerOnly(const OwnerOnly &) = delete;
  OwnerOnly &operator=(const OwnerOnly &) = delete;
  bool ready() const { return ready_; }
  SECURITY_ATTRIBUTES *attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_, list_;
  SECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_;
  bool ready_ = false;
};

// This process's user (its security identifier), empty when unknown.
std::vector<unsigned char> thisUser();

// The identifiers the object's access list grants anything to; false when
// it cannot be read or it has no list (which grants everyone everything).
bool grantedUsers(HANDLE object, std::vector<std::vector<unsigned char>> *users);

// Whether the object is owned by this user and its access list grants this
// user alone.
bool ownedByThisUserAlone(HANDLE object);

}  // namespace kytShm

#endif
