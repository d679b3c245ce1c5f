/*
 * Calls one method of a ubus object and hands back the reply's data as JSON text. Client::Call
 * puts the caller's timeout around the whole call, tries the native sockets when the URL is local,
 * and turns to JSON-RPC over HTTP only if no socket was there to try. A native attempt first takes
 * a permit from the process-wide slots, then queues a task for the shared workers and waits on a
 * result box that both sides own. The task gives the permit back before it fills the box. UCISet
 * and UCIDelete only build arguments for Call.
 */
#include "internal/nusp/platforms/ubus/ubus.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/ubus/native.hpp"

namespace rodiravo::nusp::platforms::ubus {

// The order matters: callNative walks the list from the front and returns the first success.
const std::vector<std::string> kDefaultNativeSocketPaths = {"/var/run/ubus/ubus.sock", "/run/ubus/ubus.sock",
                                                            "/tmp/run/ubus/ubus.sock"};

namespace {

using base::Errorf;
using base::Result;
using namespace std::chrono_literals;

constexpr const char* kDefaultURL = "http://127.0.0.1/ubus";
constexpr const char* kDefaultSessionID = "00000000000000000000000000000000";
// Stands in when the caller gives no timeout, and applies to each socket path anew, so two stuck
// sockets can take 6s.
constexpr auto kDefaultNativeLimit = 3s;

class httpDoer final : public Doer {
 public:
  httpDoer() : client_(options()) {}
  Result<base::HttpResponse> Do(const base::Context& ctx, const base::HttpRequest& req) const override {
    return client_.Do(ctx, req);
  }

