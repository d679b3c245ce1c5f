// A client of the public speed-test service (server list, choice, latency
// with jitter, download and upload on parallel connections). Every request
// goes through the given HTTP client. The service's endpoints are settings
// (NORVALE_SPEEDTEST_SERVERS_URL), so tests point it at a stand-in. One
// client runs one test at a time; its tests run their own worker threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/speedtest.hpp"
#include "internal/base/http_client.hpp"

namespace rodiravo::agent {

struct speedTestServer {
  std::string ID;
  std::string Name;
  std::string Sponsor;
  std::string URL;        // the upload endpoint; the others sit beside it
  double Distance = -1;   // km as the list gives it; -1 unknown
  double LatencyMS = 0;
  double JitterMS = 0;
  double DLSpeed = 0;     // bytes per second
  double ULSpeed = 0;     // bytes per second
};

// The server list's JSON (an array of objects); entries without an http(s)
// URL are left out. At most 1000 entries are kept.
base::Result<std::vector<speedTestServer>> parseSpeedTestServers(std::string_view body);

// The list endpoint: NORVALE_SPEEDTEST_SERVERS_URL, else the service's.
std::string speedTestServersURL();

struct speedTestClientOptions {
  std::shared_ptr<base::HttpClient> HTTP;
  int Connections = 4;
  std::string ServersURL;  // empty: speedTestServersURL()
  std::chrono::milliseconds TestDuration{10000};  // per direction
  int PingCount = 10;
  size_t UploadRequestBytes = 256 * 1024;
};

class speedTestClient {
 public:
  explicit speedTestClient(speedTestClientOptions o) : o_(std::move(o)) {}
  base::Result<std::vector<speedTestServer>> FetchServers(const base::Context& ctx) const;
  // Preferred ids first, then by distance (list order when unknown).
  base::Result<std::vector<speedTestServer>> FindServer(const std::vector<speedTestServer>& list,
                                                        const std::vector<std::string>& preferredIDs) const;
  base::Error PingTest(const base::Context& ctx, speedTestServer& s) const;
  base::Error DownloadTest(const base::Context& ctx, speedTestServer& s) const;
  base::Error UploadTest(const base::Context& ctx, speedTestServer& s) const;

 private:
  speedTestClientOptions o_;
};

// The result of a measured server: rates in bits per second, milliseconds
// cut towards zero (negative: 0), texts trimmed, ObservedAt now.
networkSpeedResult speedResultFromServer(const speedTestServer& s);
// One measurement against the public service with the program's settings.
base::Result<networkSpeedResult> runPublicSpeedTest(const base::Context& ctx);
// The same through a client of the caller's (tests).
base::Result<networkSpeedResult> runSpeedTestWith(const base::Context& ctx, const speedTestClient& c);

}  // namespace rodiravo::agent
