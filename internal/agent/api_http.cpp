#include "internal/agent/api_http.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/task_pool.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The value of one hex digit, 0 to 15, or -1 for any other character, which queryUnescape turns
// into a failure of the whole string.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url.QueryUnescape; none on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  // Decoding never lengthens the text, so one reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: "%2F" has size 3 and passes at i = 0, since 2 < 3,
      // while "%2" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, a '/'. The loop's own step then moves past the last
      // digit.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Takes one pair off the front of raw per round. "a=1&b&c=%zz" gives {a, 1} and {b, ""}; c is
// dropped for its bad escape, and the pairs around it are kept.
queryParams parseQuery(std::string_view raw) {
  queryParams out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Only the first '=' splits, so "a=b=c" has the value "b=c". Splitting comes before decoding,
    // so an escaped '&' or '=' stays part of its key or value.
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string apiRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::string apiRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : Query) {
    if (k == name) return v;
  }
  return "";
}

// Tells "?x" or "?x=" from a query without x; Param returns "" for both.
bool apiRequest::HasParam(std::string_view name) const {
  for (const auto& kv : Query) {
    if (kv.first == name) return true;
  }
  return false;
}

std::vector<std::string> apiRequest::Params(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Query) {
    if (k == name) out.push_back(v);
  }
  return out;
}

