/*
 * Sends HTTP requests through libcurl's multi interface, either buffering the reply (Do) or
 * passing it to callbacks (Stream). Both enter run, which follows redirects itself and calls
 * transfer once per hop. transfer picks the proxy, resolves the name under the request's context,
 * takes a slot from the pool and drives it until the exchange finishes or the context ends. The
 * libcurl callbacks share one Transfer on transfer's stack, where they collect the reply and any
 * error. Proxy selection, URL redaction and form encoding are free functions.
 */
#include "internal/base/http_client.hpp"

#include "internal/base/curl_api_internal.hpp"
#include "internal/base/env.hpp"
#include "internal/base/netip.hpp"
#include "internal/base/resolver.hpp"
#include "internal/base/sockets.hpp"
#include "internal/base/strings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

namespace rodiravo::base {

namespace {

// std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F may
// become; hence the cast through unsigned char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// onHeader relies on CR and LF being stripped too, because header lines arrive with their line
// ending attached.
std::string trim(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A variable that is set but empty counts as absent, so the second name is still tried.
std::string getEnvAny(const char* a, const char* b) {
  if (std::string v = Getenv(a); !v.empty()) return v;
  return Getenv(b);
}

// Scheme, host (no brackets) and port of a URL; enough for proxy choice.
struct HostPort {
  // Lower case, like host, so that later comparisons can use plain ==.
  std::string scheme;
  std::string host;
  // Text as written, not checked to be a number, or the scheme's default; empty for a scheme
  // without a default here.
  std::string port;
};

std::optional<HostPort> splitURL(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  HostPort hp;
  hp.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user info, so an "@" inside a password does not spill into the host.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Brackets come before the colon search, since an IPv6 address is itself full of colons.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') hp.port = std::string(rest.substr(1));
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    hp.host = std::string(rest.substr(0, colon));
    hp.port = std::string(rest.substr(colon + 1));
  } else {
    hp.host = std::string(rest);
  }
  hp.host = lower(hp.host);
  // NO_PROXY entries with a port and the CURLOPT_RESOLVE entry both need a concrete port, even
  // when the URL leaves it out.
  if (hp.port.empty()) {
    if (hp.scheme == "https" || hp.scheme == "wss") hp.port = "443";
    else if (hp.scheme == "http" || hp.scheme == "ws") hp.port = "80";
  }
  return hp;
}

// An IPv4 or IPv6 literal as 16 bytes (IPv4 mapped), or nothing.
std::optional<std::array<unsigned char, 16>> parseIP(const std::string& s, bool* is4 = nullptr) {
  std::array<unsigned char, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // The two 0xff bytes give the mapped form, so an IPv4 address and its ::ffff: spelling yield
    // equal arrays; is4 tells them apart where that matters.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (is4) *is4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    if (is4) *is4 = false;
    return out;
  }
  return std::nullopt;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  bool is4 = false;
  auto ip = parseIP(host, &is4);
  if (!ip) return false;
  if (is4) return (*ip)[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == kV6Loop;
}

// cidr must contain a slash, which the caller has checked: the address part and the position of
// the bit count both depend on it.
bool prefixContains(const std::string& cidr, const std::string& host) {
  const auto slash = cidr.find('/');
  bool netIs4 = false, hostIs4 = false;
  auto net = parseIP(cidr.substr(0, slash), &netIs4);
  auto ip = parseIP(host, &hostIs4);
  // Both families share one 16-byte form, so without the family check a range such as ::/0 would
  // match IPv4 hosts as well.
  if (!net || !ip || netIs4 != hostIs4) return false;
  char* end = nullptr;
  long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
  if (*end != '\0' || bits < 0 || bits > (netIs4 ? 32 : 128)) return false;
  // An IPv4 prefix sits behind 96 fixed bits. For /12 the total is 108: the loop compares 13 whole
  // bytes, then byte 13 with 4 bits left and the mask 0xf0.
  if (netIs4) bits += 96;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if (((*net)[i] & mask) != ((*ip)[i] & mask)) return false;
  }
  return true;
}

// Walks the comma-separated list and stops at the first entry that fits: "*", a CIDR range, an IP
// address or a host name. hp.host must already be lower case, because entries are lowered before
// the comparison.
bool excludedByNoProxy(const HostPort& hp, const std::string& noProxy) {
  size_t start = 0;
  // After the last entry start becomes size() + 1, which ends the loop; an empty list gives one
  // empty entry, which is skipped.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = lower(trim(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (prefixContains(entry, hp.host)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    // A bare IPv6 literal must be recognised before the colon search, or its last group would be
    // taken for a port.
    if (!parseIP(entry)) {
      if (entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string::npos) continue;
        ehost = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
      } else if (const auto colon = entry.rfind(':'); colon != std::string::npos) {
        ehost = entry.substr(0, colon);
        eport = entry.substr(colon + 1);
      }
    }
    // An entry without a port covers every port; one ending in :8080 does not apply to a request
    // on 443.
    if (!eport.empty() && eport != hp.port) continue;
    if (parseIP(ehost)) {
      // Comparing parsed bytes makes different spellings of one address equal. When the request's
      // host is a name, parseIP gives nothing and the entry does not match.
      if (parseIP(ehost) == parseIP(hp.host)) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches subdomains but not example.com itself;
    // a plain "example.com" matches both.
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    bool matchHost = false;
    if (ehost.front() != '.') {
      matchHost = true;
      // The leading dot keeps the suffix test on a label boundary: example.com matches
      // a.example.com but not badexample.com.
      ehost.insert(ehost.begin(), '.');
    }
    if (hp.host.size() >= ehost.size() &&
        hp.host.compare(hp.host.size() - ehost.size(), ehost.size(), ehost) == 0)
      return true;
    if (matchHost && hp.host == ehost.substr(1)) return true;
  }
  return false;
}

