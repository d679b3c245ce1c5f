// TaskGroup: starts tasks on their own threads and joins them (a wait
// group). A task that throws never takes the process down: the fault is
// logged as "panic: <what>" and kept as the group's error. A finished task's
// thread is joined as the next one finishes (or by Wait), so a long-lived
// group holds at most one ended thread. Go and Wait are thread-safe; the
// destructor joins every task still running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/errors.hpp"

namespace rodiravo::base {

class TaskGroup {
 public:
  // name, when given, prefixes the panic log line ("name: panic: ...").
  explicit TaskGroup(std::string name = {}) : name_(std::move(name)) {}
  ~TaskGroup() { (void)Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn, which returns void or Error. Safe to call from inside a task.
  template <class F>
  void Go(F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(std::is_void_v<R> || std::is_same_v<R, Error>, "a task returns void or Error");
    std::function<Error()> task;
    if constexpr (std::is_void_v<R>) {
      task = [f = std::forward<F>(fn)]() mutable -> Error { f(); return {}; };
    } else {
      task = std::forward<F>(fn);
    }
    start(std::move(task));
  }

  // Joins every task, including ones started meanwhile; returns the first
  // error a task returned or raised (nil if none). Called from inside a
  // task, it waits for the others only.
  Error Wait();

  // Threads started and not joined yet: running ones and at most one ended.
  size_t Threads();

 private:
  void start(std::function<Error()> task);
  void record(Error err);
  void finished(uint64_t id);
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::jthread> running_;
  std::map<std::thread::id, uint64_t> ids_;
  std::jthread ended_;  // the last task that finished, joined by the next one or by Wait
  Error first_;
};

// Runs fn, turning an exception into the error "panic: <what>" (also logged).
Error RunGuarded(const std::function<Error()>& fn, std::string_view where = {});

}  // namespace rodiravo::base
