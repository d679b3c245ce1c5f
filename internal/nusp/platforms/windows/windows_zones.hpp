// The two fixed maps between Windows time-zone key names ("Romance Standard
// Time") and IANA zone names ("Europe/Paris"). Lookups are exact, letter
// case included. Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rodiravo::nusp::platforms {

// The IANA name the data model shows for the zone Windows reports.
std::optional<std::string> windowsZoneToIANA(std::string_view windowsKey);
// The key name the zone tool takes for an IANA name (aliases included).
std::optional<std::string> ianaToWindowsZone(std::string_view ianaZone);

// The whole maps, for checks against other tables.
const std::map<std::string, std::string, std::less<>>& windowsZoneTable();
const std::map<std::string, std::string, std::less<>>& ianaZoneTable();

}  // namespace rodiravo::nusp::platforms
