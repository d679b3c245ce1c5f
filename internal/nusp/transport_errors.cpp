/*
 * Binds the sentinel references to their texts; the stream frame tests compare whole messages that
 * begin with the first two.
 */
#include "internal/nusp/transport_errors.hpp"

namespace rodiravo::nusp {

const base::Error& ErrMalformedTransportPayload = base::Error::Sentinel("nusp: malformed transport payload");
const base::Error& ErrUnsupportedTransportPayload = base::Error::Sentinel("nusp: unsupported transport payload");
const base::Error& ErrTransportMethodRequired = base::Error::Sentinel("nusp: transport method required");

}  // namespace rodiravo::nusp
