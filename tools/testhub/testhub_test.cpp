// The test hub's plumbing without root: request parsing, child processes,
// and the client's reading of answers and events (against a shell script
// that speaks the node's side of the protocol).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/base/files.hpp"
#include "tools/testhub/control.hpp"
#include "tools/testhub/process.hpp"

namespace rodiravo::tools::testhub {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Words after the verb without a "=" become args and the others become options, so the first row
// gives args {"ab12"} and two options. A row with err set expects parsing to fail with exactly
// that text.
TEST(ParseRequest, Table) {
  struct Case {
    std::string line;
    std::string verb;
    std::vector<std::string> args;
    std::map<std::string, std::string> options;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"peer ab12 allowed=10.0.0.0/24,::/0 keepalive=25", "peer", {"ab12"}, {{"allowed", "10.0.0.0/24,::/0"}, {"keepalive", "25"}}, ""},
      {"  state \t", "state", {}, {}, ""},
      {"configure public_key=ab allowed_ip=1.2.3.4/32", "configure", {}, {{"public_key", "ab"}, {"allowed_ip", "1.2.3.4/32"}}, ""},
      {"set a=b=c", "set", {}, {{"a", "b=c"}}, ""},  // split at the first "="
      {"send-nusp k 0102", "send-nusp", {"k", "0102"}, {}, ""},
      {"", "", {}, {}, "empty request"},
      {"peer =x", "", {}, {}, R"(option without a name: "=x")"},
      {"peer a=1 a=2", "", {}, {}, R"(option given twice: "a")"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.line);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
    EXPECT_EQ(r->verb, c.verb) << c.line;
    EXPECT_EQ(r->args, c.args) << c.line;
    EXPECT_EQ(r->options, c.options) << c.line;
  }
}

// The script reads one line, echoes it back and then prints "tail" with no line feed. ReadLine
// must still hand out that unfinished last line once before it reports the end. An Error converts
// to true when it holds a failure, hence ASSERT_FALSE on a write that must succeed.
TEST(ChildProcess, LinesLastLineWithoutFeedAndEnd) {
  auto c = ChildProcess::Start({"sh", "-c", "read l; echo got:$l; printf tail"});
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE(c->WriteLine("x y"));
  EXPECT_EQ(*c->ReadLine(5s), "got:x y");
  EXPECT_EQ(*c->ReadLine(5s), "tail");
  auto end = c->ReadLine(5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "end of output");
  EXPECT_EQ(c->Stop(5s), 0);
  EXPECT_FALSE(c->Running());
  EXPECT_TRUE(c->WriteLine("late"));  // input closed: an error, no SIGPIPE
}

// A process counts as gone when its stat file cannot be read or its third field, the state, is Z.
// A zombie has ended and merely waits to be reaped, which a test cannot force for a process that
// is not its own child. Splitting on blanks needs a command name without spaces, as sh and sleep
// have.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm, state;
  return !(stat >> pidText >> comm >> state) || state == "Z";
}

TEST(ChildProcess, StopKillsTheWholeGroupOfAStubbornChild) {
  // Ignores TERM and its input; its own child sleeps in the same group.
  auto c = ChildProcess::Start({"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"});
  ASSERT_TRUE(c) << c.error().Text();
  auto line = c->ReadLine(5s);
  ASSERT_TRUE(line) << line.error().Text();
  const pid_t sleeper = std::stoi(*line);
  // Reading the pid proved that the trap is already set, since the script echoes after it. The
  // script is now silent but alive, so this must be a timeout and not "end of output".
  auto quiet = c->ReadLine(100ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Text(), "timed out waiting for output");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Stop(200ms), -1);  // killed
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The sleeper is a grandchild and cannot be waited for here, so its end is polled for up to 100
  // * 20 ms = 2 s.
  for (int i = 0; i < 100 && !gone(sleeper); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(sleeper)) << "grandchild " << sleeper << " survived";
}

