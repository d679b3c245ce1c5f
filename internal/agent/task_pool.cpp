#include "internal/agent/task_pool.hpp"

#include "internal/base/clock.hpp"
#include "internal/nusp/record.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace rodiravo::agent {

namespace {

// The process-wide objects the pools' tasks use are made before a pool, so
// they are destroyed after it: at exit the pool joins tasks that may still
// encode or decode.
bool touchSharedObjects() {
  (void)nusp::SharedCompressingEncoder();
  (void)nusp::SharedPlainEncoder();
  (void)nusp::SharedDecoder();
  (void)nusp::GetSchema();
  (void)base::SystemClock();
  return true;
}

}  // namespace

// A pool whose tasks hand work to another pool is made after it, so it is
// destroyed (and its workers joined) first: at exit a request still
// running may queue a notification, a long Operate waits on a request.
base::WorkPool& requestTasks() {
  static const bool touched = touchSharedObjects() && (backgroundTasks(), true);
  static base::WorkPool pool("nusp request", 32, 64);
  (void)touched;
  return pool;
}

base::WorkPool& operateTasks() {
  static const bool touched = touchSharedObjects() && (requestTasks(), true);
  static base::WorkPool pool("nusp operate", 16, 32);
  (void)touched;
  return pool;
}

base::WorkPool& shortOperateTasks() {
  static const bool touched = touchSharedObjects() && (requestTasks(), true);
  static base::WorkPool pool("nusp short operate", 8, 16);
  (void)touched;
  return pool;
}

base::WorkPool& backgroundTasks() {
  static const bool touched = touchSharedObjects();
  static base::WorkPool pool("nusp background", 64, 1024);
  (void)touched;
  return pool;
}

}  // namespace rodiravo::agent
