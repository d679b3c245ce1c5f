/*
 * Adapts the program's HTTP client to the StreamGet shape: the reply's status and length go to
 * onHead, the body pieces to onBody, and the transfer's error is returned.
 */
#include "internal/update/stream_get.hpp"

#include <charconv>

#include "internal/base/strings.hpp"

namespace rodiravo::update {

StreamGet defaultStreamGet(std::shared_ptr<base::HttpClient> client) {
  // The captured shared pointer keeps the client alive as long as the returned function.
  return [client](const base::Context& ctx, const std::string& url,
                  const std::function<base::Error(const StreamHead&)>& onHead,
                  const std::function<base::Error(std::string_view)>& onBody) -> base::Error {
    base::HttpStream s;
    s.on_reply = [&](const base::HttpResponse& head) -> base::Error {
      StreamHead h;
      h.Status = head.status;
      const std::string header = head.Header("Content-Length");
      std::string_view len = base::TrimSpace(header);
      int64_t n = -1;
      // A missing or unreadable length leaves ContentLength at -1, which means not announced.
      if (!len.empty() && std::from_chars(len.data(), len.data() + len.size(), n).ec == std::errc()) {
        h.ContentLength = n;
      }
      return onHead(h);
    };
    s.sink = onBody;
    // The client's overall limit covers the whole body, as for every other request.
    s.timeout = client->Options().timeout;
    auto r = client->Stream(ctx, {"GET", url, {}, ""}, s);
    return r.error();
  };
}

}  // namespace rodiravo::update