// POST becomes Post, the word that opens error texts, followed by the quoted URL.
std::string titleMethod(std::string_view m) {
  std::string out = lower(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect that can be followed: 307/308 send the body again, which a
// streamed source cannot.
bool followable(long status, bool hasSource) {
  // hasSource describes the current hop, not the original request: once run has turned an upload
  // into a GET, a later 307 can be followed.
  return isRedirect(status) && !(hasSource && (status == 307 || status == 308));
}

// State of one exchange, handed to the libcurl callbacks as their user pointer. They run inside
// multi_perform on the calling thread, so no lock is needed. libcurl accepts just a return code
// from them, so the actual error is stored here for transfer to report.
struct Transfer {
  // Limit in bytes for a buffered body; a streamed one is not measured against it.
  std::size_t cap = 0;
  // Decides what an overflow means: keep the first cap bytes as a success, or fail the request.
  bool truncate = false;
  bool overflow = false;
  HttpResponse resp;
  // Streaming only.
  const HttpStream* stream = nullptr;
  // Borrowed from the pool slot, which cleans it up.
  CURL* easy = nullptr;
  bool follow = false;  // redirects may be followed
  bool hasSource = false;
  bool decided = false;  // whether this reply's body is discarded is known
  bool discard = false;  // a redirect that will be followed
  bool headSent = false;
  // Error from the caller's source, sink or on_reply.
  Error streamErr;
  HttpProgress prog;
  const std::function<Error(const HttpConnection&)>* onConnected = nullptr;
  Error connectErr;
};

// libcurl calls this when the connection is ready but the request has not been sent, so an error
// from on_connected stops the exchange before the request goes out.
int onPrereq(void* clientp, char* peerIP, char* localIP, int peerPort, int localPort) {
  auto* t = static_cast<Transfer*>(clientp);
  // An exception must not unwind through libcurl's C frames, so it becomes an error that transfer
  // returns later.
  try {
    t->connectErr = (*t->onConnected)(HttpConnection{localIP ? localIP : "", localPort, peerIP ? peerIP : "", peerPort});
  } catch (const std::exception& e) {
    t->connectErr = Error::New(std::string("panic: ") + e.what());
  }
  return t->connectErr ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Settles once per exchange whether this body belongs to a redirect that run will follow. It is
// called on the first streamed chunk, or by transfer at the end when no chunk came.
void decide(Transfer* t) {
  if (t->decided) return;
  t->decided = true;
  long status = 0;
  Curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // on_reply sees resp before transfer stores the final status, so the status has to be filled in
  // here.
  t->resp.status = static_cast<int>(status);
  // The headers are complete by the first body byte; libcurl's redirect
  // URL is only known at the end.
  const bool hasLoc = !t->resp.Header("Location").empty();
  t->discard = t->follow && hasLoc && followable(status, t->hasSource);
}

// Calls on_reply at most once per exchange and ahead of the first sink call; headSent is set
// first, so a failing callback is not called again. False means that the error is in streamErr.
bool sendHead(Transfer* t) {
  if (t->headSent || t->discard) return true;
  t->headSent = true;
  if (t->stream->on_reply) {
    if (Error e = t->stream->on_reply(t->resp)) {
      t->streamErr = e;
      return false;
    }
  }
  return true;
}

size_t onStreamBody(Transfer* t, char* data, size_t len) {
  decide(t);
  // Claiming the whole length keeps the transfer going: the redirect's body is drained without
  // reaching the sink or the progress count.
  if (t->discard) return len;
  // Returning fewer bytes than were given makes libcurl abort, which is how the zeros in this
  // function stop a transfer.
  if (!sendHead(t)) return 0;
  if (t->stream->sink) {
    if (Error e = t->stream->sink(std::string_view(data, len))) {
      t->streamErr = e;
      return 0;
    }
  }
  t->prog.received += len;
  // A negative total means unknown. libcurl reports -1 when the reply has no length, so the total
  // then stays negative and is asked for again with the next chunk.
  if (t->prog.receive_total < 0) {
    curl_off_t cl = -1;
    if (Curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) {
      t->prog.receive_total = static_cast<std::int64_t>(cl);
    }
  }
  if (t->stream->progress) t->stream->progress(t->prog);
  return len;
}

// Feeds an upload from the caller's source; a return of 0 tells libcurl that the body has ended.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto r = t->stream->source(buf, size * n);
  if (!r) {
    t->streamErr = r.error();
    return CURL_READFUNC_ABORT;
  }
  // Keeps the count within the buffer libcurl offered, even if the source claims more.
  const size_t got = std::min(*r, size * n);
  t->prog.sent += got;
  if (t->stream->progress && got > 0) t->stream->progress(t->prog);
  return got;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->stream) return onStreamBody(t, data, len);
  // min keeps the subtraction from wrapping. With cap 10 and 8 bytes held, room is 2: a chunk of 5
  // adds 2 bytes and sets overflow. A body of exactly cap bytes does not overflow.
  const size_t room = t->cap - std::min(t->cap, t->resp.body.size());
  if (len > room) {
    t->resp.body.append(data, room);
    t->overflow = true;
    return 0;  // stop the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

// libcurl passes one complete header line per call. Through a proxy tunnel the proxy's own CONNECT
// reply arrives first, and the reset at the next status line drops its headers.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp.headers.clear();  // a new reply (redirect, 100-continue)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon leaves later ones in the value, as in a Location with a full
    // URL.
    t->resp.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Wakes a multi handle from a context's done callback, safely against the
// handle being torn down at the same moment.
struct Waker {
  std::mutex mu;
  // Read and cleared under mu. Null means the loop is over, so a late callback does nothing.
  CURLM* multi = nullptr;
};

}  // namespace

// Idle transfer slots keep their connections (held by the multi handle)
// and their TLS sessions for the next request. Nothing is shared between
// slots, so transfers running at once never touch one session cache.
struct HttpClient::Pool {
  struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Either handle may be null when take failed halfway. The easy handle goes first, the order
    // libcurl asks for.
    ~Slot() {
      if (easy) Curl().easy_cleanup(easy);
      if (multi) Curl().multi_cleanup(multi);
    }
  };
  // Bounds idle slots, not running ones: a fifth transfer at once still gets a new slot, which is
  // destroyed on return if four are already idle.
  static constexpr size_t kMaxIdle = 4;

  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  // The caller owns the slot alone until give. Null means that libcurl could not create a handle.
  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        // Resets the options, including pointers into the previous Transfer, but keeps open
        // connections and the session cache.
        Curl().easy_reset(s->easy);
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = Curl().multi_init();
    s->easy = Curl().easy_init();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }
  // With the pool full, s is simply destroyed on return, which closes its connections.
  void give(std::unique_ptr<Slot> s) {
    std::lock_guard lk(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
  }
};

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {}

// No request may still be running at this point, because transfer hands its slot back to pool_
// when it ends.
HttpClient::~HttpClient() { pool_->idle.clear(); }

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string HttpResponse::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

namespace {

// "host:port:addr,addr" for CURLOPT_RESOLVE, so libcurl never runs a
// resolver of its own (its threaded one outlives cancellation).
Result<std::string> resolveEntry(const Context& ctx, const std::string& host, const std::string& port) {
  auto addrs = LookupHost(ctx, host);
  if (!addrs) return addrs.error();
  std::string entry = host + ":" + port + ":";
  for (size_t i = 0; i < addrs->size(); ++i) {
    if (i > 0) entry.push_back(',');
    const netip::Addr& a = (*addrs)[i];
    // Brackets keep the colons of an IPv6 address apart from those that separate the fields of the
    // entry.
    entry += a.Is6() ? "[" + a.WithZone("").String() + "]" : a.String();
  }
  return entry;
}

// Go drops credentials when a redirect leaves the original host.
bool sensitiveHeader(const std::string& name) {
  const std::string n = lower(name);
  return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2";
}

// libcurl asks before it starts a resolver of its own: every name it needs
// has been resolved above, so any other is refused.
int refuseResolver(void*, void*, void*) { return 1; }

}  // namespace

std::string RedactURL(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::string_view rest = url.substr(sep + 3);
  // A user name ends at the first ":"; one that meets "/", "?" or "#" first
  // has no password.
  const auto colon = rest.find_first_of(":/?#");
  if (colon == std::string_view::npos || rest[colon] != ':') return std::string(url);
  // A well-formed authority ends at the first "/", "?" or "#"; a password
  // holding one of them unencoded runs on to the last "@" of the URL, so a
  // client that misreads it never shows a piece of it.
  auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  // An "@" that leaves an empty host is not taken as the end. In "u:p@/x@host/" the first one is
  // followed by "/", so the search over the whole rest finds the last and hides "p@/x".
  if (at == std::string_view::npos || at < colon || at + 1 == rest.size() ||
      std::string_view("/?#").find(rest[at + 1]) != std::string_view::npos) {
    at = rest.rfind('@');
  }
  // No "@" behind the first colon means that the colon starts a port, as in host:8443 or
  // u@host:8443.
  if (at == std::string_view::npos || at < colon) return std::string(url);
  std::string out(url.substr(0, sep + 3 + colon + 1));
  out.append("xxxxx");
  out.append(rest.substr(at));
  return out;
}

namespace {

// A time-out of zero or less means none, as in Go; a huge one saturates.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  // The longest time-out that nanoseconds can hold; without the cap the cast below would overflow.
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  // time_point::max() stands for "no deadline"; transfer compares against it and then gives
  // libcurl no time-out.
  return timeout <= std::chrono::milliseconds::zero()
             ? std::chrono::steady_clock::time_point::max()
             : SaturatingAdd(std::chrono::steady_clock::now(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(timeout, kLongest)));
}

struct CancelOnExit {
  CancelFunc f;
  ~CancelOnExit() { f(); }
};

}  // namespace