apiReply jsonReply(int status, const nlohmann::ordered_json& j) {
  // Texts from outside (names, targets) may not be UTF-8: replaced, never thrown.
  return apiReply{status, "application/json", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
}

apiReply textReply(int status, std::string_view msg) {
  return apiReply{status, "text/plain; charset=utf-8", std::string(msg) + "\n"};
}

namespace {
struct session;
}

// The state shared by the server and its sessions. Sessions and queued callbacks hold shared
// pointers to it, so it can outlive the httpServer object until Shutdown breaks those cycles.
struct httpServer::impl : std::enable_shared_from_this<impl> {
  explicit impl(httpServerOptions o) : opts(std::move(o)), work(asio::make_work_guard(ioc)) {
    // The parent of each session's context: cancelling it in Shutdown reaches the handlers through
    // apiRequest::Ctx.
    auto [c, cancel_] = base::WithCancel(base::Background());
    ctx = c;
    cancel = cancel_;
    // Room for the privileged users' and the operators' connections beside everyone else's.
    const size_t all = 2 * opts.MaxConnections + opts.MaxOperatorConnections;
    // With the default options this is 2 * 64 + 32 = 160, one place for each connection the three
    // parts admit. A connection hands over its next request only after the reply to the last one
    // is written.
    pool = std::make_unique<TaskPool>("api", all, all);
  }

  void accept();
  bool admit(uint64_t key, int cls);
  void closeSessions(bool all);

  httpServerOptions opts;
  asio::io_context ioc;
  // Keeps ioc.run() from returning while nothing is pending. Shutdown resets it so that the I/O
  // thread can end.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::thread thread;
  std::unique_ptr<TaskPool> pool;
  base::Context ctx;
  base::CancelFunc cancel;

  // Sessions are touched only on the I/O thread; the counters under mu.
  std::set<std::shared_ptr<session>> sessions;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Open connections, kept beside sessions because Connections() may be called from any thread
  // while the set belongs to the I/O thread.
  size_t conns = 0;
  // Requests handed over in dispatch and not yet back in finishHandler. Shutdown waits on cv for
  // it to reach 0.
  size_t busy = 0;
  bool closing = false;
  bool forced = false;
  bool shutdown = false;
};

namespace {

// Connection buckets: a uid, or one of these.
constexpr uint64_t kUnknownOwner = uint64_t{1} << 32;
// Both values lie above the largest 32-bit uid, 4294967295, so no real user can share a bucket
// with unknown owners or with connections that had no lookup.
constexpr uint64_t kNoOwnerLookup = kUnknownOwner + 1;

// The parts the connections are split into, each with its own room.
enum connClass { kPrivileged, kOperators, kOthers };

// Gives an all-zero tuple when the remote end can't be read, as after an early disconnect, or when
// either end is not IPv4.
tcpFourTuple tupleOf(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto le = sock.local_endpoint(ec);
  auto re = sock.remote_endpoint(ec);
  if (ec || !le.address().is_v4() || !re.address().is_v4()) return {};
  return {le.address().to_v4().to_uint(), le.port(), re.address().to_v4().to_uint(), re.port()};
}

// One connection, handling one request at a time. Each asynchronous step captures a shared pointer
// to the session, so it lives until its last callback has run, even after close() took it out of
// the set.
struct session : std::enable_shared_from_this<session> {
  session(std::shared_ptr<httpServer::impl> s, tcp::socket sk, tcpFourTuple t,
          std::optional<base::Result<uint32_t>> owner, uint64_t k, int klass)
      : srv(std::move(s)), sock(std::move(sk)), timer(srv->ioc), tuple(t), caller(std::move(owner)), key(k),
        cls(klass) {
    auto [c, cn] = base::WithCancel(srv->ctx);
    ctx = c;
    cancel = cn;
  }

  // The first request within the header time, counted idle until its first byte.
  void start() {
    // This timer runs on through the wait and the header, because readHeader is told not to rearm:
    // a new client has one HeaderTimeout for both.
    arm(srv->opts.HeaderTimeout);
    awaitRequest(false);
  }

  // Runs on the I/O thread and may be reached twice, by a timeout and by the failed read it
  // causes; the closed flag makes the second call do nothing. It takes mu, so no caller may hold
  // that lock.
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    timer.cancel();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    cancel();
    // This may drop the set's reference, so callers must hold one of their own: the members used
    // below would otherwise be gone.
    srv->sessions.erase(shared_from_this());
    std::lock_guard l(srv->mu);
    srv->conns--;
    srv->cv.notify_all();
  }

  void arm(std::chrono::milliseconds d) {
    // Setting a new expiry cancels the wait already pending, whose callback then gets an error and
    // leaves the session open. So one timer serves header, idle and write limits in turn.
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close();
    });
  }

  // Keep-alive: wait for the next request's first byte, at most the idle time.
  void waitNext() {
    // Bytes of a following request may already sit in buf after the last read. The socket would
    // not signal readable for those, so waiting on it could time out with a complete request in
    // hand.
    if (buf.size() > 0) return readHeader(true);
    arm(srv->opts.IdleTimeout);
    awaitRequest(true);
  }

  void awaitRequest(bool rearm) {
    idle = true;
    since = std::chrono::steady_clock::now();
    // Waits for readability without reading, which keeps an idle connection apart from one that is
    // sending; admit closes the idle ones first.
    sock.async_wait(tcp::socket::wait_read, [self = shared_from_this(), rearm](boost::system::error_code ec) {
      if (ec || self->closed) return self->close();
      self->readHeader(rearm);
    });
  }

  void readHeader(bool rearm) {
    idle = false;
    reading = true;
    since = std::chrono::steady_clock::now();
    // A parser takes a single message, so each request gets a new one, while buf is kept for the
    // bytes read beyond it.
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(srv->opts.MaxHeaderBytes));
    parser->body_limit(srv->opts.MaxBodyBytes);
    // On a kept-alive connection the first byte swaps the idle limit, 30 s by default, for the
    // header limit of 5 s.
    if (rearm) arm(srv->opts.HeaderTimeout);
    http::async_read_header(sock, buf, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(beast::error_code ec) {
    if (closed) return;
    if (ec == http::error::header_limit) return refuse(textReply(431, "Request Header Fields Too Large"));
    if (ec == http::error::body_limit) return refuse(textReply(413, "Request Entity Too Large"));
    if (ec) return close();
    auto& req = parser->get();
    // A declared length over the limit is answered before any of the body is read.
    if (auto len = parser->content_length(); len && *len > srv->opts.MaxBodyBytes) {
      return refuse(textReply(413, "Request Entity Too Large"));
    }
    if (parser->is_done()) return dispatch();
    // The timer is not rearmed here, so the body has to arrive within what is left of the header's
    // time.
    http::async_read(sock, buf, *parser, [self = shared_from_this()](beast::error_code ec2, size_t) {
      if (self->closed) return;
      if (ec2 == http::error::body_limit) return self->refuse(textReply(413, "Request Entity Too Large"));
      if (ec2) return self->close();
      self->dispatch();
    });
    (void)req;
  }

  // A reply after which the connection is closed.
  void refuse(apiReply r) {
    keepAlive = false;
    write(std::move(r), version);
  }

  std::optional<apiReply> precheck(const apiRequest& r) const {
    const std::string host = r.Header("Host");
    const std::string port = std::to_string(srv->port);
    const bool hostOK = host == "127.0.0.1:" + port || base::EqualFold(host, "localhost:" + port);
    if (!hostOK) return textReply(403, "forbidden: unexpected Host header");
    if (!r.Header("Origin").empty()) return textReply(403, "forbidden: cross-origin requests are not allowed");
    if (srv->opts.AnswerOptions && r.Method == "OPTIONS") return apiReply{204, "", ""};
    return std::nullopt;
  }

  // Runs on the I/O thread once the request is whole. It copies everything the handler needs into
  // r, since the parser belongs to the session, and stops the timer, so no limit of the server's
  // own cuts a running handler short.
  void dispatch() {
    reading = false;
    timer.cancel();
    auto& msg = parser->get();
    version = msg.version();
    keepAlive = msg.keep_alive();
    apiRequest r;
    r.Method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    size_t q = target.find('?');
    r.Path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.Query = parseQuery(target.substr(q + 1));
    for (const auto& f : msg) {
      r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.Conn = tuple;
    r.Caller = caller;
    r.Ctx = ctx;
    if (auto pre = precheck(r)) return write(std::move(*pre), version);
    {
      std::lock_guard l(srv->mu);
      // Counted before the submission, so Shutdown can't see 0 while a request is on its way to
      // the pool. Each path from here on reaches finishHandler, which takes it back.
      srv->busy++;
    }
    inHandler = true;
    auto self = shared_from_this();
    bool queued = false;
    {
      // Shutdown takes the pool away under this lock.
      std::lock_guard l(srv->mu);
      if (srv->pool) {
        queued = srv->pool->TrySubmit([self, r = std::move(r)] {
          apiReply reply;
          try {
            reply = self->srv->opts.Handler(r);
          } catch (const std::exception& e) {
            reply = textReply(500, "Internal Server Error");
          }
          // Session members belong to the I/O thread, so the worker only posts the reply and
          // leaves the writing to it.
          asio::post(self->srv->ioc,
                     [self, reply = std::move(reply)]() mutable { self->finishHandler(std::move(reply)); });
        });
      }
    }
    // A full pool, or one that Shutdown has already taken, gives 503. This stands outside the
    // block above because finishHandler locks mu itself.
    if (!queued) finishHandler(textReply(503, "Service Unavailable"));
  }

  void finishHandler(apiReply reply) {
    inHandler = false;
    {
      std::lock_guard l(srv->mu);
      srv->busy--;
      srv->cv.notify_all();
    }
    // The session may have been closed while the handler ran. The busy count is settled by then
    // and the reply is dropped.
    if (closed) return;
    write(std::move(reply), version);
  }

  void write(apiReply reply, unsigned ver) {
    if (closed) return;
    // Clears the fields of the previous reply. The response is a member because async_write needs
    // it in place until its callback runs.
    res = {};
    res.version(ver);
    res.result(static_cast<unsigned>(reply.Status));
    if (!reply.ContentType.empty()) res.set(http::field::content_type, reply.ContentType);
    res.body() = std::move(reply.Body);
    {
      std::lock_guard l(srv->mu);
      // Once shutdown has begun the reply is still sent, but the connection closes after it.
      if (srv->closing) keepAlive = false;
    }
    res.keep_alive(keepAlive);
    res.prepare_payload();
    // Limits how long a client that doesn't read its reply can hold the connection.
    arm(srv->opts.IdleTimeout);
    http::async_write(sock, res, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->closed) return;
      self->timer.cancel();
      if (ec || !self->keepAlive) return self->close();
      self->waitNext();
    });
  }

  std::shared_ptr<httpServer::impl> srv;
  tcp::socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> res;
  tcpFourTuple tuple;
  std::optional<base::Result<uint32_t>> caller;
  uint64_t key = kNoOwnerLookup;
  int cls = kOthers;
  bool idle = false;     // waiting for a request's first byte
  bool reading = false;  // its request not read whole yet
  std::chrono::steady_clock::time_point since{};  // of the idle wait or the read
  // Closing it loses no work: no request of it runs or is answered.
  bool evictable() const { return idle || reading; }
  base::Context ctx;
  base::CancelFunc cancel;
  unsigned version = 11;
  bool keepAlive = true;
  bool inHandler = false;
  bool closed = false;
};

}  // namespace

