// A session on the OLT's command-line service: a plain TCP text stream on
// which it answers the user and password prompts, then sends one command at
// a time and reads up to the next prompt. One session serves one
// collection on one task (no lock); dropping it closes the connection.
#pragma once

#include <cstdint>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/base/sockets.hpp"

namespace rodiravo::nusp::fiberolt {

struct ONUInfo {
  std::string ID, SN, UpTime, ConfigState, MemberState;
};

struct ONUOptical {
  double Voltage = 0, RX = 0, TX = 0, Bias = 0, Temp = 0;
  bool EthUp = false, EthKnown = false;
};

// The Telnet side of the byte stream (RFC 854/855) for a client that takes
// no option: every WILL is answered DONT and every DO WONT; commands and
// subnegotiations are removed from the text, IAC IAC gives 0xFF and CR NUL
// a bare CR. Keeps its state across reads.
class TelnetFilter {
 public:
  // Appends the text of `in` to data and the answers owed to replies.
  void Feed(std::string_view in, std::string& data, std::string& replies);

 private:
  enum class st : uint8_t { data, cr, iac, verb, sb, sbIAC };
  st state_ = st::data;
  uint8_t verb_ = 0;
};

// Limits of a session; tests shorten them.
struct CLILimits {
  std::chrono::milliseconds dial{8000};
  std::chrono::milliseconds login{15000};
  std::chrono::milliseconds command{20000};
  // All steps of the session together (one collection).
  std::chrono::milliseconds budget{60000};
  size_t maxAnswer = 4u << 20;
};

class CLI {
 public:
  CLI(std::string host, std::string user, std::string pass, CLILimits limits = {});
  ~CLI();
  CLI(const CLI&) = delete;
  CLI& operator=(const CLI&) = delete;

  // The output after the command was sent, up to and including the prompt.
  // Logs in first when there is no connection. After a failed connect or
  // login, or once the budget is spent, every later call fails at once.
  base::Result<std::string> Run(std::string_view command);

  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }
  const std::string& pass() const { return pass_; }
  bool connected() const { return fd_ != base::kNoSocket; }
  // What the service sent during the last login, as it came.
  const std::string& transcript() const { return transcript_; }

 private:
  base::Error ensure();
  void close();
  // Reads once into buf (at most n bytes) until the deadline.
  base::Result<size_t> readSome(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
  // One read, with the Telnet commands taken out of the text and every
  // option refused (the session takes none); the text may be empty.
  base::Result<std::string> readText(std::chrono::steady_clock::time_point deadline);
  base::Error writeAll(std::string_view s, std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point until(std::chrono::milliseconds d) const;

  std::string host_, user_, pass_;
  CLILimits limits_;
  std::chrono::steady_clock::time_point end_;
  base::PollSocket fd_ = base::kNoSocket;
  base::Error failed_;
  std::string transcript_;
  TelnetFilter telnet_;
};

// Rows of an ONU listing in line order.
std::vector<ONUInfo> ParseONUInfos(std::string_view output);
ONUOptical ParseONUOptical(std::string_view output);

}  // namespace rodiravo::nusp::fiberolt
