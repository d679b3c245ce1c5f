/*
 * Makes Texts() return the Windows set of platform texts.
 */
#include "cmd/rodiravo/client.hpp"

namespace rodiravo::cli {
const PlatformTexts& Texts() { return WindowsTexts(); }
}  // namespace rodiravo::cli
