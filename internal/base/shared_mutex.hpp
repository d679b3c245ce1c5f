// A reader-writer lock with std::shared_mutex's members, for
// std::shared_lock, std::unique_lock and std::condition_variable_any.
// On Windows it is the system's slim reader-writer lock: libstdc++'s
// shared_mutex there is winpthreads' rwlock, which sets itself up at its
// first lock and answers EINVAL to threads that lock it meanwhile;
// shared_mutex drops that answer, so such a thread goes on unlocked and its
// unlock corrupts the lock's counts (writers let in beside readers, or
// waiting for good and holding up every reader).
#pragma once

#if defined(_WIN32)

namespace rodiravo::base {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* srw_ = nullptr;  // an SRWLOCK: a pointer, all zero when free
};

}  // namespace rodiravo::base

#else

#include <shared_mutex>

namespace rodiravo::base {
using SharedMutex = std::shared_mutex;
}  // namespace rodiravo::base

#endif
