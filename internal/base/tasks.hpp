// TaskGroup: starts tasks on their own threads and joins them (a wait
// group). A task that throws never takes the process down: the fault is
// logged as "panic: <what>" and kept as the group's error. Go and Wait are
// thread-safe; the destructor joins every task still running.
#pragma once

#include <functional>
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
  // error a task returned or raised (nil if none).
  Error Wait();

 private:
  void start(std::function<Error()> task);
  void record(Error err);
  std::string name_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  Error first_;
};

// Runs fn, turning an exception into the error "panic: <what>" (also logged).
Error RunGuarded(const std::function<Error()>& fn, std::string_view where = {});

}  // namespace rodiravo::base
