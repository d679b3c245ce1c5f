// Client of the OLT's web management API: a login endpoint, JSON form
// endpoints, a configuration download and file uploads. One Client is
// shared by every caller of a backend; the login cookie is its only
// changing state and is guarded by a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/http_client.hpp"
#include "internal/base/result.hpp"

namespace rodiravo::nusp::fiberolt {

// The deployment's login when the settings name none. Empty unless the
// deployment provides one (SetDefaultCredentials, or the environment's
// NORVALE_OLT_DEFAULT_USER and NORVALE_OLT_DEFAULT_PASSWORD): the program
// carries no built-in password.
struct Credentials {
  std::string user;
  std::string password;
};
Credentials DefaultCredentials();
void SetDefaultCredentials(Credentials c);

struct Port {
  std::string PortNum, PortName, PortDesc, PortSpeed, PortStatus, Online, Offline;
};

struct SysStatus {
  std::string RunTime, CPUPercent, MemoryPercent, Temp1Value, Temp2Value, Fan1, Fan2, Fan3, SoftwareVer,
      HardwareVer, DeviceName, MAC, SN;
  std::vector<Port> Ports;
};

// One ONU row kept whole: a JSON object with its members' own types.
using OntEntry = nlohmann::json;

struct OntList {
  std::vector<OntEntry> List;
  std::vector<std::string> PONPortList;
};

struct SystemLogEntry {
  std::string Index, LogTime, LogType, LogTips;
};

struct LineProfile {
  std::string ProfileID, ProfileName, ONTType, MappingMode, TrafficMode, Bind, RefMultProfID;
};

struct ProvisionedONU {
  std::string OnuID, Mode, Info, LineID, Desc;
};

// Answer caps; a longer answer is cut there (the download and the CLI refuse it).
inline constexpr size_t kMaxAPIAnswer = 4u << 20;
inline constexpr size_t kMaxConfigDownload = 8u << 20;
inline constexpr size_t kMaxUploadAnswer = 1u << 20;
inline constexpr std::chrono::milliseconds kHTTPTimeout{8000};

class Client {
 public:
  // An empty URL means plain HTTP on the loopback address; final "/"s are dropped.
  // httpTimeout bounds each exchange with the OLT.
  Client(std::string url, std::string user, std::string password,
         std::chrono::milliseconds httpTimeout = kHTTPTimeout);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& user() const { return user_; }

  // POSTs body as JSON; status 200 decodes the reply into *result when given.
  base::Error post(const base::Context& ctx, const std::string& path, const nlohmann::json* body,
                   nlohmann::json* result);
  base::Error EnsureLogin(const base::Context& ctx);
  base::Result<SysStatus> GetSysStatus(const base::Context& ctx);
  base::Result<OntList> OntListBrife(const base::Context& ctx);
  base::Result<OntEntry> OntDetail(const base::Context& ctx, const std::string& onuID);
  base::Error OntAction(const base::Context& ctx, const std::string& action, const std::vector<std::string>& ids);
  base::Error SystemAction(const base::Context& ctx, const std::string& action);
  base::Result<std::vector<SystemLogEntry>> SystemLog(const base::Context& ctx);
  base::Result<std::vector<LineProfile>> LineProfiles(const base::Context& ctx);
  base::Result<std::vector<ProvisionedONU>> OntAuthList(const base::Context& ctx);
  base::Error ProvisionONU(const base::Context& ctx, const std::string& onuID, const std::string& mode,
                           const std::string& info, const std::string& lineID, const std::string& desc);
  base::Error DeleteProvisionedONU(const base::Context& ctx, const std::string& onuID);
  // The running configuration; an answer over 8 MiB is an error, never a cut copy.
  base::Result<std::string> DownloadConfig(const base::Context& ctx);
  base::Error RestoreConfig(const base::Context& ctx, const std::string& fileName, const std::string& text);
  base::Error uploadFile(const base::Context& ctx, const std::string& path, const std::string& field,
                         const std::string& fileName, const std::string& bytes);
  // Log in, then post the one member to the management-address or time form.
  base::Error SetLanIP(const base::Context& ctx, const std::string& member, const std::string& value);
  base::Error SetSystemTime(const base::Context& ctx, const std::string& member, const std::string& value);

  // POSTs an empty object and decodes the text members named (in that
  // order) of the answer object; the network collectors' reader.
  base::Result<std::vector<std::string>> postTexts(const base::Context& ctx, const std::string& path,
                                                   const std::vector<std::string>& names);
  // The same for the rows of the answer's "list" member.
  base::Result<std::vector<std::vector<std::string>>> postRows(const base::Context& ctx, const std::string& path,
                                                               const std::vector<std::string>& names);

  std::string cookie() const;

 private:
  // One exchange, following redirects only within the OLT's origin.
  base::Result<base::HttpResponse> exchange(const base::Context& ctx, const base::HttpClient& http,
                                            base::HttpRequest req) const;
  std::vector<std::pair<std::string, std::string>> cookieHeader() const;

  std::string baseURL_, user_, password_;
  base::HttpClient api_, download_, upload_;
  mutable std::mutex mu_;
  std::string cookie_;
};

std::shared_ptr<Client> NewClient(const std::string& url, const std::string& user, const std::string& password);

// The ONU id of provisioned entry n (from 1), or "" when the login, the list
// or the number fails. Bounded to 10 s.
std::string ProvisionedONUByIndex(const base::Context& ctx, Client& c, uint64_t n);

// JSON text of a request body: members in byte order of their names, "<",
// ">" and "&" escaped.
std::string encodeBody(const nlohmann::json& body);

// Answer decoders (exposed for the fuzz targets): the JSON text of a status-200
// answer into its record, strictly typed, members matched without regard to case.
base::Result<SysStatus> decodeSysStatus(std::string_view text);
base::Result<OntList> decodeOntList(std::string_view text);
base::Result<std::vector<OntEntry>> decodeOntRows(std::string_view text);
base::Result<std::vector<SystemLogEntry>> decodeSystemLog(std::string_view text);
base::Result<std::vector<LineProfile>> decodeLineProfiles(std::string_view text);
base::Result<std::vector<ProvisionedONU>> decodeOntAuthList(std::string_view text);
base::Result<std::string> decodeLoginCode(std::string_view text);
base::Result<std::vector<std::string>> decodeTexts(std::string_view text, const std::vector<std::string>& names);
base::Result<std::vector<std::vector<std::string>>> decodeRows(std::string_view text,
                                                               const std::vector<std::string>& names);

}  // namespace rodiravo::nusp::fiberolt
