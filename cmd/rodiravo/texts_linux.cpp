/*
 * Makes Texts() return the Linux set of platform texts.
 */
#include "cmd/rodiravo/client.hpp"

namespace rodiravo::cli {
const PlatformTexts& Texts() { return LinuxTexts(); }
}  // namespace rodiravo::cli
