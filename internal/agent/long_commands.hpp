// The long Operates one NUSP runtime started, so that its stop can end them
// and answer for each while the tunnel is still up. A command has two
// contexts: the one it runs under, and the one its answer waits under.
// Stop cancels the first of every command that may be cut at once; a
// firmware write keeps running for a bound; whatever has not answered by
// its bound gets its answer context cancelled with a report, and is
// answered from that. The commands themselves run on the process's pools.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/signal.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"

namespace rodiravo::agent {

struct LongCommandStop {
  // How long a stop lets a firmware write that is under way go on; past
  // it the write is reported and left to finish (an account switch does
  // not cut it; the end of the process does, CutLeftCommands). A stop ends
  // within this plus a second or two: under systemd's 90 s default, our
  // unit's 30 s TimeoutStopSec and the Windows service's 25 s wait hint.
  std::chrono::nanoseconds FirmwareWait = std::chrono::seconds(15);
  // How long a cancelled command gets to return its own error.
  std::chrono::nanoseconds CancelWait = std::chrono::seconds(3);
};

// The answer to a long command the stop ended before it could answer.
base::Error canceledByStop(std::string_view command);

// Cuts the firmware writes that stops left running in this process and
// waits up to wait for them to end; the number cut. The launcher calls it
// before the process ends, so that none still runs while the process's
// static objects go.
size_t CutLeftCommands(std::chrono::nanoseconds wait);

class longCommands {
 public:
  class Command {
   public:
    // What the command runs under: its limit, ended by the stop unless it
    // must not be cut (then only by the process's exit).
    const base::Context& RunContext() const { return run_; }
    // What its answer (and a repeat's wait for the first) waits under.
    const base::Context& AnswerContext() const { return answer_; }
    // Set when the stop gave up waiting; the answer to send instead.
    base::Error StopReport() const;
    bool MustNotBeCut() const { return uncut_; }
    const std::string& Name() const { return name_; }
    // For whoever runs the command: closed once it has returned. (A repeat
    // that only waits for the first never takes it.)
    std::shared_ptr<oneShotSignal> HandOff() const {
      handedOff_ = true;
      return finished_;
    }

   private:
    friend class longCommands;
    std::string name_;
    bool uncut_ = false;
    base::Context run_, answer_;
    base::CancelFunc cancelRun_, cancelAnswer_;
    std::shared_ptr<oneShotSignal> finished_ = std::make_shared<oneShotSignal>();
    mutable std::atomic<bool> handedOff_{false};
    mutable std::mutex mu_;
    base::Error report_;
  };
  // Ends the command's registration when the task that answers it ends.
  class Ticket {
   public:
    Ticket(std::shared_ptr<longCommands> owner, std::list<std::shared_ptr<Command>>::iterator it)
        : owner_(std::move(owner)), it_(it) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    const Command& operator*() const { return **it_; }
    const Command* operator->() const { return it_->get(); }

   private:
    std::shared_ptr<longCommands> owner_;
    std::list<std::shared_ptr<Command>>::iterator it_;
  };

  // parent: the context a command's run is bound to (the process's exit).
  explicit longCommands(base::Context parent) : parent_(std::move(parent)) {}

  // A new command under limit; none once the stop has begun.
  static std::shared_ptr<Ticket> Begin(const std::shared_ptr<longCommands>& self, std::string name,
                                       std::chrono::nanoseconds limit, bool mustNotBeCut);
  // Ends every command as the type's comment says and waits until each has
  // answered (or a short wait more for its answer to leave). Idempotent;
  // returns the number of commands that were running.
  size_t Stop(const LongCommandStop& limits);
  size_t Running() const;

 private:
  void end(std::list<std::shared_ptr<Command>>::iterator it);
  // Waits until pred or the deadline under the held lock; pred's value.
  template <typename Pred>
  bool waitUntil(std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point deadline, Pred pred) {
    return cv_.wait_until(l, deadline, pred);
  }

  const base::Context parent_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Command>> running_;
  bool stopping_ = false;
};

}  // namespace rodiravo::agent