TEST(ChildProcess, EndTextSaysHowItEnded) {
  struct endCase {
    std::string script, want;
  };
  // An ignored signal stays ignored across exec, so in the last script sleep itself disregards
  // TERM and has to be killed.
  for (const auto& c : std::vector<endCase>{
           {"exit 3", "exit status 3"},
           {"kill -SEGV $$", "killed by signal 11 (Segmentation fault)"},
           {"trap '' TERM; exec sleep 60", "still running after 100ms: killed"},
       }) {
    auto p = ChildProcess::Start({"sh", "-c", c.script});
    ASSERT_TRUE(p) << p.error().Text();
    // Scripts that end by themselves get up to 5 s to do so; otherwise Stop could end them first
    // and EndText would tell of that instead.
    if (c.want.find("still") == std::string::npos) {
      for (int i = 0; i < 250 && !gone(p->Pid()); ++i) std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(p->Stop(100ms), 0) << c.script;
    EXPECT_EQ(p->EndText(), c.want) << c.script;
  }
}

TEST(ChildProcess, MissingProgram) {
  auto c = ChildProcess::Start({"rdv-no-such-program"});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("start rdv-no-such-program: "));
}

// 64 hex digits, the length of a 32-byte key.
const std::string kKey = std::string(62, '0') + "2a";

// The node's side of the protocol, as a script.
std::vector<std::string> fakeNode(const std::string& start) {
  // The start text runs first, then the loop answers one request per line until its input ends.
  // "state" puts an event ahead of its own answer, and "mute" stays silent so that a call times
  // out.
  return {"sh", "-c",
          start +
              "\nwhile read l; do case $l in"
              "  state) echo \"event nusp " + kKey + " 0102\"; echo '| a=1'; echo '| b=2'; echo ok;;"
              "  bad) echo 'error no such peer';;"
              "  pubkey) echo 'ok abc';;"
              "  mute) ;;"
              "  quit) echo ok; exit 0;;"
              "  esac; done"};
}

TEST(NodeClient, AnswersEventsAndErrors) {
  auto child = ChildProcess::Start(fakeNode("echo 'ready " + kKey + " 4242'"));
  ASSERT_TRUE(child) << child.error().Text();
  auto c = NodeClient::Start(std::move(*child), "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->PublicKey().Hex(), kKey);
  EXPECT_EQ((*c)->Port(), 4242);

  auto st = (*c)->Call("state");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(st->lines, ElementsAre("a=1", "b=2"));
  EXPECT_EQ(st->value, "");
  // The event that came in during the answer is kept for WaitEvent.
  auto ev = (*c)->WaitEvent("event nusp ", 1s);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(*ev, "event nusp " + kKey + " 0102");
  EXPECT_FALSE((*c)->WaitEvent("event nusp ", 100ms));  // taken once

  auto bad = (*c)->Call("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no such peer");
  EXPECT_EQ((*c)->Call("pubkey")->value, "abc");
  auto mute = (*c)->Call("mute", 200ms);
  ASSERT_FALSE(mute);
  EXPECT_EQ(mute.error().Text(), "mute: timed out waiting for output");
  EXPECT_EQ((*c)->Stop(), 0);
}

TEST(NodeClient, StartFailureCarriesTheNodeLog) {
  char dir[] = "/tmp/rdvth-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/node.log";
  // The complaint goes to stderr, which is written to the log file, while "nope" arrives on stdout
  // where the ready line is expected. The error must carry both.
  auto child = ChildProcess::Start({"sh", "-c", "echo 'create TUN: operation not permitted' >&2; echo nope"}, log);
  ASSERT_TRUE(child) << child.error().Text();
  auto c = NodeClient::Start(std::move(*child), log);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr(R"(node did not start: "nope")"));
  EXPECT_THAT(c.error().Text(), HasSubstr("create TUN: operation not permitted"));
  std::remove(log.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace rodiravo::tools::testhub
