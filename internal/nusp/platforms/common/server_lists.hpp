// The server lists and service paths the host's and the router's NTP and
// DNS control share: the index of Device.Time.NTPServerN, the list a value
// gives, one server replaced in place, the server-name and address checks.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::platforms {

// A decimal integer with an optional sign, the whole text.
bool parseSignedDecimal(std::string_view s, int64_t& out);
// A string value as it stands, any other in its text form.
std::string valueAsText(const Value& v);
// Plain address text: no port, brackets or zone.
bool isPlainIPAddress(std::string_view text);

// prefix + n + suffix with n > 0.
std::pair<uint64_t, bool> indexedServicePath(std::string_view path, std::string_view prefix,
                                             std::string_view suffix);
// A list's elements or a text split at ","; trimmed, empty texts and repeats dropped.
std::vector<std::string> valueStringList(const Value& v);
// Device.Time.NTPServer1 .. 5.
std::pair<int, bool> ntpServerIndex(std::string_view path);
std::vector<std::string> replaceNTPServerAt(const std::vector<std::string>& list, int n, std::string_view text);
std::vector<std::string> uniqueNTPServers(const std::vector<std::string>& list);
// A name the NTP daemons take on their command line: at most 64 bytes of
// letters, digits, ".", "-", "_" and ":", not beginning with "-".
base::Error checkNTPServerName(std::string_view name);

}  // namespace rodiravo::nusp::platforms
