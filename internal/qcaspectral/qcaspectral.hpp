// What a QCA spectral capture backend delivers: radios found by discovery,
// the options of one capture and its result. This build has no driver
// client: discovery and capture fail at once; only the listing of the
// driver's wifiN radio devices reads the system. Stateless, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::qcaspectral {

extern const base::Error& ErrNativeSpectralUnavailable;
// Reported, alone or wrapped, when the root has no wifiN radio device.
extern const base::Error& ErrNoQCARadioNetdev;

// "^wifi[0-9]+$"
bool isRadioNetdevName(std::string_view name);
// The driver's spectral parameter error codes; empty for unknown codes.
std::string paramErrorText(int code);

// "qca-legacy", "qca-cmn", "qca-cmn-optimized" or "unknown".
using Layout = std::string;

struct Caps {
  bool PhyDiag = false, Radar = false, Spectral = false, Advanced = false;
  uint32_t HardwareGeneration = 0;
  std::string ControlPath{};  // "cfg80211-vendor", "ath-diag-ioctl", "none" or empty
  int IoctlBase = 0;
  std::string VendorTarget{};
  std::string DataTransport{};  // "netlink", "relay", or anything else when unknown
};

struct Radio {
  std::string Interface{};
  std::vector<uint8_t> MAC{};
  qcaspectral::Caps Caps{};
  std::string ProbeError{};
};

struct CaptureOptions {
  std::chrono::nanoseconds Window{};
  int MaxSamples = 0;
  std::vector<std::vector<uint8_t>> KnownMACs{};
  std::function<base::Clock::WallTime()> Now{};
};

struct Sample {
  qcaspectral::Layout Layout{};
  std::vector<uint8_t> MAC{};
  uint32_t Frequency = 0, CenterFrequency1 = 0, CenterFrequency2 = 0, ChannelWidth = 0;  // MHz
  uint32_t TimestampMicros = 0;
  int16_t RSSI = 0, NoiseFloor = 0;
  uint16_t MaxIndex = 0;
  // Shared with the published scans, read-only once stored.
  std::shared_ptr<const std::vector<uint8_t>> Bins{};
};

struct Result {
  qcaspectral::Layout Layout{};
  bool Passive = false;
  std::vector<Sample> Samples{};
  int Dropped = 0;
  std::string LastError{};
  base::Clock::WallTime Started{}, Completed{};
};

// The wifiN entries of root (default /sys/class/net), shorter names first,
// equal lengths in byte order; a read error is returned unchanged.
base::Result<std::vector<std::string>> RadioNetdevs(const std::string& root);
base::Result<std::vector<Radio>> DiscoverRadios(const std::string& root);
base::Result<Result> Capture(const base::Context& ctx, const Radio& radio, const CaptureOptions& opts);

}  // namespace rodiravo::qcaspectral