// With a null stream, onBody collects the reply in resp.body, and the client's own time-out and
// redirect limit apply.
Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  return run(ctx, req, nullptr);
}

// Time-out and redirect limit come from stream. The returned body stays empty, because the chunks
// went to the sink.
Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req, const HttpStream& stream) const {
  return run(ctx, req, &stream);
}

Result<HttpResponse> HttpClient::run(const Context& ctx, const HttpRequest& req, const HttpStream* stream) const {
  // Buffered: one deadline for the whole request; streamed: one per exchange.
  const int maxRedirects = stream ? stream->max_redirects : opts_.max_redirects;
  auto [wctx, wcancel] = WithDeadline(ctx, stream ? std::chrono::steady_clock::time_point::max()
                                                  : deadlineAfter(opts_.timeout));
  CancelOnExit cancelWhole{wcancel};
  bool withSource = stream && stream->source;

  std::string method = req.method;
  // transfer compares the method with upper-case GET, HEAD, POST and PUT.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method.empty()) method = "GET";
  std::string url = req.url;
  std::string body = req.body;
  HttpHeaders headers = req.headers;
  const auto first = splitURL(req.url);
  for (int hop = 0;; ++hop) {
    Context rctx = wctx;
    CancelFunc hopCancel;
    // Each hop gets its full time-out from now, derived from ctx so that the caller's cancellation
    // still applies.
    if (stream) std::tie(rctx, hopCancel) = WithDeadline(ctx, deadlineAfter(stream->timeout));
    CancelOnExit cancelHop{hopCancel};
    HttpStream hopStream;
    if (stream) {
      // Copied because a hop that has become a GET must lose its source while the caller's stream
      // stays untouched.
      hopStream = *stream;
      if (!withSource) hopStream.source = nullptr;
    }
    // ctx goes along with rctx so that transfer can tell the caller's cancellation or deadline
    // from the client's own time-out.
    auto r = transfer(ctx, rctx, method, url, headers, body, stream ? &hopStream : nullptr, maxRedirects > 0);
    if (!r) return r.error();
    // A limit of zero or less returns the redirect reply itself. A redirect status without a
    // target URL is also a final reply.
    if (maxRedirects <= 0 || !followable(r->first.status, withSource) || r->second.empty()) {
      return std::move(r->first);
    }
    const std::string next = r->second;
    const std::string op = titleMethod(method) + " " + Quote(RedactURL(next));
    // With a limit of 3, the replies of hops 0, 1 and 2 are followed; a fourth reply that still
    // redirects is an error.
    if (hop >= maxRedirects) {
      return Error::New(op + ": stopped after " + std::to_string(maxRedirects) + " redirects");
    }
    const auto from = splitURL(url);
    const auto to = splitURL(next);
    if (!to || (to->scheme != "http" && to->scheme != "https")) return Error::New(op + ": unsupported redirect");
    // Measured against the first URL, not the previous hop: a request begun on https stays on
    // https, while going from http to https is allowed.
    if (first && first->scheme == "https" && to->scheme != "https") {
      return Error::New(op + ": redirect from https to " + to->scheme + " refused");
    }
    const long status = r->first.status;
    // The body is dropped here, so its Content-Type goes with it. 307 and 308 keep method and
    // body.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
      withSource = false;
      std::erase_if(headers, [](const auto& h) { return lower(h.first) == "content-type"; });
    }
    // The headers are erased for the rest of the chain; a redirect back to the first host does not
    // restore them.
    if (from && to->host != from->host) {
      std::erase_if(headers, [](const auto& h) { return sensitiveHeader(h.first); });
    }
    url = next;
  }
}

