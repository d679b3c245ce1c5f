// The local multi-AP daemon's text console on loopback: the command table,
// a client that refuses every Telnet option, sends one command and returns
// the text up to the next "@" prompt, and a gate that keeps one connection
// open at a time and remembers each command's last output.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::platforms {

using easyMeshConsoleCommand = uint8_t;

inline constexpr easyMeshConsoleCommand kEasyMeshTestOn = 1;
inline constexpr easyMeshConsoleCommand kEasyMeshTestOff = 2;
inline constexpr easyMeshConsoleCommand kEasyMeshStatus = 3;
inline constexpr easyMeshConsoleCommand kEasyMeshDiscovery = 4;
inline constexpr easyMeshConsoleCommand kEasyMeshNotify = 5;
inline constexpr easyMeshConsoleCommand kEasyMeshRadioCap = 6;
inline constexpr easyMeshConsoleCommand kEasyMeshDetail = 7;

// The largest response accepted, prompt line included.
inline constexpr size_t kEasyMeshConsoleMaxResponse = 131072;

// The command's console text; unknown numbers are an error.
base::Result<std::string> easyMeshConsoleCommandText(easyMeshConsoleCommand c);

// One console exchange. Implementations must be safe to call from several
// threads (the gate serialises its own callers anyway).
class easyMeshConsole {
 public:
  virtual ~easyMeshConsole() = default;
  virtual base::Result<std::string> Run(const base::Context& ctx, easyMeshConsoleCommand c) = 0;
};

// The Telnet layer of one exchange: strips commands and subnegotiations
// and answers every offer or request with a refusal. Keeps its state
// between reads so a sequence split across reads decodes as one.
struct telnetDecoder {
  uint8_t state = 0;
  uint8_t verb = 0;
  // Appends the data bytes to data and the replies to reply.
  void Decode(std::span<const uint8_t> in, std::string& data, std::string& reply);
};

// Console text with every CR LF pair read as one LF.
std::string easyMeshConsoleLF(std::string_view text);
bool hasEasyMeshConsolePrompt(std::string_view text);
std::string trimEasyMeshConsolePrompt(std::string_view text);

// Connects, talks and closes on every Run; keeps no state between them.
class easyMeshConsoleClient : public easyMeshConsole {
 public:
  easyMeshConsoleClient(std::string address, std::chrono::nanoseconds timeout)
      : address_(std::move(address)), timeout_(timeout) {}
  base::Result<std::string> Run(const base::Context& ctx, easyMeshConsoleCommand c) override;

 private:
  std::string address_;  // host:port
  std::chrono::nanoseconds timeout_;
};

// The router's console address and exchange limit.
std::shared_ptr<easyMeshConsole> newDefaultEasyMeshConsole();

// One console connection per backend at a time, and the last good output of
// each command. Thread-safe; the mutex is held for a whole exchange.
class meshConsoleGate {
 public:
  explicit meshConsoleGate(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}

  // Always talks to the console; a success replaces the cached output.
  base::Result<std::string> consoleRun(const base::Context& ctx, easyMeshConsole* console,
                                       easyMeshConsoleCommand c);
  // Serves a cached output younger than maxAge, else talks like consoleRun.
  base::Result<std::string> consoleRead(const base::Context& ctx, easyMeshConsole* console,
                                        easyMeshConsoleCommand c, std::chrono::nanoseconds maxAge);
  void consoleInvalidate();

 private:
  struct output {
    std::string text;
    base::Clock::SteadyTime at;  // a wall-clock step must not keep it fresh
  };
  base::Result<std::string> runLocked(const base::Context& ctx, easyMeshConsole* console,
                                      easyMeshConsoleCommand c);

  base::Clock* clock_;
  std::mutex mu_;
  std::map<easyMeshConsoleCommand, output> cache_;
};

}  // namespace rodiravo::nusp::platforms
