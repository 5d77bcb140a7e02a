#include "win32/kytShmSecurity.h"

#include <aclapi.h>

namespace kytShm {

namespace {

std::vector<unsigned char> bytesOf(PSID sid) {
  const unsigned char *p = static_cast<const unsigned char *>(sid);
  return std::vector<unsigned char>(p, p + GetLengthSid(sid));
}

// The identifiers an access list grants anything to; false when there is
// no list (which grants everyone everything) or it holds an entry of a kind
// this check does not read.
bool usersOfList(const ACL *list, std::vector<std::vector<unsigned char>> *users) {
  users->clear();
  if (list == nullptr) return false;
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void *entry = nullptr;
    if (!GetAce(const_cast<ACL *>(list), i, &entry)) return false;
    const ACE_HEADER *header = static_cast<const ACE_HEADER *>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    users->push_back(bytesOf(&static_cast<ACCESS_ALLOWED_ACE *>(entry)->SidStart));
  }
  return true;
}

}  // namespace

std::vector<unsigned char> thisUser() {
  std::vector<unsigned char> out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size ? size : 1);
  if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid;
    if (IsValidSid(sid)) out = bytesOf(sid);
  }
  CloseHandle(token);
  return out;
}

OwnerOnly::OwnerOnly() {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  user_ = thisUser();
  if (user_.empty()) return;
  PSID sid = user_.data();
  DWORD listSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  listSize = (listSize + 3) & ~3u;
  list_.assign(listSize, 0);
  PACL list = reinterpret_cast<PACL>(list_.data());
  ready_ = InitializeAcl(list, listSize, ACL_REVISION) &&
           AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, sid) &&
           InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) &&
           SetSecurityDescriptorOwner(&descriptor_, sid, FALSE);
}

bool grantedUsers(HANDLE object, std::vector<std::vector<unsigned char>> *users) {
  users->clear();
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool ok = usersOfList(list, users);
  LocalFree(descriptor);
  return ok;
}

// The owner counts as much as the list: an object's owner may always read
// and rewrite its access list, so another user's object stays open to that
// user whatever the list says.
bool ownedByThisUserAlone(HANDLE object) {
  std::vector<unsigned char> me = thisUser();
  if (me.empty()) return false;
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  std::vector<std::vector<unsigned char>> users;
  bool ok = owner != nullptr && IsValidSid(owner) && bytesOf(owner) == me && usersOfList(list, &users) &&
            !users.empty();
  for (const auto &u : users)
    if (u != me) ok = false;
  LocalFree(descriptor);
  return ok;
}

}  // namespace kytShm
