// Sleeping on one 32-bit atomic word until another thread changes it and
// wakes its sleepers: the futex on Linux, WaitOnAddress on Windows
// (os_linux.cpp, os_windows.cpp). libstdc++ 12's std::atomic::wait has no
// such call on Windows and its fallback loses wake-ups there.
#pragma once

#include <atomic>
#include <cstdint>

namespace rodiravo::base {

// Sleeps while word holds old; may return early (spuriously): the caller
// checks the word again.
void WaitWord(std::atomic<uint32_t>& word, uint32_t old);
// Wakes every thread sleeping on word.
void WakeWordAll(std::atomic<uint32_t>& word);

}  // namespace rodiravo::base
