/*
 * Builds the errors of the file helpers and holds the state of the rename step that the platforms
 * share. PathError and SyscallError compose a text and pass it to ErrnoError, which attaches the
 * number and the matching sentinel. RenameMutex guards the function behind RenameHookFn, so the
 * hook is set and cleared under that lock.
 */
#include "internal/base/files.hpp"

#include <cerrno>
#include <mutex>

#include "internal/base/files_internal.hpp"

namespace rodiravo::base {

const Error& ErrNotExist = Error::Sentinel("file does not exist");
const Error& ErrExist = Error::Sentinel("file already exists");
const Error& ErrPermission = Error::Sentinel("permission denied");
const Error& ErrFileTooLarge = Error::Sentinel("file too large");
const Error& ErrRename = Error::Sentinel("rename failed");

std::mutex& RenameMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

ScopedRenameHook::Fn& RenameHookFn() {
  static auto* fn = new ScopedRenameHook::Fn;
  return *fn;
}

// causes brings the caller's own sentinels, so one error can match two: a rename failing with
// ENOENT is both ErrRename and ErrNotExist. Numbers not listed here add none and still travel as
// the payload.
Error ErrnoError(std::string text, int errnum, std::vector<Error> causes) {
  if (errnum == ENOENT) causes.push_back(ErrNotExist);
  if (errnum == EEXIST) causes.push_back(ErrExist);
  if (errnum == EACCES || errnum == EPERM) causes.push_back(ErrPermission);
  return Error::WithPayload(std::move(text), Errno{errnum}, std::move(causes));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  return ErrnoError(std::move(text), errnum);
}

Error SyscallError(std::string_view op, int errnum) {
  std::string text(op);
  text += ": ";
  text += ErrnoText(errnum);
  return ErrnoError(std::move(text), errnum);
}

ScopedRenameHook::ScopedRenameHook(Fn fn) {
  std::lock_guard lk(RenameMutex());
  RenameHookFn() = std::move(fn);
}

ScopedRenameHook::~ScopedRenameHook() {
  // Waits for a rename in progress, so the hook and what it captured are out of use once this
  // returns.
  std::lock_guard lk(RenameMutex());
  RenameHookFn() = nullptr;
}

}  // namespace rodiravo::base
