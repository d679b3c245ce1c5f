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
  threads_.emplace_back([this, task = std::move(task)] { record(RunGuarded(task, name_)); });
}

void TaskGroup::record(Error err) {
  if (!err) return;
  std::lock_guard lk(mu_);
  if (!first_) first_ = std::move(err);
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) return first_;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.get_id() == std::this_thread::get_id()) {
        // Wait called from inside a task: that thread cannot join itself.
        std::lock_guard lk(mu_);
        threads_.push_back(std::move(t));
        return first_;
      }
      t.join();
    }
  }
}

}  // namespace rodiravo::base
