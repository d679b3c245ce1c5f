// The one HTTP(S) client wrapper every outbound call goes through (libcurl).
// Every request has a total time-out, a cap on the reply body, TLS with
// certificate and host-name verification (always on), redirects only when
// the client allows them, and the proxy the environment names. Names are
// resolved by LookupHost under the request's context, so a resolver that
// never answers cannot hold a call past its time-out or cancellation. A
// client is safe to share between threads; connections and TLS sessions are
// kept per idle transfer slot, never shared by transfers running at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when non-empty or when the method is POST/PUT/PATCH
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;     // headers of the final reply
  std::string body;        // at most the client's body cap
  bool truncated = false;  // the reply went on past the cap (truncating clients only)

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Both ends of a connection a request is about to use.
struct HttpConnection {
  std::string local_ip;
  int local_port = 0;
  std::string peer_ip;
  int peer_port = 0;
};

struct HttpClientOptions {
  // Whole request: connecting, sending, redirects and reading the body.
  std::chrono::milliseconds timeout{15000};
  // Largest reply body kept.
  std::size_t max_body_bytes = 1 << 20;
  // true: a longer body is cut at the cap and `truncated` set; false: the
  // request fails with "http response body exceeds N bytes".
  bool truncate_body = false;
  // 0: a 3xx reply is returned as it is. Redirects never leave https.
  int max_redirects = 0;
  // Trust anchors (PEM) used in place of the system store; tests only.
  std::string ca_file;
  std::string user_agent;
  // Asked once a connection is up (new or reused), before any byte of the
  // request is sent on it; an error ends the request with that error as
  // the cause, and nothing is sent.
  std::function<Error(const HttpConnection&)> on_connected;
};

// How far a streamed exchange has come; a total is -1 while unknown.
struct HttpProgress {
  std::uint64_t sent = 0;
  std::int64_t send_total = -1;
  std::uint64_t received = 0;
  std::int64_t receive_total = -1;
};

// A request whose reply body goes to a sink as it arrives, with no cap, and
// whose request body may come from a source (for files of any size).
struct HttpStream {
  // Called once per final reply, before its first body byte (or at its end
  // when the body is empty), with the status and headers. An error stops
  // the transfer and is returned.
  std::function<Error(const HttpResponse& head)> on_reply;
  // Receives the final reply's body piece by piece (bodies of redirects
  // followed never reach it). An error stops the transfer and is returned.
  std::function<Error(std::string_view chunk)> sink;
  // When set, the request body is read from here instead of `body`: the
  // bytes put in buf (at most len), 0 at its end. A 307/308 redirect of
  // such a request is returned as it is, the body cannot be sent again.
  std::function<Result<std::size_t>(char* buf, std::size_t len)> source;
  // Size of what `source` gives; -1: unknown, sent chunked.
  std::int64_t source_size = -1;
  // Called after every piece sent or received.
  std::function<void(const HttpProgress&)> progress;
  // Each exchange (one request and its whole reply, for every redirect
  // hop anew) ends after this long; zero or less: no limit.
  std::chrono::milliseconds timeout{120000};
  // Redirects followed (never from https to http); 0: 3xx returned as is.
  int max_redirects = 10;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the reply. A non-2xx status is not an error.
  // Failures read `<Method> "<url>": <cause>` (the URL quoted as %q, any
  // password as "xxxxx"); the end of ctx gives its error ("context
  // canceled" / "context deadline exceeded") as the cause.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  // The streaming form: the reply's body goes to stream.sink (the returned
  // response has an empty body), the client's body cap and time-out do not
  // apply, stream.timeout and stream.max_redirects do. Errors read as Do's;
  // a reply cut short is an error after the sink got what arrived.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req, const HttpStream& stream) const;

  const HttpClientOptions& Options() const { return opts_; }

 private:
  struct Pool;
  Result<HttpResponse> run(const Context& ctx, const HttpRequest& req, const HttpStream* stream) const;
  // One request without redirects: the reply and the redirect target.
  Result<std::pair<HttpResponse, std::string>> transfer(const Context& ctx, const Context& rctx,
                                                       const std::string& method, const std::string& url,
                                                       const HttpHeaders& headers, const std::string& body,
                                                       const HttpStream* stream, bool followRedirects) const;
  HttpClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

// The proxy URL the environment names for a request to `url` (Go's rules:
// HTTPS_PROXY/https_proxy for https and wss, HTTP_PROXY/http_proxy for http
// and ws, NO_PROXY/no_proxy exclusions, loopback and localhost never
// proxied). Empty text means a direct connection.
std::string ProxyForURL(std::string_view url);

// The URL with any password of its user part replaced by "xxxxx" (Go's
// url.Redacted), for error texts and logs.
std::string RedactURL(std::string_view url);

// Form body: keys in byte order, values query-escaped.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

// Query escaping: letters, digits and "-_.~" kept, blank as "+", every other
// byte as %XX with upper-case hex digits.
std::string QueryEscape(std::string_view s);

}  // namespace rodiravo::base
