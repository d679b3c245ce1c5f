// Message record decoder: any input either decodes to a whole message or
// fails cleanly; a decoded message re-encodes to a record that decodes to
// the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/nusp/record.hpp"
#include "internal/nusp/registry.hpp"

using namespace rodiravo::nusp;

namespace {

bool sameMessage(const Message& a, const Message& b) {
  if (a.DeviceID != b.DeviceID || a.Timestamp != b.Timestamp) return false;
  if (a.Fields().size() != b.Fields().size()) return false;
  for (size_t i = 0; i < a.Fields().size(); ++i) {
    const Field& x = a.Fields()[i];
    const Field& y = b.Fields()[i];
    if (x.ID() != y.ID() || x.Path != y.Path) return false;
    // NaN payloads differ from themselves; compare the text form then.
    if (!(x.Val == y.Val) && ValueToString(x.Val) != ValueToString(y.Val)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    SetProcessRegistry(BuildRegistry({"A", "Device.DeviceInfo.HostName", "Device.Time.Enable"}));
    return true;
  }();
  (void)init;
  std::span<const uint8_t> in(data, size);
  static const Decoder keep(DecodeOptions{.SkipUnknownFields = false});
  static const Encoder plain(EncodeOptions{.Compress = false, .IncludeDeviceID = true, .IncludeTimestamp = true});
  static const Encoder packed(EncodeOptions{.Compress = true, .IncludeDeviceID = true, .IncludeTimestamp = true});

  auto skipped = SharedDecoder().Decode(in);
  auto kept = keep.Decode(in);
  if (skipped.has_value() != kept.has_value()) abort();
  if (!kept) return 0;
  for (const Encoder* enc : {&plain, &packed}) {
    auto rec = enc->Encode(*kept);
    auto again = keep.Decode(rec);
    if (!again) {
      // Only lists nested deeper than the decoder allows can fail here, and
      // the decoder never produces those.
      abort();
    }
    // Ids of unknown fields come back as the same unknown id with an empty
    // path; everything else must be identical.
    if (!sameMessage(*kept, *again)) abort();
  }
  return 0;
}
