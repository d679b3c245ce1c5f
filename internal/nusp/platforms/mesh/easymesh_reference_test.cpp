// The console's Telnet decoder and the policy's canonical text against
// independent implementations: Python's telnetlib (over a real loopback
// connection) and Python's json encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/command.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/nusp/platforms/mesh/easymesh_console.hpp"
#include "internal/nusp/platforms/mesh/easymesh_policy.hpp"

namespace rodiravo::nusp::platforms {
namespace {

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += base::Sprintf("%02x", c);
  return out;
}

// Runs a Python program with the arguments; its stdout, or none when
// python3 (or the module it imports) is missing.
std::optional<std::string> python(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  base::CommandOptions o;
  o.timeout = std::chrono::seconds(120);
  auto r = base::RunCommand(base::Background(), "python3", argv, o);
  if (!r || r->exit_code != 0) return std::nullopt;
  return r->stdout_text;
}

// For each hex script: a loopback server sends it and closes; telnetlib
// reads everything. Prints "<data hex> <replies hex>" per script.
const char* kTelnetlib = R"py(
import socket, sys, threading, warnings
warnings.simplefilter("ignore")
import telnetlib
for arg in sys.argv[1:]:
    srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
    got = bytearray()
    def serve():
        c, _ = srv.accept()
        c.sendall(bytes.fromhex(arg)); c.shutdown(socket.SHUT_WR)
        while True:
            b = c.recv(4096)
            if not b: break
            got.extend(b)
        c.close()
    t = threading.Thread(target=serve); t.start()
    tn = telnetlib.Telnet("127.0.0.1", srv.getsockname()[1], 30)
    data = tn.read_all(); tn.close(); t.join(); srv.close()
    print(data.hex() or "-", got.hex() or "-")
)py";

TEST(EasyMeshReference, TelnetDecoderMatchesTelnetlib) {
  // Bytes telnetlib drops from the data (NUL, XON) and the WONT/DONT it
  // answers (this decoder stays silent on them) are left out of the scripts.
  const std::vector<std::vector<uint8_t>> scripts = {
      {'a', 'b', '\r', '\n', '@', ' '},
      {255, 253, 1, 255, 253, 31, 255, 251, 1, 255, 251, 3, 'o', 'k'},  // busybox telnetd's offers
      {'x', 255, 255, 'y'},                                             // an escaped 255
      {255, 250, 31, 0, 80, 255, 255, 0, 24, 255, 240, 'z'},            // subnegotiation with 255 255 inside
      {255, 241, 'n', 255, 246, 'o', 'p'},                              // NOP and AYT
      {'q', 255, 251, 24, 'r', 255, 253, 3},
  };
  std::vector<std::string> args;
  for (const auto& s : scripts) args.push_back(hexOf(std::string(s.begin(), s.end())));
  auto out = python(kTelnetlib, args);
  if (!out) GTEST_SKIP() << "python3 with telnetlib is not available";
  auto lines = base::Split(std::string(base::TrimSpace(*out)), "\n");
  ASSERT_EQ(lines.size(), scripts.size()) << *out;
  for (size_t i = 0; i < scripts.size(); ++i) {
    telnetDecoder d;
    std::string data, reply;
    d.Decode(scripts[i], data, reply);
    EXPECT_EQ(lines[i], (data.empty() ? "-" : hexOf(data)) + " " + (reply.empty() ? "-" : hexOf(reply)))
        << args[i];
  }
}

// Dumps each JSON record argument compactly, members in order, with the
// escapes the canonical text adds over the standard ones.
const char* kJSONDump = R"py(
import json, sys
for arg in sys.argv[1:]:
    s = json.dumps(json.loads(arg), separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    print(s)
)py";

TEST(EasyMeshReference, CanonicalTextMatchesPythonJSON) {
  auto node = [](const std::string& id, const std::string& parent, int depth, const std::string& name) {
    return base::Sprintf(
        R"({"alId":"%s","parentAlId":"%s","bStaLinkBand":"6GHL","depth":%d,"rssiThresh":-70,"apName":%s})", id,
        parent, depth, name);
  };
  auto doc = [](const std::string& nodes) {
    return R"({"topOptPolicy":"permissive","convTimeout":3600,"deviceArray":[)" + nodes + "]}";
  };
  const std::vector<std::string> records = {
      doc(node("02:AA:00:00:00:01", "NULL", 0, R"("")")),
      doc(node("02:AA:00:00:00:01", "NULL", 0, R"(" Gate \"A\" \\ <b>&amp; ")") + "," +
          node("02:AA:00:00:00:02", "02:AA:00:00:00:01", 1, R"("Küche 😀 \u2028\u2029 /")")),
  };
  auto out = python(kJSONDump, records);
  if (!out) GTEST_SKIP() << "python3 is not available";
  auto lines = base::Split(std::string(base::TrimSpace(*out)), "\n");
  ASSERT_EQ(lines.size(), records.size()) << *out;
  for (size_t i = 0; i < records.size(); ++i) {
    auto canonical = validateEasyMeshTopology(records[i]);
    ASSERT_TRUE(canonical) << canonical.error().Text();
    EXPECT_EQ(*canonical, lines[i]);
  }
}

}  // namespace
}  // namespace rodiravo::nusp::platforms
