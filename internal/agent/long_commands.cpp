#include "internal/agent/long_commands.hpp"

#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/log.hpp"

namespace rodiravo::agent {

namespace {
// After the last report, how long the answers get to leave.
constexpr auto kAnswerWait = std::chrono::seconds(2);

// Firmware writes a stop answered for and left running.
struct leftCommand {
  std::string name;
  base::CancelFunc cancel;
  std::shared_ptr<oneShotSignal> finished;
};
struct leftCommandList {
  std::mutex mu;
  std::vector<leftCommand> list;
};
leftCommandList& leftCommands() {
  // Never destroyed: it is read at the very end of the process.
  static auto* l = new leftCommandList;
  return *l;
}

}  // namespace

size_t CutLeftCommands(std::chrono::nanoseconds wait) {
  std::vector<leftCommand> cut;
  {
    auto& l = leftCommands();
    std::lock_guard g(l.mu);
    cut.swap(l.list);
  }
  std::erase_if(cut, [](const leftCommand& c) { return c.finished->Closed(); });
  if (cut.empty()) return 0;
  base::Logf("[USP] exit: cutting %d firmware write(s) left running by a stop", cut.size());
  for (const auto& c : cut) c.cancel();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  size_t stuck = 0;
  for (const auto& c : cut) stuck += !c.finished->Wait(ctx);
  cancel();
  if (stuck) base::Logf("[USP] exit: %d firmware write(s) did not end on their cancel", stuck);
  return cut.size();
}

base::Error canceledByStop(std::string_view command) {
  return base::Errorf("%s canceled by agent stop: %w", command, base::ErrCanceled);
}

base::Error longCommands::Command::StopReport() const {
  std::lock_guard l(mu_);
  return report_;
}

longCommands::Ticket::~Ticket() { owner_->end(it_); }

std::shared_ptr<longCommands::Ticket> longCommands::Begin(const std::shared_ptr<longCommands>& self, std::string name,
                                                          std::chrono::nanoseconds limit, bool mustNotBeCut) {
  auto c = std::make_shared<Command>();
  c->name_ = std::move(name);
  c->uncut_ = mustNotBeCut;
  auto [run, cancelRun] = base::WithTimeout(self->parent_, limit);
  c->run_ = run;
  c->cancelRun_ = cancelRun;
  // The answer waits as long as the run may take, a little more for a
  // command that returns right at its limit.
  auto [answer, cancelAnswer] = base::WithTimeout(base::Background(), limit + std::chrono::seconds(1));
  c->answer_ = answer;
  c->cancelAnswer_ = cancelAnswer;
  std::lock_guard l(self->mu_);
  if (self->stopping_) {
    cancelRun();
    cancelAnswer();
    return nullptr;
  }
  self->running_.push_front(std::move(c));
  return std::make_shared<Ticket>(self, self->running_.begin());
}

void longCommands::end(std::list<std::shared_ptr<Command>>::iterator it) {
  std::shared_ptr<Command> c;
  bool left = false;
  {
    std::lock_guard l(mu_);
    c = std::move(*it);
    // A firmware write reported at the stop keeps its run context: it is
    // still writing after its answer left, until it ends or the process
    // does. It joins the left list before it leaves running_, so a stop
    // that returns once running_ is empty never hides it from
    // CutLeftCommands.
    left = c->uncut_ && c->StopReport() && c->handedOff_ && !c->finished_->Closed();
    if (left) {
      auto& lc = leftCommands();
      std::lock_guard g(lc.mu);
      std::erase_if(lc.list, [](const leftCommand& x) { return x.finished->Closed(); });
      lc.list.push_back({c->name_, c->cancelRun_, c->finished_});
    }
    running_.erase(it);
  }
  cv_.notify_all();
  if (!left) c->cancelRun_();
  c->cancelAnswer_();
}

size_t longCommands::Running() const {
  std::lock_guard l(mu_);
  return running_.size();
}

size_t longCommands::Stop(const LongCommandStop& limits) {
  std::unique_lock l(mu_);
  if (stopping_) return 0;
  stopping_ = true;
  const size_t total = running_.size();
  if (total == 0) return 0;
  for (const auto& c : running_) {
    if (!c->uncut_) c->cancelRun_();
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto none = [&](bool uncut) {
    for (const auto& c : running_) {
      if (c->uncut_ == uncut) return false;
    }
    return true;
  };
  // Both kinds at once: cancelled ones up to CancelWait, firmware writes
  // up to FirmwareWait.
  waitUntil(l, t0 + limits.CancelWait, [&] { return none(false); });
  // Whatever has not answered by its bound is answered with a report.
  // Counts what was cut short, or for firmware the writes under way (a
  // repeat waiting for the first is answered but is no write of its own).
  auto report = [&](bool uncut) {
    size_t n = 0;
    for (const auto& c : running_) {
      if (c->uncut_ != uncut) continue;
      if (!uncut || c->handedOff_) ++n;
      {
        std::lock_guard cl(c->mu_);
        c->report_ = uncut ? base::Errorf("%s still running at agent stop after %s; left to finish", c->name_,
                                          limits.FirmwareWait)
                           : canceledByStop(c->name_);
      }
      c->cancelAnswer_();
    }
    return n;
  };
  if (size_t n = report(false)) base::Logf("[USP] agent stop: %d long command(s) did not end on their cancel", n);
  waitUntil(l, t0 + limits.FirmwareWait, [&] { return none(true); });
  if (size_t n = report(true)) {
    base::Logf("[USP] agent stop: %d firmware write(s) still running after %s; left to finish", n, limits.FirmwareWait);
  }
  if (!waitUntil(l, std::chrono::steady_clock::now() + kAnswerWait, [&] { return running_.empty(); })) {
    base::Logf("[USP] agent stop: %d long command(s) not answered", running_.size());
  }
  return total;
}

}  // namespace rodiravo::agent
