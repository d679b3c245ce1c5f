// A Backend that answers from fields and records every call.
#pragma once

#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/nusp/osusers/osusers.hpp"

namespace rodiravo::nusp::osusers::testing {

struct fakeBackend : Backend {
  Snapshot snap;
  // Two separate errors let a test fail collection while operations succeed, or the reverse. Left
  // unset, both mean success.
  base::Error collectErr, opErr;
  // Answered by SupportedOperations and nothing else: removing a name here does not make the
  // matching method refuse. SetUserEnabled and SetAdministrator each stand behind two of these
  // names.
  std::vector<std::string> ops{"Reboot", "CreateUser", "DeleteUser", "EnableUser", "DisableUser", "LogOffSession",
                               "GrantAdministrator", "RevokeAdministrator"};
  // One line of text per call, in call order. The line is added before the error is returned, so
  // failed calls show up too.
  std::vector<std::string> calls;
  // Keeps the whole request, since the line in calls holds just the name and the administrator
  // flag.
  CreateRequest lastCreate;
  // The message of the latest Reboot; its line in calls carries the delay alone.
  std::string rebootMessage;

  base::Result<Snapshot> Collect(const base::Context&) override {
    calls.push_back("Collect");
    if (collectErr) return base::Unexpected(collectErr);
    return snap;
  }
  base::Error CreateUser(const base::Context&, const CreateRequest& r) override {
    lastCreate = r;
    calls.push_back(base::Sprintf("CreateUser %s %t", r.Name, r.Administrator));
    return opErr;
  }
  base::Error DeleteUser(const base::Context&, const std::string& n, bool home) override {
    calls.push_back(base::Sprintf("DeleteUser %s %t", n, home));
    return opErr;
  }
  base::Error LogOffSession(const base::Context&, const std::string& id) override {
    calls.push_back("LogOffSession " + id);
    return opErr;
  }
  base::Error Reboot(const base::Context&, uint64_t d, const std::string& m) override {
    rebootMessage = m;
    calls.push_back(base::Sprintf("Reboot %d", d));
    return opErr;
  }
  base::Error SetAdministrator(const base::Context&, const std::string& n, bool a) override {
    calls.push_back(base::Sprintf("SetAdministrator %s %t", n, a));
    return opErr;
  }
  base::Error SetUserEnabled(const base::Context&, const std::string& n, bool e) override {
    calls.push_back(base::Sprintf("SetUserEnabled %s %t", n, e));
    return opErr;
  }
  std::vector<std::string> SupportedOperations() override { return ops; }
};

// Leaves the other fields at their defaults, so tests set what they need afterwards.
inline User user(std::string name, bool enabled, bool admin) {
  User u;
  u.Name = std::move(name);
  u.Enabled = enabled;
  u.Administrator = admin;
  return u;
}

}  // namespace rodiravo::nusp::osusers::testing
