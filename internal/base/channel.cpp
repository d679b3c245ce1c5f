/*
 * Gives the Channel template its closed-channel error, defined once outside the header.
 */
#include "internal/base/channel.hpp"

namespace rodiravo::base {

const Error& ErrChannelClosed = Error::Sentinel("channel closed");

}  // namespace rodiravo::base