void httpServer::impl::accept() {
  // One accept is pending at a time and each path but the stopping one starts the next. Everything
  // here runs on the I/O thread, including the Owner, Privileged and Operator callbacks, so a slow
  // one delays all connections.
  acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      return self->accept();
    }
    bool closing = false;
    {
      std::lock_guard l(self->mu);
      closing = self->closing;
    }
    const tcpFourTuple tuple = tupleOf(sock);
    // The owner is taken once, before any byte of a request is read, and
    // kept with the connection. A socket its client has already let go of
    // names nobody, so closing early only loses the client its rights.
    std::optional<base::Result<uint32_t>> owner;
    uint64_t key = kNoOwnerLookup;
    int cls = kOthers;
    if (!closing && self->opts.Owner) {
      owner = self->opts.Owner(tuple);
      // A failed lookup puts the connection into the one bucket shared by all unknown owners. Its
      // class stays kOthers, since both rights need a known uid.
      key = *owner ? uint64_t{**owner} : kUnknownOwner;
      if (*owner && self->opts.Privileged && self->opts.Privileged(**owner)) {
        cls = kPrivileged;
      } else if (*owner && self->opts.Operator && self->opts.Operator(**owner)) {
        cls = kOperators;
      }
    }
    if (closing || !self->admit(key, cls)) {
      boost::system::error_code ig;
      sock.close(ig);  // over the limit: closed at once
      return self->accept();
    }
    {
      std::lock_guard l(self->mu);
      self->conns++;
    }
    auto s = std::make_shared<session>(self, std::move(sock), tuple, std::move(owner), key, cls);
    self->sessions.insert(s);
    s->start();
    self->accept();
  });
}

