// Tests' HTTP servers on loopback (cpp-httplib), started the one way every
// fake does.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace rodiravo::base::testing {

// Binds srv to a free loopback port, serves it on thread and returns the
// port once it accepts. A starved client (a sanitizer, or wine on a loaded
// machine) can leave a big answer unread for seconds, and httplib's 5 s
// write limit then cut the answer short: a fake waits as long as a test may.
inline int ServeOnLoopback(httplib::Server& srv, std::thread& thread) {
  srv.set_write_timeout(120, 0);
  const int port = srv.bind_to_any_port("127.0.0.1");
  thread = std::thread([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace rodiravo::base::testing
