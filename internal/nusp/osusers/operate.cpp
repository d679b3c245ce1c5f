/*
 * Carries out one Device.NUSP_OSUsers command against a Backend and turns the outcome into a
 * Result. Operate maps the path to an operation and checks that a backend exists, is enabled and
 * supports it. Reboot then runs at once, while the other operations first collect a fresh Snapshot
 * and test their inputs against it. Refusals are settled before the backend is asked to change
 * anything, and backend errors pass through failed to get a code. ResultMessage turns a Result
 * into fields to send.
 */
#include <array>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/osusers/osusers.hpp"

namespace rodiravo::nusp::osusers {

namespace {

constexpr uint64_t kMaxRebootDelay = 3600;
// Sizes are in bytes. An overlong reboot message or full name is cut silently, while an overlong
// password or account name is refused, since a shortened one would be a different credential or
// account.
constexpr size_t kMaxRebootMessage = 256, kMaxFullName = 128, kMaxPassword = 256, kMaxAccountName = 128;

struct command {
  std::string_view path, op;
};
// Paths are matched exactly, case included. An operation added here also needs a branch in
// Operate, or it ends in the final "is not an account operation" refusal.
constexpr std::array<command, 8> kCommands{{
    {"Device.NUSP_OSUsers.Reboot()", "Reboot"},
    {"Device.NUSP_OSUsers.CreateUser()", "CreateUser"},
    {"Device.NUSP_OSUsers.DeleteUser()", "DeleteUser"},
    {"Device.NUSP_OSUsers.EnableUser()", "EnableUser"},
    {"Device.NUSP_OSUsers.DisableUser()", "DisableUser"},
    {"Device.NUSP_OSUsers.LogOffSession()", "LogOffSession"},
    {"Device.NUSP_OSUsers.GrantAdministrator()", "GrantAdministrator"},
    {"Device.NUSP_OSUsers.RevokeAdministrator()", "RevokeAdministrator"},
}};

Result fail(std::string code, std::string message) { return {"Error", std::move(code), std::move(message)}; }
Result ok(std::string message) { return {"Success", "ok", std::move(message)}; }

std::string operateCut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// The field's text as sent: the password is not trimmed.
std::string inputRaw(const Message* input, std::string_view name) {
  // A null message reads like one without the field, so callers can't tell an absent input from an
  // empty one.
  if (!input) return {};
  for (const auto& f : input->Fields()) {
    std::string_view p = f.Path;
    // Accepts the full path, the bare name, or any path ending in a dot and the name. For
    // RebootDelay, "X.RebootDelay" matches but "MyRebootDelay" does not, as the byte before the
    // name is no dot. The size test keeps that index in range, and the first matching field wins.
    bool match = (p.size() == kPrefix.size() + name.size() && base::HasPrefix(p, kPrefix) &&
                  p.substr(kPrefix.size()) == name) ||
                 p == name ||
                 (p.size() > name.size() && base::HasSuffix(p, name) && p[p.size() - name.size() - 1] == '.');
    if (match) return ValueToString(f.Val);
  }
  return {};
}

// Entries are trimmed and compared without case, so "  reboot " permits Reboot.
bool supports(const std::vector<std::string>& ops, std::string_view op) {
  for (const auto& o : ops) {
    if (base::EqualFoldUnicode(base::TrimSpace(o), op)) return true;
  }
  return false;
}

// The result points into the given vector and is valid only as long as that vector is alive and
// unchanged.
const Session* findSession(const std::vector<Session>& sessions, std::string_view id) {
  auto want = base::TrimSpace(id);
  for (const auto& s : sessions) {
    if (base::EqualFoldUnicode(base::TrimSpace(s.SessionID), want)) return &s;
  }
  return nullptr;
}

// Disabled administrators don't count as a fallback. A target that is itself disabled or no
// administrator gives false, because changing it can't remove the last working one.
bool isLastEnabledAdministrator(const std::vector<User>& users, const User& u) {
  if (!u.Enabled || !u.Administrator) return false;
  for (const auto& o : users) {
    if (o.Enabled && o.Administrator && !sameAccount(o.Name, u.Name)) return false;
  }
  return true;
}

Result failed(std::string_view op, const base::Error& err) {
  // A coded error keeps its own code and message. Other errors get the operation as a prefix, such
  // as "DeleteUser: weird", and a code guessed from their text.
  if (const CodedError* c = asCoded(err)) return fail(c->Code, c->Message);
  return fail(classifyError(err), base::Sprintf("%s: %s", op, err.Text()));
}

// Digits only, within 64 bits.
std::optional<uint64_t> parseDecimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests for overflow before multiplying; max must be at least 9 so that max - d can't wrap.
    // With the 64-bit maximum and v = 1844674407370955161, a final 5 gives a bound equal to v and
    // passes, while a final 6 gives a bound one lower and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result reboot(const base::Context& ctx, Backend& b, const Message* input) {
  std::string text = inputString(input, "RebootDelay");
  uint64_t delay = 0;
  if (!text.empty()) {
    // Parsed against the full 64-bit range, so 3601 reaches the next check and gets the message
    // about the limit instead of the one about whole numbers.
    auto v = parseDecimal(text, UINT64_MAX);
    if (!v) return fail("invalid_input", "RebootDelay must be a whole number of seconds");
    if (*v > kMaxRebootDelay) {
      return fail("invalid_input", base::Sprintf("RebootDelay must be at most %d seconds", kMaxRebootDelay));
    }
    delay = *v;
  }
  std::string message = operateCut(inputString(input, "RebootMessage"), kMaxRebootMessage);
  if (auto err = b.Reboot(ctx, delay, message)) return failed("Reboot", err);
  if (delay == 0) return ok("Rebooting now");
  return ok("Rebooting in " + std::to_string(delay) + " seconds");
}

Result logOff(const base::Context& ctx, Backend& b, const Snapshot& snap, const Message* input) {
  std::string id = inputString(input, "SessionID");
  if (id.empty()) return fail("invalid_input", "LogOffSession requires a SessionID input");
  const Session* s = findSession(snap.Sessions, id);
  if (!s) return fail("session_not_found", base::Sprintf("no live session %s", id));
  // Checked before the backend call, so the agent doesn't sign out a session of its own account.
  if (sameAccount(s->Account, snap.AgentAccount)) {
    return fail("self_target",
                base::Sprintf("session %s belongs to the agent's own account %s", id, snap.AgentAccount));
  }
  // Passes the ID as collected, since the caller's text may differ in case.
  if (auto err = b.LogOffSession(ctx, s->SessionID)) return failed("LogOffSession", err);
  return ok("Signed " + s->Account + " out of session " + s->SessionID);
}

Result createUser(const base::Context& ctx, Backend& b, const Snapshot& snap, const Message* input) {
  std::string name = inputString(input, "NewName");
  if (auto err = validAccountName(name)) return fail("invalid_input", err.Text());
  // sameAccount ignores a prefix, so "dave" is refused when DESK\Dave exists.
  for (const auto& u : snap.Users) {
    if (sameAccount(u.Name, name)) return fail("exists", base::Sprintf("an account named %s already exists", name));
  }
  // The agent's account may be missing from the collected users, so the loop above can't be relied
  // on to catch it.
  if (sameAccount(name, snap.AgentAccount)) {
    return fail("self_target", base::Sprintf("%s is the account the agent runs as", name));
  }
  CreateRequest req;
  // Taken as sent: a trimmed password is not the one the controller set.
  req.Password = inputRaw(input, "Password");
  // Counts blanks too, because the password is untrimmed. From here on, each way out must wipe
  // req.Password first.
  if (req.Password.size() > kMaxPassword) {
    wipeString(req.Password);
    return fail("invalid_input", base::Sprintf("the initial password is longer than %d characters", kMaxPassword));
  }
  req.Name = name;
  req.FullName = operateCut(inputString(input, "NewFullName"), kMaxFullName);
  req.Administrator = inputBool(input, "NewAdministrator");
  // The error is held in a variable so that the password is wiped before either outcome returns.
  base::Error err = b.CreateUser(ctx, req);
  wipeString(req.Password);
  if (err) return failed("CreateUser", err);
  return ok((req.Administrator ? "Created administrator account " : "Created account ") + name);
}

Result targetOperation(const base::Context& ctx, Backend& b, const Snapshot& snap, std::string_view op,
                       const Message* input) {
  std::string target = inputString(input, "Target");
  if (target.empty()) return fail("invalid_input", base::Sprintf("%s requires a Target input", op));
  // Comes before the lookup, so an agent account that is not among the users answers self_target
  // and not not_found.
  if (sameAccount(target, snap.AgentAccount)) {
    return fail("self_target", base::Sprintf("%s is the account the agent runs as", target));
  }
  const User* user = nullptr;
  for (const auto& u : snap.Users) {
    if (sameAccount(u.Name, target)) {
      user = &u;
      break;
    }
  }
  if (!user) return fail("not_found", base::Sprintf("no local account named %s", target));
  // Backend calls and messages use the collected spelling: target "dave" acts on DESK\Dave.
  const std::string& name = user->Name;
  if ((op == "DeleteUser" || op == "DisableUser" || op == "RevokeAdministrator") &&
      isLastEnabledAdministrator(snap.Users, *user)) {
    return fail("last_admin", base::Sprintf("%s is the last enabled administrator on this device", name));
  }
  // The backend call is an argument, so it has already run when this body starts; the lambda only
  // picks the Result.
  auto run = [&](const base::Error& err, std::string success) { return err ? failed(op, err) : ok(std::move(success)); };
  if (op == "DeleteUser") {
    for (const auto& s : snap.Sessions) {
      if (sameAccount(s.Account, name)) {
        return fail("in_use", base::Sprintf("%s is logged in; sign the session off first", name));
      }
    }
    return run(b.DeleteUser(ctx, name, inputBool(input, "RemoveHomeDirectory")), "Deleted account " + name);
  }
  if (op == "EnableUser") {
    // An account already in the wanted state counts as success and the backend is not called. The
    // other branches below do the same.
    if (user->Enabled) return ok(name + " was already enabled");
    return run(b.SetUserEnabled(ctx, name, true), "Enabled " + name);
  }
  if (op == "DisableUser") {
    if (!user->Enabled) return ok(name + " was already disabled");
    return run(b.SetUserEnabled(ctx, name, false), "Disabled " + name);
  }
  if (op == "GrantAdministrator") {
    if (user->Administrator) return ok(name + " was already an administrator");
    return run(b.SetAdministrator(ctx, name, true), "Granted administrator to " + name);
  }
  // Whatever is left is treated as RevokeAdministrator. A new operation sent to this function
  // needs its own branch above, or it would revoke rights.
  if (!user->Administrator) return ok(name + " was not an administrator");
  return run(b.SetAdministrator(ctx, name, false), "Revoked administrator from " + name);
}

}  // namespace