// Performs one exchange and returns the reply with the redirect URL, empty if there is none.
// Validation and name lookup come before the pool, so a request refused there takes no slot.
Result<std::pair<HttpResponse, std::string>> HttpClient::transfer(const Context& ctx, const Context& rctx,
                                                                  const std::string& method, const std::string& url,
                                                                  const HttpHeaders& headers,
                                                                  const std::string& body,
                                                                  const HttpStream* stream,
                                                                  bool followRedirects) const {
  const std::string op = titleMethod(method) + " " + Quote(RedactURL(url));
  const auto fail = [&](std::string cause) { return Error::New(op + ": " + cause); };
  // Works out who ended the request: an error of the caller's ctx first, then the caller's
  // deadline if it is no later than rctx's, else the client's time-out. rctx comes from
  // WithDeadline in run, so its deadline is read without a test.
  const auto ctxFail = [&]() -> Error {
    if (Error e = ctx.Err()) return Error::WithCauses(op + ": " + e.Text(), {e});
    // libcurl's clock may run out a moment before ours: the earlier deadline decides.
    if (ctx.Deadline() && *ctx.Deadline() <= *rctx.Deadline()) {
      return Error::WithCauses(op + ": " + ErrDeadlineExceeded.Text(), {ErrDeadlineExceeded});
    }
    return Error::WithCauses(op + ": " + ErrDeadlineExceeded.Text() + " (Client.Timeout exceeded while awaiting headers)",
                             {ErrDeadlineExceeded});
  };
  if (rctx.IsDone()) return ctxFail();
  const auto hp = splitURL(url);
  if (!hp || (hp->scheme != "http" && hp->scheme != "https") || hp->host.empty()) {
    return fail("unsupported or malformed URL");
  }
  for (const auto& [k, v] : headers) {
    // A line break in a value would begin another header line, and a colon in a name would shift
    // the border between name and value.
    if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return fail("invalid header");
    }
  }

  // Names are resolved here, bound to the request's context; the proxy's
  // name when one is used (it resolves the target), else the target's.
  const std::string proxy = ProxyForURL(url);
  std::string resolveHost = hp->host;
  std::string resolvePort = hp->port;
  long proxyPort = 0;
  if (!proxy.empty()) {
    const auto pp = splitURL(proxy);
    if (!pp || (pp->scheme != "http" && pp->scheme != "https") || pp->host.empty()) {
      return fail("proxyconnect tcp: unsupported proxy " + Quote(RedactURL(proxy)));
    }
    resolveHost = pp->host;
    resolvePort = pp->port;
    proxyPort = std::strtol(pp->port.c_str(), nullptr, 10);
  }
  // Has to precede the first Curl() call in this function; an empty string means success.
  if (const std::string& why = LoadCurl(); !why.empty()) return fail(why);
  curl_slist* resolveList = nullptr;
  // Declared ahead of slot, so the list is freed only after the slot has been given back or
  // destroyed.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolveGuard(nullptr, Curl().slist_free_all);
  if (!netip::ParseAddr(resolveHost)) {
    auto entry = resolveEntry(rctx, resolveHost, resolvePort);
    if (!entry) {
      // A lookup cut short by the context is reported as cancellation or time-out, not as a dial
      // failure.
      if (rctx.IsDone()) return ctxFail();
      return fail(std::string(proxy.empty() ? "dial tcp: " : "proxyconnect tcp: ") + entry.error().Text());
    }
    resolveList = Curl().slist_append(nullptr, entry->c_str());
    resolveGuard.reset(resolveList);
  }

  std::unique_ptr<Pool::Slot> slot = pool_->take();
  if (!slot) return fail("out of memory");
  CURL* h = slot->easy;
  CURLM* multi = slot->multi;

  Transfer t;
  t.cap = opts_.max_body_bytes;
  t.truncate = opts_.truncate_body;
  t.stream = stream;
  t.easy = h;
  t.follow = followRedirects;
  t.hasSource = stream && stream->source;
  if (stream) t.prog.send_total = t.hasSource ? stream->source_size : static_cast<std::int64_t>(body.size());
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The slot goes back to the pool only once nothing here reads its handle
  // any more (status, redirect URL, the streamed head): another transfer
  // may take it the moment it is back.
  bool reusable = false;
  // Runs on each return below. With reusable false it does nothing, and slot's destructor closes
  // the handles, so a half-finished connection is not used again. The error buffer is on this
  // stack frame and must be detached first.
  struct GiveBack {
    Pool& pool;
    std::unique_ptr<Pool::Slot>& slot;
    const bool& reusable;
    ~GiveBack() {
      if (!reusable) return;
      Curl().easy_setopt(slot->easy, CURLOPT_ERRORBUFFER, nullptr);
      pool.give(std::move(slot));
    }
  } giveBack{*pool_, slot, reusable};

  long timeoutMs = 0;  // none
  if (*rctx.Deadline() != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*rctx.Deadline() -
                                                                            std::chrono::steady_clock::now());
    // At least 1 ms, because libcurl reads 0 as no time-out: a deadline that has just passed must
    // not turn into an endless wait.
    timeoutMs = static_cast<long>(std::max(left, std::chrono::milliseconds(1)).count());
  }

  Curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which do not suit a program with several threads.
  Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  Curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!opts_.ca_file.empty()) Curl().easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
  Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed above, each hop resolved by us
  if (resolveList) Curl().easy_setopt(h, CURLOPT_RESOLVE, resolveList);
  if (resolveList) Curl().easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &refuseResolver);
  Curl().easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = direct
  Curl().easy_setopt(h, CURLOPT_NOPROXY, "");           // the choice above is final
  // libcurl would assume 1080 for an http proxy without a port, while splitURL filled in 80 and
  // the name was resolved for that port.
  if (proxyPort > 0) Curl().easy_setopt(h, CURLOPT_PROXYPORT, proxyPort);
  if (!proxy.empty() && !opts_.ca_file.empty()) Curl().easy_setopt(h, CURLOPT_PROXY_CAINFO, opts_.ca_file.c_str());
  if (!opts_.user_agent.empty()) Curl().easy_setopt(h, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  Curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  Curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  Curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (opts_.on_connected) {
    t.onConnected = &opts_.on_connected;
    Curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, &onPrereq);
    Curl().easy_setopt(h, CURLOPT_PREREQDATA, &t);
  } else {
    Curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
  }

  if (t.hasSource) {
    Curl().easy_setopt(h, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    Curl().easy_setopt(h, CURLOPT_READDATA, &t);
    Curl().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(stream->source_size));
    // UPLOAD makes libcurl send PUT, so another method has to be named.
    if (method != "PUT") Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    Curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Without this libcurl would wait for a body that a HEAD reply does not have.
    Curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      Curl().easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // libcurl does not copy this data; body belongs to run and outlives the exchange. The size is
    // given separately, so zero bytes inside the body do not cut it short.
    Curl().easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : headers) hdrs = Curl().slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = Curl().slist_append(hdrs, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdrGuard(hdrs, Curl().slist_free_all);
  Curl().easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  // Shared with the done callback, so the lock and the pointer stay valid even if the callback
  // runs late.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  Curl().multi_add_handle(multi, h);
  // The callback may run on another thread; multi_wakeup is the multi call that libcurl allows
  // from there.
  DoneRegistration reg = rctx.OnDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi) Curl().multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (Curl().multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // Messages are read before the context is checked, so a transfer that completes just as the
    // context ends counts as finished.
    while (CURLMsg* msg = Curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (rctx.IsDone()) break;
    // Socket activity or the waker ends the wait early; 1000 ms is the longest gap before the
    // context is checked again.
    Curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.Stop();
  {
    // Under the lock, a callback has either finished its wake-up or will find null. After this the
    // multi handle may be reused or destroyed.
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  Curl().multi_remove_handle(multi, h);
  // Both lists are freed on return, so a handle kept in the pool must not go on pointing at them.
  Curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  Curl().easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  // True after a DONE message, whether the transfer succeeded or failed; one that was cut short
  // gives up its slot.
  reusable = finished;

  // Errors stored by the callbacks go first: libcurl would only report that a callback aborted,
  // which hides the cause.
  if (t.connectErr) return Error::WithCauses(op + ": " + t.connectErr.Text(), {t.connectErr});
  if (t.streamErr) return Error::WithCauses(op + ": " + t.streamErr.Text(), {t.streamErr});
  if (!finished) {
    if (rctx.IsDone()) return ctxFail();
    return fail("transfer stopped");
  }
  long status = 0;
  Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string location;
  // libcurl has already resolved a relative Location against the URL. It owns the string, hence
  // the copy.
  if (char* loc = nullptr; Curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) location = loc;
  if (t.overflow) {
    if (!t.truncate) return fail("http response body exceeds " + std::to_string(t.cap) + " bytes");
    // onBody stopped the transfer on purpose, so the write error that libcurl reports for it is
    // replaced by success.
    result = CURLE_OK;
    t.resp.truncated = true;
  }
  if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT) return ctxFail();
    std::string cause = Curl().easy_strerror(result);
    if (errbuf[0]) cause += std::string(": ") + errbuf;
    return fail(cause);
  }
  t.resp.status = static_cast<int>(status);
  if (stream) {
    decide(&t);  // an empty body never reached the sink
    // Does nothing if the head has already gone out or the reply is a redirect about to be
    // followed.
    if (!sendHead(&t)) return Error::WithCauses(op + ": " + t.streamErr.Text(), {t.streamErr});
  }
  return std::pair<HttpResponse, std::string>{std::move(t.resp), std::move(location)};
}

