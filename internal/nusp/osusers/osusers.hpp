// The local OS accounts of a device: the records every account backend
// fills, the eight account commands (Operate), the keeper of the last
// command's outcome and the writer of Device.NUSP_OSUsers. Operate and
// Append hold no state; Recorder is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::osusers {

inline constexpr std::string_view kPrefix = "Device.NUSP_OSUsers.";

struct User {
  std::string Name, FullName, UID;
  bool Enabled = false, Administrator = false;
  std::vector<std::string> Groups;
  std::string AccountType;
  bool Hidden = false, LockedOut = false;
  std::string HomeDirectory, Shell;
  uint64_t LastLogonTime = 0, AuthLastChangedTime = 0, AuthExpiresTime = 0;
  bool AuthNeverExpires = false;
  uint64_t CreatedTime = 0;
};

struct Session {
  std::string SessionID, Account, Type, State, ClientName, ClientAddress;
  uint64_t LoginTime = 0, IdleSeconds = 0;
};

struct Snapshot {
  std::string Platform, Status, StatusDetail, AgentAccount, AdministratorGroup;
  // nullopt: the backend did not say (the glue asks SupportedOperations).
  std::optional<std::vector<std::string>> SupportedOperations;
  std::vector<User> Users;
  std::vector<Session> Sessions;
};

struct Result {
  std::string Status, Code, Message;
  bool operator==(const Result&) const = default;
};

// The newest Result, under a lock.
class Recorder {
 public:
  void Record(Result r);
  Result Last() const;

 private:
  mutable std::mutex mu_;
  Result last_;
};

struct CreateRequest {
  std::string Name, FullName;
  bool Administrator = false;
  std::string Password;
};

// A backend's own choice of result code; the error text is Message.
struct CodedError {
  std::string Code, Message;
};
base::Error NewCodedError(std::string code, std::string message);
// The CodedError on the single-cause chain of err, if any.
const CodedError* asCoded(const base::Error& err);

// The account backend of one operating system.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<Snapshot> Collect(const base::Context& ctx) = 0;
  virtual base::Error CreateUser(const base::Context& ctx, const CreateRequest& req) = 0;
  virtual base::Error DeleteUser(const base::Context& ctx, const std::string& name, bool removeHome) = 0;
  virtual base::Error LogOffSession(const base::Context& ctx, const std::string& sessionID) = 0;
  virtual base::Error Reboot(const base::Context& ctx, uint64_t delaySeconds, const std::string& message) = 0;
  virtual base::Error SetAdministrator(const base::Context& ctx, const std::string& name, bool admin) = 0;
  virtual base::Error SetUserEnabled(const base::Context& ctx, const std::string& name, bool enabled) = 0;
  virtual std::vector<std::string> SupportedOperations() = 0;
};

// The operation of a command path (trimmed, exact case) and whether it is one.
std::pair<std::string, bool> CommandOperation(std::string_view path);

// Runs one command; every outcome, refusals included, is a Result. backend
// and input may be null.
Result Operate(const base::Context& ctx, Backend* backend, bool enabled, std::string_view command,
               const Message* input);

// The three LastOperation fields of r.
Message ResultMessage(const Result& r);

// Input readers: the first field named kPrefix+name, name, or "*.name".
std::string inputString(const Message* input, std::string_view name);
bool inputBool(const Message* input, std::string_view name);

base::Error validAccountName(std::string_view name);
bool sameAccount(std::string_view a, std::string_view b);
std::string classifyError(const base::Error& err);

// Writes Device.NUSP_OSUsers. into msg (null: nothing); recorder may be null.
void Append(Message* msg, bool installed, bool enabled, std::chrono::system_clock::time_point now,
            const Recorder* recorder, const Snapshot& snap);
std::vector<User> sortedUsers(const std::vector<User>& users);
std::string SummarizeSessionTypes(const std::vector<const Session*>& sessions);
std::string NormalizeAccountType(std::string_view t);
std::string NormalizeSessionType(std::string_view t);
std::string NormalizeSessionState(std::string_view t);
std::string joinWithin(const std::vector<std::string>& list, size_t limit);

// Overwrites memory that held a secret, in a way the compiler keeps.
void wipeBytes(void* p, size_t n);
inline void wipeString(std::string& s) {
  wipeBytes(s.data(), s.size());
  s.clear();
}

}  // namespace rodiravo::nusp::osusers