base::Error NewCodedError(std::string code, std::string message) {
  // Copied first because message is moved into the payload below; the visible text and the payload
  // thus carry the same words.
  std::string text = message;
  return base::Error::WithPayload(std::move(text), CodedError{std::move(code), std::move(message)});
}

const CodedError* asCoded(const base::Error& err) {
  base::Error e = err;
  while (e) {
    if (const std::any* p = e.Payload(); p && p->type() == typeid(CodedError)) return std::any_cast<CodedError>(p);
    // Follows wrapping only while there is exactly one cause. A joined error has several, so no
    // single code speaks for it and classifyError decides by text.
    if (e.Causes().size() != 1) return nullptr;
    e = e.Causes()[0];
  }
  return nullptr;
}

std::pair<std::string, bool> CommandOperation(std::string_view path) {
  auto p = base::TrimSpace(path);
  for (const auto& c : kCommands) {
    if (c.path == p) return {std::string(c.op), true};
  }
  return {"", false};
}

std::string inputString(const Message* input, std::string_view name) {
  return std::string(base::TrimSpace(inputRaw(input, name)));
}

// Ignores case and outer blanks. Any other text, or no field, is false.
bool inputBool(const Message* input, std::string_view name) {
  std::string v = base::ToLower(inputString(input, name));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Trims for its own checks but doesn't return the trimmed name, so callers must pass on text they
// trimmed themselves.
base::Error validAccountName(std::string_view raw) {
  auto name = base::TrimSpace(raw);
  if (name.empty()) return base::Error::New("an account name is required");
  if (name.size() > kMaxAccountName) {
    return base::Errorf("the account name is longer than %d characters", kMaxAccountName);
  }
  if (name[0] == '-' || name[0] == '.') return base::Errorf("an account name cannot start with %q", name.substr(0, 1));
  // Works byte by byte on ASCII, which refuses accented letters, embedded NULs and the backslash
  // of a domain prefix.
  for (char c : name) {
    bool okc = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    if (!okc) return base::Error::New("the account name may only hold letters, digits, dot, dash and underscore");
  }
  return {};
}

bool sameAccount(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  // Empty names match nothing, so an unknown agent account doesn't turn a target into self_target.
  if (a.empty() || b.empty()) return false;
  if (auto i = a.rfind('\\'); i != std::string_view::npos) a = a.substr(i + 1);
  if (auto i = b.rfind('\\'); i != std::string_view::npos) b = b.substr(i + 1);
  return base::EqualFoldUnicode(a, b);
}

// Groups are tried in order and the first hit wins, so their order matters: "name is already in
// use" must give exists before the plain "in use" gives in_use. The text is lower-cased, so the
// words must be too. Unrecognised text ends as policy_denied.
std::string classifyError(const base::Error& err) {
  std::string t = base::ToLower(err.Text());
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (t.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (any({"permission denied", "access is denied", "operation not permitted", "not authorized", "must be run as root",
           "requires administrator"})) {
    return "permission_denied";
  }
  if (any({"already exists", "name is already in use"})) return "exists";
  if (any({"not found", "no such", "cannot be found"})) return "not_found";
  if (any({"policy", "managed by", "mdm"})) return "policy_denied";
  if (any({"logged on", "logged in", "in use"})) return "in_use";
  if (any({"not supported", "unsupported", "not implemented"})) return "unsupported";
  return "policy_denied";
}

Result Operate(const base::Context& ctx, Backend* backend, bool enabled, std::string_view command,
               const Message* input) {
  auto [op, found] = CommandOperation(command);
  if (!found) {
    return fail("unsupported", base::Sprintf("%s is not a Device.NUSP_OSUsers command", base::TrimSpace(command)));
  }
  if (!backend) return fail("unsupported", "this platform has no account backend");
  if (!enabled) return fail("unsupported", "account operations are disabled on this device");
  if (!supports(backend->SupportedOperations(), op)) {
    return fail("unsupported", base::Sprintf("%s is not in SupportedOperations on this device", op));
  }
  // Runs before Collect, so a failure to read accounts can't block a reboot.
  if (op == "Reboot") return reboot(ctx, *backend, input);
  // The snapshot lives until this function returns, which keeps the user and session pointers
  // taken from it valid in the helpers. If collecting fails, that error is the answer before any
  // input is looked at.
  auto snap = backend->Collect(ctx);
  if (!snap) return failed(op, snap.error());
  if (op == "LogOffSession") return logOff(ctx, *backend, *snap, input);
  if (op == "CreateUser") return createUser(ctx, *backend, *snap, input);
  if (op == "DeleteUser" || op == "EnableUser" || op == "DisableUser" || op == "GrantAdministrator" ||
      op == "RevokeAdministrator") {
    return targetOperation(ctx, *backend, *snap, op, input);
  }
  return fail("unsupported", base::Sprintf("%s is not an account operation", op));
}

Message ResultMessage(const Result& r) {
  Message m;
  m.SetString("Device.NUSP_OSUsers.LastOperationStatus", r.Status);
  m.SetString("Device.NUSP_OSUsers.LastOperationCode", r.Code);
  m.SetString("Device.NUSP_OSUsers.LastOperationMessage", operateCut(r.Message, 256));
  return m;
}

void wipeBytes(void* p, size_t n) {
  // Volatile makes each write count as an effect, so clearing a buffer that is not read again
  // can't be optimised away.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

}  // namespace rodiravo::nusp::osusers
