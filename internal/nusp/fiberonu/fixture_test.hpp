// Test fixtures of the ONU code: a file-system root made per test, a bin
// folder of stand-in programs, a runner that records every call and
// answers from a table, and a loopback web server standing in for the
// ONU's CGI pages.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "internal/base/files.hpp"
#include "internal/base/http_testing.hpp"
#include "internal/base/socket_testing.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/fiberonu/fiberonu.hpp"

namespace rodiravo::nusp::fiberonu::testing {

struct Root {
  std::filesystem::path dir;
  Root() {
    dir = base::FsPath(base::MakeTempDir("onu-test-").value());
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string put(const std::string& fixed, const std::string& text) {
    auto p = (dir / std::filesystem::path(fixed).relative_path()).make_preferred();
    std::filesystem::create_directories(p.parent_path());
    (void)base::WriteFile(p.string(), text, 0644);
    return p.string();
  }
  void mkdir(const std::string& fixed) { std::filesystem::create_directories(dir / std::filesystem::path(fixed).relative_path()); }
  // Paths in the platform's own form, as the code under test joins them.
  std::string at(const std::string& fixed) const {
    return (dir / std::filesystem::path(fixed).relative_path()).make_preferred().string();
  }
  // An executable in the stand-in bin folder.
  std::string program(const std::string& name, const std::string& script = "#!/bin/sh\nexit 0\n") {
    std::string p = put("/bin-standin/" + name, script);
    std::filesystem::permissions(base::FsPath(p), std::filesystem::perms(0755));
    return p;
  }
};

struct Call {
  std::string program;  // base name
  std::vector<std::string> args;
};

// Answers by program base name: stdout text, or failure when absent.
struct FakeRunner {
  std::map<std::string, std::string> out;
  std::vector<Call> calls;
  base::CommandRunner runner() {
    return [this](const base::Context&, const std::string& program, const std::vector<std::string>& args,
                  const base::CommandOptions&) -> base::Result<base::CommandOutput> {
      std::string name = std::filesystem::path(program).filename().string();
      calls.push_back({name, args});
      auto it = out.find(name);
      if (it == out.end()) return base::Unexpected(base::Error::New(base::CommandLine(name, args) + ": exit status 1"));
      base::CommandOutput o;
      o.stdout_text = it->second;
      return o;
    };
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> l;
    for (const auto& c : calls) {
      std::string s = c.program;
      for (const auto& a : c.args) s += " " + a;
      l.push_back(s);
    }
    return l;
  }
};

struct HostFixture {
  Root root;
  FakeRunner fake;
  Host host;
  std::vector<std::string> started;
  explicit HostFixture(bool realRunner = false) {
    host.root = root.dir.string();
    root.mkdir("/bin-standin");
    host.searchPath = {root.at("/bin-standin")};
    host.runner = realRunner ? base::HostCommandRunner() : fake.runner();
    host.startDaemon = [this](const std::string& p, const std::vector<std::string>& args) {
      std::string s = std::filesystem::path(p).filename().string();
      for (const auto& a : args) s += " " + a;
      started.push_back(s);
      return base::Error();
    };
    host.tempDir = root.at("/tmp");
    root.mkdir("/tmp");
    host.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    host.pause = [](std::chrono::milliseconds) {};
  }
  // A program that is on the search path and answers text.
  void answers(const std::string& name, const std::string& text) {
    root.program(name);
    fake.out[name] = text;
  }
};

// The ONU's web server on loopback: records every request.
class FakeCGI {
 public:
  struct Req {
    std::string method, path, contentType, body;
  };
  FakeCGI() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      std::string body = req.body;
      // Multipart bodies reach the handler parsed: record the parts.
      for (const auto& [name, file] : req.files)
        body += "part " + name + " " + file.filename + " " + file.content_type + " [" + file.content + "]";
      reqs_.push_back({req.method, req.path, req.get_header_value("Content-Type"), body});
      res.status = status_;
      res.set_content(page_, "text/html");
    };
    srv_.Get(R"(.*)", h);
    srv_.Post(R"(.*)", h);
    port_ = base::testing::ServeOnLoopback(srv_, thread_);
  }
  ~FakeCGI() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string page) {
    std::lock_guard l(mu_);
    status_ = status;
    page_ = std::move(page);
  }
  std::vector<Req> Requests() {
    std::lock_guard l(mu_);
    return reqs_;
  }

 private:
  std::mutex mu_;
  std::vector<Req> reqs_;
  int status_ = 200;
  std::string page_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that refuses connections.
inline std::string DeadURL() {
  return "http://127.0.0.1:" + std::to_string(base::testing::RefusingLoopbackPort());
}

inline const std::string kO = "Device.NUSP_ONU.";
inline const std::string kN = "Device.NUSP_ONU.Network.";

// Inputs of a network command by their short names.
inline MessagePtr inputs(std::vector<std::pair<std::string, std::string>> kv) {
  auto m = std::make_shared<Message>();
  for (auto& [k, v] : kv) m->SetString("Device.NUSP_ONU.Network.X." + k, v);
  return m;
}

inline std::string Str(const Message& m, const std::string& path) {
  auto v = m.Get(path);
  return v ? ValueToString(*v) : "<absent>";
}

}  // namespace rodiravo::nusp::fiberonu::testing
