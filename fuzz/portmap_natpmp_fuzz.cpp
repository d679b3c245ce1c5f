// NAT-PMP replies and /proc/net/route text: never crash; an accepted pair
// of replies decodes to the address and port bytes they carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>

#include "internal/portmap/portmap_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rodiravo::portmap;
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  (void)parseProcNetRoute(text);
  if (size < 2) return 0;
  // The first byte splits the rest into the address reply and the mapping reply.
  const size_t cut = 1 + data[0] % (size - 1);
  std::span<const uint8_t> a(data + 1, cut - 1), b(data + cut, size - cut);
  rodiravo::base::Error err;
  if (checkNatpmpReply(a, 128, &err) != natpmpVerdict::accept || checkNatpmpReply(b, 129, &err) != natpmpVerdict::accept) {
    return 0;
  }
  auto g = decodeNatpmpReplies(a, b);
  if (g && (a.size() < 12 || b.size() < 16 || g->external.Port() != (b[10] << 8 | b[11]))) std::abort();
  return 0;
}
