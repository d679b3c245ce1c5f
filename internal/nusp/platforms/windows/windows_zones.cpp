// The rows of the two time-zone maps; see windows_zones.hpp.
#include "internal/nusp/platforms/windows/windows_zones.hpp"

namespace rodiravo::nusp::platforms {

namespace {

// One row of either table. Both keep this column order, so in kAliases the Windows name still
// stands first although that table is read from IANA to Windows. The rows hold bare pointers to
// string literals, which live as long as the program; the owning strings are made when maps is
// built.
struct zoneRow {
  // Unique within kZones, where it becomes the key of toIANA. In kAliases it may repeat, as "UTC"
  // does in the first four rows, because there it is just the mapped value. An alias has to spell
  // it exactly like a kZones key, or the name it yields could not be turned back into an IANA
  // zone.
  const char* windows;
  // The lookup key of toWindows for the rows of both tables, so it has to be unique across the two
  // together. A repeat still compiles: the later row is silently dropped while the maps are
  // filled.
  const char* iana;
};

// Windows key -> IANA zone, one row per key.
constexpr zoneRow kZones[] = {
    {"Dateline Standard Time", "Etc/GMT+12"},
    {"UTC-11", "Etc/GMT+11"},
    {"Aleutian Standard Time", "America/Adak"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Marquesas Standard Time", "Pacific/Marquesas"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"UTC-09", "Etc/GMT+9"},
    {"Pacific Standard Time (Mexico)", "America/Tijuana"},
    {"UTC-08", "Etc/GMT+8"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Mountain Standard Time (Mexico)", "America/Mazatlan"},
    {"Mountain Standard Time", "America/Denver"},
    {"Yukon Standard Time", "America/Whitehorse"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Central Standard Time", "America/Chicago"},
    {"Easter Island Standard Time", "Pacific/Easter"},
    {"Central Standard Time (Mexico)", "America/Mexico_City"},
    {"Canada Central Standard Time", "America/Regina"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"Eastern Standard Time (Mexico)", "America/Cancun"},
    {"Eastern Standard Time", "America/New_York"},
    {"Haiti Standard Time", "America/Port-au-Prince"},
    {"Cuba Standard Time", "America/Havana"},
    {"US Eastern Standard Time", "America/Indiana/Indianapolis"},
    {"Turks And Caicos Standard Time", "America/Grand_Turk"},
    {"Paraguay Standard Time", "America/Asuncion"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"Central Brazilian Standard Time", "America/Cuiaba"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Tocantins Standard Time", "America/Araguaina"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"Argentina Standard Time", "America/Argentina/Buenos_Aires"},
    {"Greenland Standard Time", "America/Nuuk"},
    {"Montevideo Standard Time", "America/Montevideo"},
    {"Magallanes Standard Time", "America/Punta_Arenas"},
    {"Saint Pierre Standard Time", "America/Miquelon"},
    {"Bahia Standard Time", "America/Bahia"},
    {"UTC-02", "Etc/GMT+2"},
    {"Azores Standard Time", "Atlantic/Azores"},
    {"Cape Verde Standard Time", "Atlantic/Cape_Verde"},
    {"UTC", "Etc/UTC"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"Sao Tome Standard Time", "Africa/Sao_Tome"},
    {"Morocco Standard Time", "Africa/Casablanca"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"W. Central Africa Standard Time", "Africa/Lagos"},
    {"Jordan Standard Time", "Asia/Amman"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Middle East Standard Time", "Asia/Beirut"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"Syria Standard Time", "Asia/Damascus"},
    {"West Bank Standard Time", "Asia/Hebron"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"FLE Standard Time", "Europe/Kyiv"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"South Sudan Standard Time", "Africa/Juba"},
    {"Kaliningrad Standard Time", "Europe/Kaliningrad"},
    {"Sudan Standard Time", "Africa/Khartoum"},
    {"Libya Standard Time", "Africa/Tripoli"},
    {"Namibia Standard Time", "Africa/Windhoek"},
    {"Arabic Standard Time", "Asia/Baghdad"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Belarus Standard Time", "Europe/Minsk"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"E. Africa Standard Time", "Africa/Nairobi"},
    {"Volgograd Standard Time", "Europe/Volgograd"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Astrakhan Standard Time", "Europe/Astrakhan"},
    {"Azerbaijan Standard Time", "Asia/Baku"},
    {"Russia Time Zone 3", "Europe/Samara"},
    {"Mauritius Standard Time", "Indian/Mauritius"},
    {"Saratov Standard Time", "Europe/Saratov"},
    {"Georgian Standard Time", "Asia/Tbilisi"},
    {"Caucasus Standard Time", "Asia/Yerevan"},
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"Qyzylorda Standard Time", "Asia/Qyzylorda"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Nepal Standard Time", "Asia/Kathmandu"},
    {"Central Asia Standard Time", "Asia/Bishkek"},
    {"Bangladesh Standard Time", "Asia/Dhaka"},
    {"Omsk Standard Time", "Asia/Omsk"},
    {"Myanmar Standard Time", "Asia/Yangon"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Altai Standard Time", "Asia/Barnaul"},
    {"W. Mongolia Standard Time", "Asia/Hovd"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"Tomsk Standard Time", "Asia/Tomsk"},
    {"China Standard Time", "Asia/Shanghai"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Ulaanbaatar Standard Time", "Asia/Ulaanbaatar"},
    {"Aus Central W. Standard Time", "Australia/Eucla"},
    {"Transbaikal Standard Time", "Asia/Chita"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"North Korea Standard Time", "Asia/Pyongyang"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"Lord Howe Standard Time", "Australia/Lord_Howe"},
    {"Bougainville Standard Time", "Pacific/Bougainville"},
    {"Russia Time Zone 10", "Asia/Srednekolymsk"},
    {"Magadan Standard Time", "Asia/Magadan"},
    {"Norfolk Standard Time", "Pacific/Norfolk"},
    {"Sakhalin Standard Time", "Asia/Sakhalin"},
    {"Central Pacific Standard Time", "Pacific/Guadalcanal"},
    {"Russia Time Zone 11", "Asia/Kamchatka"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"UTC+12", "Etc/GMT-12"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"Chatham Islands Standard Time", "Pacific/Chatham"},
    {"UTC+13", "Etc/GMT-13"},
    {"Tonga Standard Time", "Pacific/Tongatapu"},
    {"Samoa Standard Time", "Pacific/Apia"},
    {"Line Islands Standard Time", "Pacific/Kiritimati"},
};

// Older or sibling IANA names that a controller may set (IANA -> Windows key).
constexpr zoneRow kAliases[] = {
    {"UTC", "UTC"},
    {"UTC", "Etc/GMT"},
    {"UTC", "Etc/Universal"},
    {"UTC", "Etc/Zulu"},
    {"India Standard Time", "Asia/Calcutta"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"US Eastern Standard Time", "America/Indianapolis"},
    {"Argentina Standard Time", "America/Buenos_Aires"},
    {"Greenland Standard Time", "America/Godthab"},
    {"Myanmar Standard Time", "Asia/Rangoon"},
    {"W. Europe Standard Time", "Europe/Amsterdam"},
    {"W. Europe Standard Time", "Europe/Rome"},
    {"W. Europe Standard Time", "Europe/Vienna"},
    {"W. Europe Standard Time", "Europe/Zurich"},
    {"W. Europe Standard Time", "Europe/Stockholm"},
    {"W. Europe Standard Time", "Europe/Oslo"},
    {"Romance Standard Time", "Europe/Brussels"},
    {"Romance Standard Time", "Europe/Madrid"},
    {"Romance Standard Time", "Europe/Copenhagen"},
    {"Central Europe Standard Time", "Europe/Prague"},
    {"Central Europe Standard Time", "Europe/Belgrade"},
    {"GMT Standard Time", "Europe/Lisbon"},
    {"GMT Standard Time", "Europe/Dublin"},
    {"GTB Standard Time", "Europe/Athens"},
    {"FLE Standard Time", "Europe/Helsinki"},
    {"FLE Standard Time", "Europe/Riga"},
    {"W. Central Africa Standard Time", "Africa/Algiers"},
    {"W. Central Africa Standard Time", "Africa/Tunis"},
    {"China Standard Time", "Asia/Hong_Kong"},
    {"Singapore Standard Time", "Asia/Kuala_Lumpur"},
    {"Singapore Standard Time", "Asia/Manila"},
    {"SE Asia Standard Time", "Asia/Jakarta"},
    {"SE Asia Standard Time", "Asia/Ho_Chi_Minh"},
    {"Arab Standard Time", "Asia/Qatar"},
    {"Arab Standard Time", "Asia/Kuwait"},
    {"Arabian Standard Time", "Asia/Muscat"},
    {"Eastern Standard Time", "America/Toronto"},
    {"Eastern Standard Time", "America/Detroit"},
    {"Pacific Standard Time", "America/Vancouver"},
    {"Mountain Standard Time", "America/Edmonton"},
    {"Central Standard Time", "America/Winnipeg"},
    {"Central Standard Time", "America/Matamoros"},
    {"Central Standard Time (Mexico)", "America/Monterrey"},
    {"SA Pacific Standard Time", "America/Lima"},
    {"SA Pacific Standard Time", "America/Panama"},
    {"SA Western Standard Time", "America/Puerto_Rico"},
    {"AUS Eastern Standard Time", "Australia/Melbourne"},
    {"West Pacific Standard Time", "Pacific/Guam"},
};

// Holds both directions as owning strings. The two maps are not mirror images, since toWindows
// also carries the aliases. The unit test expects 139 entries in toIANA and 187 in toWindows, the
// difference being the 48 alias rows, so a row added to either table means new counts there.
struct maps {
  // The transparent comparator std::less<> lets find take a std::string_view directly; with the
  // default one each lookup would first have to build a std::string. It is part of the map type in
  // the header's signatures, so the two must change together.
  std::map<std::string, std::string, std::less<>> toIANA, toWindows;
  maps() {
    for (const auto& r : kZones) {
      // emplace leaves an existing entry alone, so if a Windows key stood twice in kZones the
      // first row would win without an error.
      toIANA.emplace(r.windows, r.iana);
      // The same row read backwards, which gives each kZones pair a round trip: "Romance Standard
      // Time" gives "Europe/Paris", and that gives "Romance Standard Time" again.
      toWindows.emplace(r.iana, r.windows);
    }
    // Aliases go into toWindows alone, and after the main rows, so a main row wins if an alias
    // repeats its IANA name. Their round trip is not symmetric: "Europe/Madrid" gives "Romance
    // Standard Time", which then gives "Europe/Paris".
    for (const auto& r : kAliases) toWindows.emplace(r.iana, r.windows);
  }
};

const maps& zoneMaps() {
  // Built on the first call, so code that runs during another file's static initialisation can
  // already use it. The language makes concurrent first calls wait until the constructor has
  // finished, and afterwards the maps are just read, so no lock is needed.
  static const maps m;
  return m;
}

// Serves both directions. A missing key is a normal outcome and gives nullopt; operator[] would
// not do here, since it inserts missing keys and cannot be called on a const map.
std::optional<std::string> find(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) {
  // The comparison is byte by byte, without trimming or case folding: "europe/paris" is not found
  // although "Europe/Paris" is.
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// No alias comes out of this direction, because toIANA is filled from kZones alone. The key "UTC"
// therefore gives "Etc/UTC", not the alias "UTC".
std::optional<std::string> windowsZoneToIANA(std::string_view key) { return find(zoneMaps().toIANA, key); }

// Several IANA names can lead to one key: "Etc/UTC" from the main table and "Etc/GMT" from the
// aliases both give "UTC".
std::optional<std::string> ianaToWindowsZone(std::string_view zone) { return find(zoneMaps().toWindows, zone); }

// The reference points into the static maps object and stays valid until static objects are
// destroyed at exit. Iteration follows the sorted Windows keys, not the order of the rows.
const std::map<std::string, std::string, std::less<>>& windowsZoneTable() { return zoneMaps().toIANA; }

// Aliases are mixed in with the main names, so different keys may hold the same Windows name, and
// inverting this map would not give windowsZoneTable.
const std::map<std::string, std::string, std::less<>>& ianaZoneTable() { return zoneMaps().toWindows; }

}  // namespace rodiravo::nusp::platforms
