/*
 * Lets one process drive a tunnel node in another through lines of text. ServeControl announces
 * the node with a ready line, then answers a request with data lines and a closing ok or error
 * line, while messages from the tunnel go out as event lines in between. NodeClient is the other
 * end: Start consumes the ready line, and Call and WaitEvent read the same stream, so events that
 * Call meets are kept for a later WaitEvent. Answers carry no request number, so one has to be
 * read to its end before the next request is sent.
 */
#include "tools/testhub/control.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "internal/base/encoding.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "tools/testhub/local_access_hub.hpp"

namespace rodiravo::tools::testhub {

namespace wgd = wg::device;

base::Result<Request> ParseRequest(std::string_view line) {
  auto words = base::Fields(line);
  if (words.empty()) return base::Unexpected(base::Error::New("empty request"));
  Request r;
  r.verb = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string::npos) {
      r.args.push_back(words[i]);
    } else if (eq == 0) {
      return base::Unexpected(base::Errorf("option without a name: %q", words[i]));
    } else if (!r.options.emplace(words[i].substr(0, eq), words[i].substr(eq + 1)).second) {
      // emplace keeps the first value and reports false for a repeated name, so the request is
      // refused and neither value silently wins.
      return base::Unexpected(base::Errorf("option given twice: %q", words[i].substr(0, eq)));
    }
  }
  return r;
}