 private:
  static base::HttpClientOptions options() {
    base::HttpClientOptions o;
    o.timeout = std::chrono::milliseconds(0);
    // The extra byte tells a full reply from an oversized one: 4194304 bytes pass, while a longer
    // body is kept to 4194305 and callHTTP refuses it.
    o.max_body_bytes = kMaxHTTPReplyBytes + 1;
    o.truncate_body = true;
    return o;
  }
  base::HttpClient client_;
};

// Permits for native calls in flight, over every client of the process.
class nativeSlots {
 public:
  // False when ctx ends first.
  bool acquire(const base::Context& ctx) {
    {
      std::lock_guard g(mu_);
      // A free permit is granted without looking at ctx; only a caller that has to wait is turned
      // away when its context ends.
      if (inFlight_ < kNativeSlots) {
        ++inFlight_;
        return true;
      }
    }
    // Registered before the lock is taken: a context that has already
    // ended runs the callback at once, on this thread.
    auto reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++waiting_;
    // Wakes on a released permit or on the end of ctx. The predicate runs under mu_, so a wake-up
    // that another waiter has already used up just sends this one back to sleep.
    cv_.wait(lk, [&] { return inFlight_ < kNativeSlots || ctx.IsDone(); });
    --waiting_;
    // An ended context wins over a free permit: the caller gets false and the count stays as it
    // was, so it must not call release().
    const bool got = inFlight_ < kNativeSlots && !ctx.IsDone();
    if (got) ++inFlight_;
    // The lock is dropped before Stop so that a callback running at this moment can take mu_ and
    // finish.
    lk.unlock();
    reg.Stop();
    return got;
  }
  // Must be called once for each acquire that returned true. All waiters are woken, since a single
  // wake-up could land on one whose context has ended, leaving the permit unused while others
  // sleep.
  void release() {
    std::lock_guard g(mu_);
    --inFlight_;
    cv_.notify_all();
  }
  NativeSlotsState state() {
    std::lock_guard g(mu_);
    return {inFlight_, waiting_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;
  int waiting_ = 0;
};

nativeSlots& slots() {
  static nativeSlots s;
  return s;
}

// Native call tasks run on four long-lived workers, one per permit: a call
// holding a permit always finds a worker free (or about to be), and a woken
// worker starts sooner than a new thread on a busy machine. The workers are
// joined when the process ends, never detached.
class nativeWorkers {
 public:
  // The first job starts the threads, so a process that makes no native calls has none. New
  // threads block on mu_ until the job is queued, and a notification that comes before they wait
  // is not missed because loop() checks the queue first.
  void run(std::function<void()> job) {
    std::lock_guard g(mu_);
    if (threads_.empty()) {
      for (int i = 0; i < kNativeSlots; ++i) threads_.emplace_back([this] { loop(); });
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  // Sets the stop flag under the lock so that no worker can miss it between testing its predicate
  // and going to sleep. Jobs still queued are run before the threads end.
  ~nativeWorkers() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    threads_.clear();  // joins; a running job ends with its call's limit
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        // Tests the queue, not stop_, so a stopping worker leaves only once nothing is queued and
        // no caller's box stays unfilled.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock; otherwise the jobs would go one at a time and run() would block
      // behind them. An exception leaving a job would end the process, so callNative catches
      // inside the job.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last, so the mutex, the condition variable and the queue exist before a thread starts
  // and outlive the joins.
  std::vector<std::jthread> threads_;
};

// callNative calls slots() before it first comes here, so the slots are built earlier and
// destroyed later than the workers. A job finishing during the join can therefore still release
// its permit.
nativeWorkers& nativeTasks() {
  static nativeWorkers w;
  return w;
}

// What a native call task hands back; shared by the task and its caller,
// so a caller that has gone leaves nothing dangling.
struct nativeResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> value;

  void put(Result<std::string> v) {
    std::lock_guard g(mu);
    value.emplace(std::move(v));
    cv.notify_all();
  }
  // The result, or the context's error when ctx ends first.
  Result<std::string> wait(const base::Context& ctx) {
    // Before the lock, as above: an ended context calls back at once.
    auto reg = ctx.OnDone([this] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return value.has_value() || ctx.IsDone(); });
    // A result that is present wins even if ctx has ended meanwhile. The value is moved out, so a
    // box serves one wait.
    Result<std::string> out = value ? std::move(*value) : Result<std::string>(ctx.Err());
    lk.unlock();
    reg.Stop();
    return out;
  }
};

// Opens a connection for this one call and closes it before looking at the reply. Runs on a worker
// thread, where ctx is what bounds the blocking steps.
Result<std::string> nativeCallOnce(const base::Context& ctx, const std::string& path, const std::string& object,
                                   const std::string& method, const nlohmann::json& args) {
  auto conn = NativeConn::Open(ctx, path);
  if (!conn) return conn.error();
  auto reply = (*conn)->Call(ctx, object, method, args);
  (*conn)->Close();
  if (!reply) {
    // A successful call without data becomes an empty object here, while callHTTP returns an empty
    // string for the same case.
    if (base::Is(reply.error(), ErrNoData)) return std::string("{}");
    return reply.error();
  }
  // The replace handler turns invalid UTF-8 in a reply into replacement characters; the default
  // handler would throw.
  return reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Follows symbolic links. The error_code form keeps a missing or unreadable path from throwing,
// and such a path simply counts as no socket.
bool isSocket(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::status(path, ec));
}

// Go's http.StatusText for the codes a web server commonly answers.
std::string statusLine(int code) {
  static const std::map<int, const char*> kText = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kText.find(code);
  // 404 gives "404 Not Found"; a code outside the table, such as 418, gives "418 status code 418".
  return it == kText.end() ? std::to_string(code) + " status code " + std::to_string(code)
                           : std::to_string(code) + " " + it->second;
}

// The raw text of element 1 of the top-level "result" list (the last
// "result" key wins, as in the decoder), or nullopt. body is valid JSON.
size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}
// Returns the index just past the value that starts at i. It does no checking of its own and
// relies on text that has already been parsed; i must stand on the value, not on white space
// before it.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      // Steps over the escaped character, so the inner quote of "a\"b" does not end the string.
      if (s[i] == '\\') ++i;
    }
    return i + 1;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        // Strings are jumped whole so that brackets inside them do not count: in ["]"] the scan
        // goes from index 1 to 3, and the bracket at 4 closes the list. The 1 is taken off because
        // the loop adds it again.
        i = skipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // One counter serves both bracket kinds, as valid JSON already pairs them properly.
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r')
    ++i;
  return i;
}
// Cuts the data out of the body instead of dumping the parsed value, which would sort keys and
// rewrite numbers. From {"result":[0,{"b":1.50,"a":2}]} it returns {"b":1.50,"a":2}, where a dump
// gives {"a":2,"b":1.5}.
std::optional<std::string> rawResultData(std::string_view s) {
  std::optional<std::string> out;
  size_t i = skipWS(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skipWS(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const size_t keyEnd = skipValue(s, i);
    auto key = nlohmann::json::parse(s.substr(i, keyEnd - i), nullptr, false);
    i = skipWS(s, keyEnd);
    i = skipWS(s, i + 1);  // ':'
    const size_t vEnd = skipValue(s, i);
    if (key.is_string() && key.get<std::string>() == "result") {
      // A later "result" key discards what an earlier one gave, even if the later list has no
      // second element.
      out.reset();
      if (s[i] == '[') {
        size_t j = skipWS(s, i + 1);
        if (j < vEnd && s[j] != ']') {
          j = skipWS(s, skipValue(s, j));
          if (j < vEnd && s[j] == ',') {
            j = skipWS(s, j + 1);
            const size_t e = skipValue(s, j);
            out = std::string(s.substr(j, e - j));
          }
        }
      }
    }
    i = skipWS(s, vEnd);
    if (i < s.size() && s[i] == ',') i = skipWS(s, i + 1);
  }
  return out;
}

// Returns a copy, with null turned into {}, so both transports send an object when the caller has
// no arguments.
nlohmann::json cloneMap(const nlohmann::json& m) {
  if (m.is_null()) return nlohmann::json::object();
  return m;
}

}  // namespace

std::string Error::String() const {
  // A blank message is left out of the text; otherwise it is printed as received, untrimmed.
  if (!base::TrimSpace(Err).empty()) return base::Sprintf("ubus %s.%s failed: code=%d err=%s", Object, Method, Code, Err);
  return base::Sprintf("ubus %s.%s failed: code=%d", Object, Method, Code);
}

base::Error ErrorValue(const Error& e) { return base::Error::WithPayload(e.String(), e); }

std::shared_ptr<const Doer> DefaultDoer() {
  static const std::shared_ptr<const Doer> d = std::make_shared<httpDoer>();
  return d;
}

NativeSlotsState nativeSlotsState() { return slots().state(); }

Client::Client(ClientOptions opts)
    : url_(base::TrimSpace(opts.URL)),
      sessionID_(base::TrimSpace(opts.SessionID)),
      httpDoer_(std::move(opts.HTTPDoer)),
      disableNative_(opts.DisableNative),
      nativeSocketPaths_(std::move(opts.NativeSocketPaths)) {
  if (url_.empty()) url_ = kDefaultURL;
  if (sessionID_.empty()) sessionID_ = kDefaultSessionID;
  if (!httpDoer_) httpDoer_ = DefaultDoer();
  if (nativeSocketPaths_.empty()) nativeSocketPaths_ = kDefaultNativeSocketPaths;
}

std::shared_ptr<Client> NewClient(ClientOptions opts) { return std::make_shared<Client>(std::move(opts)); }

// attempted turns true as soon as a path is found to be a socket, even if no permit came free in
// time. Call uses it to decide whether HTTP may still be tried.
struct Client::NativeOutcome {
  Result<std::string> result;
  bool attempted = false;
};

Result<std::string> Client::Call(const base::Context& ctx, const std::string& object, const std::string& method,
                                 const nlohmann::json& args, std::chrono::nanoseconds timeout) const {
  base::Context cctx = ctx;
  base::CancelFunc cancel;
  // The deadline covers native and HTTP together. The per-path limits in callNative derive from
  // this context, so they can end earlier but never extend it.
  if (timeout > 0ns) std::tie(cctx, cancel) = base::WithTimeout(ctx, timeout);
  struct cancelOnExit {
    base::CancelFunc& c;
    ~cancelOnExit() { c(); }
  } guard{cancel};

  base::Error nativeErr;
  if (!disableNative_ && isLocalUbusURL(url_)) {
    auto n = callNative(cctx, object, method, args, timeout);
    if (n.result) return std::move(n.result);
    // Once a socket has been tried its failure is final, a bus status included; HTTP does not
    // repeat the call.
    if (n.attempted) return n.result.error();
    nativeErr = n.result.error();
  }
  return callHTTP(cctx, object, method, args, nativeErr);
}

// Tries each path that is a socket until one succeeds, and otherwise reports the last failure.
// Waiting for a permit, connecting and calling all share one limit per path.
Client::NativeOutcome Client::callNative(const base::Context& ctx, const std::string& object,
                                         const std::string& method, const nlohmann::json& args,
                                         std::chrono::nanoseconds timeout) const {
  const auto limit = timeout > 0ns ? timeout : std::chrono::nanoseconds(kDefaultNativeLimit);
  base::Error last;
  bool attempted = false;
  for (const auto& raw : nativeSocketPaths_) {
    const std::string path(base::TrimSpace(raw));
    if (path.empty() || !isSocket(path)) continue;
    auto [pctx, cancel] = base::WithTimeout(ctx, limit);
    attempted = true;
    if (!slots().acquire(pctx)) {
      last = pctx.Err();
      cancel();
      continue;
    }
    auto box = std::make_shared<nativeResult>();
    // The task's own I/O ends with the per-path limit too, so an abandoned
    // call gives its permit back instead of holding it for good.
    nativeTasks().run([box, pctx = pctx, path, object, method, a = cloneMap(args)] {
      Result<std::string> r = base::Error::New("native ubus panic");
      try {
        r = nativeCallOnce(pctx, path, object, method, a);
      } catch (...) {
        r = base::Error::New("native ubus panic");
      }
      // Released before the result is published, so a caller that has its answer finds the permit
      // already back.
      slots().release();
      box->put(std::move(r));
    });
    auto r = box->wait(pctx);
    cancel();
    if (r) return {std::move(r), true};
    last = r.error();
  }
  // Reached with last unset only when no path was a socket; attempted is then false and Call goes
  // on to HTTP.
  if (!last) last = base::Error::New("no local ubus socket");
  return {last, attempted};
}

// Posts one JSON-RPC "call" request and unpacks the reply. nativeErr is set only when a native try
// found no socket, and it shows up in the error text only if the HTTP request itself fails.
Result<std::string> Client::callHTTP(const base::Context& ctx, const std::string& object, const std::string& method,
                                     const nlohmann::json& args, const base::Error& nativeErr) const {
  if (!args.is_null() && !args.is_object()) return Errorf("ubus %s.%s: arguments are not an object", object, method);
  // The ordered type keeps the members in the order they are added here.
  nlohmann::ordered_json req;
  req["jsonrpc"] = "2.0";
  req["id"] = 1;
  req["method"] = "call";
  // The bus expects these four by position: session, object, method, arguments.
  req["params"] = nlohmann::ordered_json::array(
      {sessionID_, object, method, nlohmann::ordered_json::parse(cloneMap(args).dump())});
  base::HttpRequest hreq;
  hreq.method = "POST";
  hreq.url = url_;
  hreq.headers = {{"Content-Type", "application/json"}};
  hreq.body = req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto resp = httpDoer_->Do(ctx, hreq);
  if (!resp) {
    if (nativeErr) return Errorf("native ubus: %v; HTTP ubus %s.%s: %w", nativeErr, object, method, resp.error());
    return Errorf("ubus %s.%s: %w", object, method, resp.error());
  }
  const std::string& body = resp->body;
  if (body.size() > kMaxHTTPReplyBytes || resp->truncated) {
    return Errorf("ubus %s.%s: response exceeds %d bytes", object, method, kMaxHTTPReplyBytes);
  }
  // Checked before decoding, so an HTML error page is reported by its status and not as broken
  // JSON.
  if (resp->status < 200 || resp->status > 299) {
    return Errorf("ubus %s.%s: http status %s", object, method, statusLine(resp->status));
  }
  auto parsed = base::ParseJSON(body);
  if (!parsed) return Errorf("ubus %s.%s: decode: %w", object, method, parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Errorf("ubus %s.%s: decode: %w", object, method, base::Error::New("reply is not an object"));
  auto errIt = j.find("error");
  auto resIt = j.find("result");
  // The shape of "result" is checked before "error" is read, so a result of the wrong type is a
  // decode error even when the reply also carries an error.
  if (resIt != j.end() && !resIt->is_null() && !resIt->is_array()) {
    return Errorf("ubus %s.%s: decode: %w", object, method, base::Error::New("result is not a list"));
  }
  if (errIt != j.end() && !errIt->is_null()) {
    if (!errIt->is_object()) return Errorf("ubus %s.%s: decode: %w", object, method, base::Error::New("error is not an object"));
    Error e{object, method, 0, ""};
    // A missing or null code stays 0, and the reply still counts as a failure because the error
    // object is there.
    if (auto c = errIt->find("code"); c != errIt->end() && !c->is_null()) {
      if (!c->is_number_integer()) return Errorf("ubus %s.%s: decode: %w", object, method, base::Error::New("error code is not an integer"));
      e.Code = c->get<int64_t>();
    }
    if (auto m = errIt->find("message"); m != errIt->end() && !m->is_null()) {
      if (!m->is_string()) return Errorf("ubus %s.%s: decode: %w", object, method, base::Error::New("error message is not a text"));
      e.Err = m->get<std::string>();
    }
    return ErrorValue(e);
  }
  // No result, a null one and an empty list all count as success without data.
  if (resIt == j.end() || !resIt->is_array() || resIt->empty()) return std::string();
  const auto& st = (*resIt)[0];
  // A null status reads as 0. For example [6] fails with code=6, [0] succeeds with an empty
  // string, and [0,{"a":1}] returns {"a":1}.
  int64_t status = 0;
  if (!st.is_null()) {
    if (!st.is_number_integer()) return Errorf("ubus %s.%s: decode status: %w", object, method, base::Error::New("status is not an integer"));
    status = st.get<int64_t>();
  }
  if (status != 0) return ErrorValue(Error{object, method, status, ""});
  if (resIt->size() < 2) return std::string();
  auto raw = rawResultData(body);
  // Falls back to the parsed element, so data that is known to exist is not reported as absent.
  if (!raw) return (*resIt)[1].dump();
  return *raw;
}

// Values are sent as JSON strings, even those that look like numbers. The reply's data is dropped
// and only the error is passed on. Neither this nor UCIDelete calls commit.
base::Error Client::UCISet(const base::Context& ctx, const std::string& package, const std::string& section,
                           const std::map<std::string, std::string>& values, std::chrono::nanoseconds timeout) const {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [k, val] : values) v[k] = val;
  auto r = Call(ctx, "uci", "set", {{"config", package}, {"section", section}, {"values", v}}, timeout);
  return r.error();
}

base::Error Client::UCIDelete(const base::Context& ctx, const std::string& package, const std::string& section,
                              const std::string& option, std::chrono::nanoseconds timeout) const {
  nlohmann::json a = {{"config", package}, {"section", section}};
  // A blank option is left out of the arguments, so the request names the section as a whole. A
  // non-blank one is sent untrimmed.
  if (!base::TrimSpace(option).empty()) a["option"] = option;
  return Call(ctx, "uci", "delete", a, timeout).error();
}

bool isLocalUbusURL(const std::string& rawURL) {
  const std::string_view u = base::TrimSpace(rawURL);
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = u;
  // Scheme: a letter, then letters, digits, "+", "-", "."; a leading ":" fails.
  for (size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return false;
      rest = u.substr(i + 1);
    }
    break;
  }
  if (const size_t f = rest.find('#'); f != std::string_view::npos) rest = rest.substr(0, f);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!base::HasPrefix(rest, "//")) return true;  // no host part
  std::string_view auth = rest.substr(2);
  if (const size_t s = auth.find('/'); s != std::string_view::npos) auth = auth.substr(0, s);
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host;
  std::string_view port;
  if (base::HasPrefix(auth, "[")) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    // Brackets are stripped, so "[::1]:80" gives host "::1" and port "80".
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t colon = auth.rfind(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  // An empty port passes, as in "localhost:"; the digits are not checked for range.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // Escapes are checked for form but not decoded, so a host that spells "localhost" with them is
  // not taken as local.
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(host[i + 2])))
        return false;
    }
  }
  const std::string h = base::ToLower(host);
  return h.empty() || h == "127.0.0.1" || h == "localhost" || h == "::1";
}

}  // namespace rodiravo::nusp::platforms::ubus