// Room for one more connection of this bucket in its part, closing one
// that loses no work when that makes it: the bucket's own oldest once it
// has its share, else one of the largest bucket that holds more than this
// one (idle before still sending, oldest first). False: no room.
bool httpServer::impl::admit(uint64_t key, int cls) {
  const size_t room = cls == kPrivileged ? opts.MaxConnections
                      : cls == kOperators ? opts.MaxOperatorConnections
                                          : opts.MaxConnections;
  // Privileged users and connections without a lookup have no share below the room; operators and
  // everyone else are held to MaxPerUser.
  const size_t share = key == kNoOwnerLookup || cls == kPrivileged ? room : opts.MaxPerUser;
  size_t used = 0;
  std::map<uint64_t, size_t> counts;
  for (const auto& s : sessions) {
    if (s->cls != cls) continue;
    used++;
    counts[s->key]++;
  }
  const size_t mine = counts[key];
  if (mine < share && used < room) return true;
  if (key == kNoOwnerLookup) return false;  // the plain limit, as without owners
  // Better: from a larger bucket, then idle, then waiting longest.
  auto better = [&](const session& a, const session& b) {
    if (counts[a.key] != counts[b.key]) return counts[a.key] > counts[b.key];
    if (a.idle != b.idle) return a.idle;
    return a.since < b.since;
  };
  const bool own = mine >= share;
  std::shared_ptr<session> victim;
  for (const auto& s : sessions) {
    if (s->cls != cls || !s->evictable()) continue;
    if (own ? s->key != key : (s->key == key || counts[s->key] <= mine)) continue;
    if (!victim || better(*s, *victim)) victim = s;
  }
  if (!victim) return false;
  // The close is synchronous and lowers conns at once, so the caller can add the new connection
  // without passing the limit.
  victim->close();
  return true;
}

