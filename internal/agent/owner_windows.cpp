/*
 * Reads the owner and the access list of a Windows object through its open handle, and can replace
 * that list. The two questions asked of an object, who owns it and who else may write to it, both
 * end in TrustedOwnerSID, which compares SIDs as text. System failures come back as errors that
 * name the call.
 */
#include "internal/agent/owner_windows.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "internal/agent/api_caller_tokens.hpp"
#include "internal/base/format.hpp"
#include "internal/base/wide_windows.hpp"

namespace rodiravo::agent {

namespace {

base::Error callError(const char* call, DWORD code) {
  return base::Errorf("%s: %s", call, base::WindowsErrorText(code));
}

// Owns the buffer the system allocates for a descriptor. The owner and DACL pointers handed out
// with it point inside that buffer, so it must outlive their use. LocalFree accepts null, so a
// failed call needs no special case.
struct descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~descriptor() { ::LocalFree(sd); }
};

}  // namespace

std::string SIDText(void* sid) {
  LPWSTR w = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &w)) return "";
  std::string s = base::Utf8(w);
  ::LocalFree(w);
  return s;
}

base::Result<std::string> HandleOwnerSID(void* handle) {
  PSID owner = nullptr;
  descriptor d;
  const DWORD rc =
      ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &d.sd);
  if (rc != ERROR_SUCCESS) return base::Unexpected(callError("GetSecurityInfo", rc));
  std::string s = SIDText(owner);
  if (s.empty()) return base::Unexpected(callError("ConvertSidToStringSidW", ::GetLastError()));
  return s;
}

bool TrustedOwnerSID(const std::string& sid) {
  // An unreadable process SID is "", and so is a SID that could not be converted; without the
  // emptiness test those two would match.
  return sid == kLocalSystemSID || sid == kAdministratorsSID || (!ProcessUserSID().empty() && sid == ProcessUserSID());
}

std::string DescribeSID(const std::string& sid) {
  const std::string name = CurrentCallerHost().AccountName(sid);
  return name.empty() ? sid : sid + " (" + name + ")";
}

base::Result<bool> OthersMayWrite(void* handle) {
  PACL dacl = nullptr;
  descriptor d;
  const DWORD rc =
      ::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &d.sd);
  if (rc != ERROR_SUCCESS) return base::Unexpected(callError("GetSecurityInfo", rc));
  // A missing DACL grants everyone full access. An empty one grants nothing, and falls through the
  // loop to false.
  if (dacl == nullptr) return true;
  // WRITE_DAC and WRITE_OWNER count as writing because their holder can grant itself the rest.
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER |
                                 DELETE | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return base::Unexpected(callError("GetAce", ::GetLastError()));
    const auto* head = static_cast<const ACE_HEADER*>(ace);
    // An inherit-only entry applies to children, not to this object. Deny entries are skipped too,
    // so an allow counts even if a deny would cancel it.
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The SID lies inside the entry, starting at SidStart, so it is freed with the descriptor and
    // not by itself.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kWrite) && !TrustedOwnerSID(SIDText(sid))) return true;
  }
  return false;
}

base::Error MakePrivate(void* handle) {
  // P blocks inheritance from the parent, OICI passes each entry on to files and subfolders, and
  // FA is full access for SY (LocalSystem) and BA (Administrators).
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!ProcessUserSID().empty()) sddl += "(A;OICI;FA;;;" + ProcessUserSID() + ")";
  descriptor d;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Utf16(sddl).c_str(), SDDL_REVISION_1, &d.sd,
                                                              nullptr)) {
    return callError("ConvertStringSecurityDescriptorToSecurityDescriptorW", ::GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted)) {
    return callError("GetSecurityDescriptorDacl", ::GetLastError());
  }
  const DWORD rc = ::SetSecurityInfo(handle, SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
  if (rc != ERROR_SUCCESS) return callError("SetSecurityInfo", rc);
  return {};
}

}  // namespace rodiravo::agent
