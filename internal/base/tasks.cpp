/*
 * Runs each task on its own jthread and moves that thread through two places: running_ while the
 * task works, then the single ended_ slot until someone joins it. A task's error is recorded
 * before its thread leaves running_, so a Wait that sees the group idle also sees the error. mu_
 * guards this shared state and is released before the explicit joins.
 */
#include "internal/base/tasks.hpp"

#include <exception>

#include "internal/base/log.hpp"

namespace rodiravo::base {

Error RunGuarded(const std::function<Error()>& fn, std::string_view where) {
  std::string what;
  try {
    return fn();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  Error err = Error::New("panic: " + what);
  if (where.empty()) {
    LogLine(err.Text());
  } else {
    LogLine(std::string(where) + ": " + err.Text());
  }
  return err;
}

void TaskGroup::start(std::function<Error()> task) {
  std::lock_guard lk(mu_);
  const uint64_t id = nextId_++;
  // The new thread takes mu_ before it ends, so it is in running_ by then.
  std::jthread t([this, id, task = std::move(task)] {
    record(RunGuarded(task, name_));
    finished(id);
  });
  ids_[t.get_id()] = id;
  running_.emplace(id, std::move(t));
}

// The ending thread parks itself and joins the one parked before it, which
// has ended or is about to.
void TaskGroup::finished(uint64_t id) {
  std::jthread previous;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(id);
    // ended_ is emptied first, because assigning over a joinable jthread would join it with mu_
    // held.
    previous = std::move(ended_);
    // The id must be read before the move below, which leaves the source without one.
    ids_.erase(it->second.get_id());
    ended_ = std::move(it->second);
    running_.erase(it);
  }
  cv_.notify_all();
  if (previous.joinable()) previous.join();
}

void TaskGroup::record(Error err) {
  if (!err) return;
  std::lock_guard lk(mu_);
  // Later errors are dropped, and Wait returns a copy without clearing this one.
  if (!first_) first_ = std::move(err);
}

size_t TaskGroup::Threads() {
  std::lock_guard lk(mu_);
  return running_.size() + (ended_.joinable() ? 1 : 0);
}

Error TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  const auto self = ids_.find(std::this_thread::get_id());
  const bool inside = self != ids_.end();
  const uint64_t selfId = inside ? self->second : 0;
  for (;;) {
    // A task that calls Wait stays in running_ until it returns, so its own entry alone counts as
    // done.
    const auto othersDone = [&] { return running_.empty() || (inside && running_.size() == 1 && running_.count(selfId)); };
    cv_.wait(lk, othersDone);
    // The lock is dropped for the join, and meanwhile new tasks may start or another thread may
    // park, so the loop checks again until nothing is left to join.
    std::jthread last = std::move(ended_);
    if (!last.joinable()) return first_;
    lk.unlock();
    last.join();
    lk.lock();
  }
}

}  // namespace rodiravo::base