// An empty result means a direct connection. Loopback targets skip the proxy whatever the
// environment says; otherwise the scheme picks the variable and NO_PROXY can still overrule it.
std::string ProxyForURL(std::string_view url) {
  const auto hp = splitURL(url);
  if (!hp || hp->host.empty() || isLoopback(hp->host)) return {};
  std::string proxy;
  if (hp->scheme == "https" || hp->scheme == "wss") {
    proxy = getEnvAny("HTTPS_PROXY", "https_proxy");
  } else if (hp->scheme == "http" || hp->scheme == "ws") {
    // Under CGI, HTTP_PROXY may come from a request header: ignore it there.
    if (!Getenv("REQUEST_METHOD").empty()) {
      proxy = Getenv("http_proxy");
    } else {
      proxy = getEnvAny("HTTP_PROXY", "http_proxy");
    }
  }
  proxy = trim(proxy);
  if (proxy.empty()) return {};
  if (excludedByNoProxy(*hp, getEnvAny("NO_PROXY", "no_proxy"))) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Encodes byte by byte in form style: a space becomes "+", so a literal "+" has to become %2B, and
// a two-byte UTF-8 letter becomes two escapes.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, since a byte from 0x80 up could otherwise give a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Takes fields by value because it sorts them. The sort is stable, so repeated keys keep their
// order: (b,1), (a,2), (b,0) gives a=2&b=1&b=0.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    // Even an empty key and value leave "=", so out is non-empty from the second pair on.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace rodiravo::base