namespace {

// Answers and events share the output; each goes out whole.
class Output {
 public:
  explicit Output(std::FILE* out) : out_(out) {}
  void Write(const std::string& block) {
    std::lock_guard l(mu_);
    std::fputs(block.c_str(), out_);
    // The reader waits at the other end for whole lines, and stdio would otherwise hold them back
    // in its buffer when writing to a pipe.
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
};

// Runs one parsed request against the node. The raw line is passed along for configure alone; the
// other verbs use the parsed words.
base::Result<Reply> handle(Node& node, std::string_view line, const Request& r) {
  // Counts positional words only; options are not checked here. An empty error means the count is
  // right.
  auto needArgs = [&](size_t n, const char* usage) -> base::Error {
    if (r.args.size() != n) return base::Errorf("usage: %s", usage);
    return {};
  };
  Reply out;
  if (r.verb == "pubkey") {
    out.value = node.PublicKey().Hex();
  } else if (r.verb == "port") {
    out.value = std::to_string(node.ListenPort());
  } else if (r.verb == "peer") {
    if (auto e = needArgs(1, "peer <key hex> allowed=<prefix>[,<prefix>] [endpoint=<addr:port>] [keepalive=<s>]")) {
      return base::Unexpected(e);
    }
    auto key = ParseKey(r.args[0]);
    if (!key) return base::Unexpected(key.error());
    PeerConfig pc;
    pc.key = *key;
    // The options are all checked before SetPeer is called, so a bad one leaves the node as it
    // was.
    for (const auto& [k, v] : r.options) {
      if (k == "allowed") {
        pc.allowedIPs = base::Split(v, ",");
      } else if (k == "endpoint") {
        pc.endpoint = v;
      } else if (k == "keepalive") {
        char* end = nullptr;
        const long s = std::strtol(v.c_str(), &end, 10);
        // An empty value needs its own test, since strtol would read it as 0 with nothing left
        // over. "25s" fails because the parse stops at the 's', and a number too large for long is
        // clamped and then caught by the upper limit.
        if (v.empty() || *end != '\0' || s < 0 || s > 65535) return base::Unexpected(base::Errorf("bad keepalive %q", v));
        pc.keepalive = static_cast<int>(s);
      } else {
        return base::Unexpected(base::Errorf("unknown option %q", k));
      }
    }
    if (auto e = node.SetPeer(pc)) return base::Unexpected(e);
    // Reached only once the node has accepted the peer, so a refused one is not remembered.
    RememberMember(pc.key, pc.allowedIPs);
  } else if (r.verb == "configure") {
    // Engine configuration text, one line per word, in the order given.
    std::string text;
    // The words are taken from the raw line because parsing separates arguments from options and
    // loses their common order. The verb is the first word, so find hits it and not a later
    // repeat. "configure a=1 b=2" becomes the two lines "a=1" and "b=2".
    for (const auto& w : base::Fields(line.substr(line.find(r.verb) + r.verb.size()))) text += w + "\n";
    if (auto e = node.Configure(text)) return base::Unexpected(e);
  } else if (r.verb == "queues") {
    const auto d = node.Engine()->Depths();
    out.value = base::Sprintf("encryption=%d decryption=%d handshake=%d staged=%d outbound=%d inbound=%d", d.encryption,
                              d.decryption, d.handshake, d.stagedPackets, d.outbound, d.inbound);
  } else if (r.verb == "state") {
    auto s = node.State();
    if (!s) return base::Unexpected(s.error());
    for (const auto& l : base::Split(*s, "\n")) {
      // Empty pieces are dropped, so a trailing newline in the state does not become a blank data
      // line.
      if (!l.empty()) out.lines.push_back(l);
    }
  } else if (r.verb == "send-tun-control" || r.verb == "send-nusp") {
    if (auto e = needArgs(2, "send-tun-control|send-nusp <key hex> <payload hex>")) return base::Unexpected(e);
    auto key = ParseKey(r.args[0]);
    if (!key) return base::Unexpected(key.error());
    auto payload = base::HexDecode(r.args[1]);
    if (!payload) return base::Unexpected(base::Wrap(payload.error(), "bad payload"));
    auto e = r.verb == "send-nusp" ? node.SendNUSP(*key, *payload) : node.SendTUNControl(*key, *payload);
    if (e) return base::Unexpected(e);
  } else if (r.verb == "coordinator-members" || r.verb == "coordinator-restart" || r.verb == "coordinator-name") {
    auto c = node.P2PCoordinator();
    if (!c) return base::Unexpected(base::Error::New("no coordinator on this node"));
    if (r.verb == "coordinator-members") {
      out.lines = c->Members();
    } else if (r.verb == "coordinator-restart") {
      c->Restart();
    } else {
      // The argument count is checked for this verb only; the other two ignore extra words.
      if (auto e = needArgs(2, "coordinator-name <key hex> <name>")) return base::Unexpected(e);
      auto key = ParseKey(r.args[0]);
      if (!key) return base::Unexpected(key.error());
      c->SetName(*key, r.args[1]);
    }
  } else if (auto extra = HandleExtension(node, r)) {
    // Extensions are asked after the built-in verbs, so they cannot replace one. The inner result
    // may itself be an error, which is passed on as it is.
    return *extra;
  } else {
    return base::Unexpected(base::Errorf("unknown request %q", r.verb));
  }
  return out;
}

// The answer as it goes out: data lines, then "ok [value]" or one
// "error <text>" line.
std::string render(const base::Result<Reply>& r) {
  if (!r) {
    std::string text = r.error().Text();
    for (auto& c : text) {
      // A line break inside the text would split the answer, and the client would take the
      // remainder for a separate line.
      if (c == '\n' || c == '\r') c = ' ';
    }
    return "error " + text + "\n";
  }
  std::string out;
  // The prefix keeps a data line that happens to read "ok" or "error" from being taken for the end
  // of the answer.
  for (const auto& l : r->lines) out += "| " + l + "\n";
  return out + (r->value.empty() ? "ok\n" : "ok " + r->value + "\n");
}

}  // namespace

// Runs until "quit" or the end of the input. The node must outlive the call, as the message
// handler refers to it.
void ServeControl(Node& node, std::FILE* in, std::FILE* out) {
  auto output = std::make_shared<Output>(out);
  // The handler holds its own share of the output, so the object lives as long as the handler
  // does. A message that an extension takes for itself is not reported as an event.
  node.OnMessage([output, &node](const InboundMessage& m) {
    if (ObserveExtension(node, m)) return;
    output->Write("event " + m.kind + " " + m.peer.Hex() + " " + base::HexEncode(m.payload) + "\n");
  });
  output->Write("ready " + node.PublicKey().Hex() + " " + std::to_string(node.ListenPort()) + "\n");
  std::string line;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, in)) {
    line += buf;
    // fgets returns at most 8191 characters at a time, so a line of 20000 arrives in three pieces.
    // The end-of-file test lets a last line without a newline through.
    if (line.back() != '\n' && !std::feof(in)) continue;  // a longer line goes on
    const std::string_view text = base::TrimSpace(line);
    if (!text.empty()) {
      auto req = ParseRequest(text);
      if (req && req->verb == "quit") {
        output->Write("ok\n");
        break;
      }
      // A line that cannot be parsed is answered with an error too; without that the client would
      // wait until its timeout.
      output->Write(render(req ? handle(node, text, *req) : base::Result<Reply>(base::Unexpected(req.error()))));
    }
    line.clear();
  }
  // The handler is removed before the extensions are closed, because it calls into them.
  node.OnMessage(nullptr);
  CloseExtensions(node);
}