void httpServer::impl::closeSessions(bool all) {
  // Collected first because close() erases from sessions, which would break the loop over it.
  std::vector<std::shared_ptr<session>> victims;
  for (const auto& s : sessions) {
    if (all || !s->inHandler) victims.push_back(s);
  }
  for (auto& s : victims) s->close();
}

httpServer::httpServer(httpServerOptions opts) : impl_(std::make_shared<impl>(std::move(opts))) {}

namespace {
// The pool, taken out under the lock that submissions hold; joined by the caller.
template <class Impl>
std::unique_ptr<TaskPool> takePool(Impl& s) {
  // Leaves a null pool behind, which dispatch checks under the same lock. Joining under it would
  // stall the I/O thread in dispatch or finishHandler.
  std::lock_guard l(s.mu);
  return std::move(s.pool);
}
}  // namespace

// Without an earlier Shutdown this gives running requests no grace, but still waits for their
// handlers to return.
httpServer::~httpServer() { (void)Shutdown(std::chrono::milliseconds(0)); }

base::Error httpServer::Listen(int port) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  // Set up in a local acceptor and moved in only when all steps worked, so a failed Listen leaves
  // the server's own untouched.
  tcp::acceptor a(impl_->ioc);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) return base::Error::New("bind: " + base::ToLower(ec.message()));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New("listen: " + base::ToLower(ec.message()));
  impl_->acceptor = std::move(a);
  // Read back from the socket because port 0 lets the system choose one; precheck compares Host
  // with this number.
  impl_->port = impl_->acceptor.local_endpoint().port();
  return {};
}

int httpServer::Port() const { return impl_->port; }

size_t httpServer::Connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->conns;
}

void httpServer::Serve() {
  auto self = impl_;
  asio::post(self->ioc, [self] { self->accept(); });
  self->thread = std::thread([self] {
    // An exception leaves run() without stopping the context, so it can be entered again directly.
    // A normal return means no work is left and ends the thread.
    for (;;) {
      try {
        self->ioc.run();
        return;
      } catch (const std::exception&) {
        // a handler threw: keep serving
      }
    }
  });
}

base::Error httpServer::Shutdown(std::chrono::milliseconds grace) {
  auto s = impl_;
  {
    std::lock_guard l(s->mu);
    // A second call returns at once without an error, even if the first is still waiting.
    if (s->shutdown) return {};
    s->shutdown = true;
    s->closing = true;
  }
  // Serve was never called, so no thread would run posted work; the parts are released right here.
  if (!s->thread.joinable()) {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->work.reset();
    takePool(*s).reset();
    return {};
  }
  // The acceptor and the sessions belong to the I/O thread, so closing is posted to it. Sessions
  // with a request in a handler are spared for the grace period.
  asio::post(s->ioc, [s] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->closeSessions(false);
  });
  base::Error err;
  {
    std::unique_lock l(s->mu);
    if (!s->cv.wait_for(l, grace, [&] { return s->busy == 0; })) {
      err = base::Error::New("context deadline exceeded");
    }
    s->forced = true;
  }
  // Cancelled before the pool is joined, so handlers that watch their context can stop early; the
  // join waits for the others however long they take.
  s->cancel();
  takePool(*s).reset();  // joins the handlers; their replies are posted and dropped below
  asio::post(s->ioc, [s] { s->closeSessions(true); });
  // With the guard gone and the sessions closed, run() runs out of work and the join below can
  // finish.
  s->work.reset();
  s->thread.join();
  // Whatever is still queued holds sessions; dropping it breaks the cycles.
  s->ioc.restart();
  // The context stopped when run() returned, so it needs the restart before poll() can run what is
  // left.
  s->ioc.poll();
  s->sessions.clear();
  return err;
}

}  // namespace rodiravo::agent
