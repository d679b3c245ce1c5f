#include "cmd/rodiravo/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

#include "internal/agent/api_caller.hpp"
#include "internal/agent/ipc_port.hpp"
#include "internal/base/format.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::cli {

const PlatformTexts& WindowsTexts() {
  static const PlatformTexts t{"daemon not running (start: sc.exe start rodiravo)", "Restart-Service rodiravo",
                               "%s is not writable; run the update from an Administrator prompt"};
  return t;
}

const PlatformTexts& LinuxTexts() {
  static const PlatformTexts t{"daemon not running (start: systemctl start rodiravo)", "systemctl restart rodiravo",
                               "%s is not writable; run the update as root"};
  return t;
}

const base::Error& ErrDaemonUnreachable() {
  static const base::Error& e = base::Error::Sentinel(Texts().daemonDown);
  return e;
}

std::string ControlBaseURL() {
  // Said once: the tray asks for every request.
  static std::atomic<bool> reported{false};
  const std::string port = agent::FindIPCPort([](const std::string& why) {
    // exchange returns the earlier value, so of several threads reporting at once just one prints.
    if (reported.exchange(true)) return;
    std::cerr << "rodiravo: " << why << "\n";
    std::cerr.flush();
  });
  return "http://127.0.0.1:" + port;
}

base::Error CheckControlConnection(const base::HttpConnection& c, std::chrono::milliseconds wait) {
  // The shorter limit wins: a 60 s request gives up the check after 5 s, a 2 s request after 2 s.
  return agent::CheckDaemonConnection(c.local_ip, c.local_port, c.peer_ip, c.peer_port, std::min(wait, kOwnerWait));
}

namespace detail {

base::Error exchange(const std::string& method, const std::string& base, const std::string& path,
                     std::chrono::milliseconds timeout, std::function<base::Error(const nlohmann::json&)> decode) {
  const bool post = method == "POST";
  base::HttpClientOptions opts;
  opts.timeout = timeout;
  opts.max_body_bytes = post ? kPostCap : kGetCap;
  // Bytes past the cap are not read; the cut body then fails to decode.
  opts.truncate_body = true;
  // The connection that carries the request is the one checked: a
  // listener seen before connecting may be gone, and another in its place.
  base::Error refused;
  opts.on_connected = [&](const base::HttpConnection& c) {
    refused = CheckControlConnection(c, timeout);
    return refused;
  };
  base::HttpClient client(opts);
  base::HttpRequest req;
  req.method = method;
  req.url = base + path;
  if (post) req.headers.emplace_back("X-Norvale-Control", "1");
  base::Result<base::HttpResponse> resp = client.Do(base::Background(), req);
  // Just this refusal ends the process; another one ends as ErrDaemonUnreachable below. _exit
  // flushes no stdio buffers, hence the flushes before it.
  if (!resp && refused && base::Is(refused, agent::ErrForeignDaemon())) {
    std::cerr << "rodiravo: " << refused.Text() << "\n";
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(2);
  }
  if (!resp) return ErrDaemonUnreachable();
  // The query is cut from the name, so /api/ping?count=3 is reported as /api/ping.
  if (resp->status == 404) {
    std::string route = path.substr(0, path.find('?'));
    return base::Errorf("the running daemon is older than this CLI and has no %s; restart it to load the installed version (%s)",
                        route, Texts().restartHint);
  }
  base::Result<nlohmann::json> j = base::ParseJSON(resp->body);
  // The status does not stop decoding: a 409 whose JSON fits the reply type succeeds here, and the
  // caller reads its ok field.
  base::Error err = j ? decode(*j) : j.error();
  if (!err) return {};
  if (!post && resp->status == 200) return base::Errorf("decode daemon response: %w", err);
  return base::Errorf("daemon returned HTTP %d: %s", resp->status, std::string(base::TrimSpace(resp->body)));
}

}  // namespace detail

std::vector<std::string> reorderFlags(const std::vector<std::string>& args) {
  std::vector<std::string> flags, pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      pos.insert(pos.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      flags.push_back(a);
      std::string name = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
      // The value moves with its flag even when it starts with a dash: -c -1 stays a pair. A flag
      // at the end of the list stands alone.
      if (name.find('=') == std::string::npos && name != "json" && i + 1 < args.size()) {
        flags.push_back(args[++i]);
      }
      continue;
    }
    pos.push_back(a);
  }
  flags.insert(flags.end(), pos.begin(), pos.end());
  return flags;
}

}  // namespace rodiravo::cli