// Takes over the child. On a failed start the half-built client is destroyed, and its destructor
// stops the process.
base::Result<std::unique_ptr<NodeClient>> NodeClient::Start(ChildProcess child, std::string logPath) {
  std::unique_ptr<NodeClient> c(new NodeClient());
  c->child_ = std::move(child);
  c->logPath_ = std::move(logPath);
  auto first = c->child_.ReadLine(std::chrono::seconds(20));
  if (!first) {
    return base::Unexpected(base::Errorf("node did not start: %v; its log: %s", first.error(), c->Log()));
  }
  auto words = base::Fields(*first);
  if (words.size() != 3 || words[0] != "ready") {
    return base::Unexpected(base::Errorf("node did not start: %q; its log: %s", *first, c->Log()));
  }
  auto key = ParseKey(words[1]);
  char* end = nullptr;
  const long port = std::strtol(words[2].c_str(), &end, 10);
  // The range check makes the cast to 16 bits below lossless.
  if (!key || *end != '\0' || port < 0 || port > 65535) {
    return base::Unexpected(base::Errorf("node did not start: %q", *first));
  }
  c->key_ = *key;
  c->port_ = static_cast<uint16_t>(port);
  return c;
}

NodeClient::~NodeClient() { Stop(); }

// The timeout covers the whole answer, not a single line. Data lines collected before an error or
// a timeout are dropped.
base::Result<Reply> NodeClient::Call(const std::string& request, std::chrono::milliseconds timeout) {
  if (auto e = child_.WriteLine(request)) return base::Unexpected(e);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Reply reply;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, the difference is negative and is raised to zero before it is
    // handed on.
    auto line = child_.ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return base::Unexpected(base::Errorf("%s: %v", request, line.error()));
    if (base::HasPrefix(*line, "event ")) {
      events_.push_back(*line);
    } else if (base::HasPrefix(*line, "| ")) {
      reply.lines.push_back(line->substr(2));
    } else if (*line == "ok" || base::HasPrefix(*line, "ok ")) {
      reply.value = line->size() > 3 ? line->substr(3) : "";
      return reply;
    } else if (base::HasPrefix(*line, "error ")) {
      return base::Unexpected(base::Error::New(line->substr(6)));
    } else {
      return base::Unexpected(base::Errorf("%s: unexpected answer %q", request, *line));
    }
  }
}

// Looks through the stored events first, oldest first, and then reads on. A returned event is no
// longer stored, so it cannot satisfy a second wait.
base::Result<std::string> NodeClient::WaitEvent(std::string_view prefix, std::chrono::milliseconds timeout) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (base::HasPrefix(*it, prefix)) {
      // Copied before the erase, which destroys the element.
      std::string e = *it;
      events_.erase(it);
      return e;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = child_.ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return base::Unexpected(base::Errorf("waiting for %q: %v", prefix, line.error()));
    if (base::HasPrefix(*line, prefix)) return *line;
    // Events that do not match are kept for later waits; other lines are discarded.
    if (base::HasPrefix(*line, "event ")) events_.push_back(*line);
  }
}

std::string NodeClient::Log() const {
  if (logPath_.empty()) return "";
  auto r = base::ReadFile(logPath_);
  // A log that cannot be read counts as empty, so building an error message does not fail in turn.
  return r ? *r : "";
}

int NodeClient::Stop() {
  // A child that has already ended gets no "quit"; only its result is collected. This also makes
  // the destructor's call harmless after an explicit Stop.
  if (!child_.Running()) return child_.Stop(std::chrono::milliseconds(0));
  (void)child_.WriteLine("quit");
  // A node's stop joins every task of its tunnel: on a loaded machine (CI
  // beside other suites) that took longer than 3 s.
  const int rc = child_.Stop(std::chrono::milliseconds(10000));
  // An unclean end goes into the node's log, which a failing test shows: a
  // node that died mid-test otherwise reads as one that stopped answering.
  if (rc != 0 && !logPath_.empty()) {
    std::ofstream(logPath_, std::ios::app) << "--- testhub node ended: " << child_.EndText() << "\n";
  }
  return rc;
}

}  // namespace rodiravo::tools::testhub
