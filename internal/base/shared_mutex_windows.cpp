/*
 * Maps each lock operation onto the matching slim reader-writer lock call, using the object's
 * pointer field in place as the lock.
 */
#include <windows.h>

#include "internal/base/shared_mutex.hpp"

namespace rodiravo::base {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

namespace {
// By reference, since the lock is the field itself and not what it points to.
PSRWLOCK srw(void*& p) { return reinterpret_cast<PSRWLOCK>(&p); }
}  // namespace

void SharedMutex::lock() { ::AcquireSRWLockExclusive(srw(srw_)); }
bool SharedMutex::try_lock() { return ::TryAcquireSRWLockExclusive(srw(srw_)) != 0; }
void SharedMutex::unlock() { ::ReleaseSRWLockExclusive(srw(srw_)); }
void SharedMutex::lock_shared() { ::AcquireSRWLockShared(srw(srw_)); }
bool SharedMutex::try_lock_shared() { return ::TryAcquireSRWLockShared(srw(srw_)) != 0; }
void SharedMutex::unlock_shared() { ::ReleaseSRWLockShared(srw(srw_)); }

}  // namespace rodiravo::base
