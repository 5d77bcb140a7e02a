#include "win32/kytShmSecurity.h"

#include <aclapi.h>

namespace kytShm {

std::vector<unsigned char> thisUser() {
  std::vector<unsigned char> out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size ? size : 1);
  if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid;
    if (IsValidSid(sid)) {
      const unsigned char *p = static_cast<const unsigned char *>(sid);
      out.assign(p, p + GetLengthSid(sid));
    }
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
  bool ok = list != nullptr;
  for (DWORD i = 0; ok && i < list->AceCount; ++i) {
    void *entry = nullptr;
    if (!GetAce(list, i, &entry)) {
      ok = false;
      break;
    }
    const ACE_HEADER *header = static_cast<const ACE_HEADER *>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ok = false;  // a kind this check does not read: not trusted
      break;
    }
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(entry)->SidStart;
    const unsigned char *p = static_cast<const unsigned char *>(sid);
    users->emplace_back(p, p + GetLengthSid(sid));
  }
  LocalFree(descriptor);
  return ok;
}

bool ownedByThisUserAlone(HANDLE object) {
  std::vector<unsigned char> me = thisUser();
  std::vector<std::vector<unsigned char>> users;
  if (me.empty() || !grantedUsers(object, &users) || users.empty()) return false;
  for (const auto &u : users)
    if (u != me) return false;
  return true;
}

}  // namespace kytShm
