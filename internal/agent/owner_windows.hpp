// Who owns a file or folder this process opened, and who else may change
// it: the checks the port file and the transfer folder make on Windows, on
// the open handle (never on the name again).
#pragma once

#include <string>

#include "internal/base/result.hpp"

namespace rodiravo::agent {

// "S-1-5-..." of a SID; "" when it cannot be written.
std::string SIDText(void* sid);

// The user SID of this process's token, read once; "" when unreadable.
const std::string& ProcessUserSID();

// The owner SID of the object behind an open handle (READ_CONTROL).
base::Result<std::string> HandleOwnerSID(void* handle);

// LocalSystem, Administrators or this process's own user.
bool TrustedOwnerSID(const std::string& sid);

// "S-1-5-21-... (DOMAIN\name)", or the SID alone.
std::string DescribeSID(const std::string& sid);

// Whether the object's ACL lets anyone but trusted owners write, delete or
// change it (no ACL at all lets everyone).
base::Result<bool> OthersMayWrite(void* handle);

// Gives the object (WRITE_DAC) an ACL of its own, not inherited: full
// control for this user, LocalSystem and Administrators, passed on to what
// is made inside.
base::Error MakePrivate(void* handle);

}  // namespace rodiravo::agent
