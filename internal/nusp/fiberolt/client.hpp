// Client of the OLT's web management API: a login endpoint and JSON form
// endpoints. One Client is shared by every caller of a backend; the login
// cookie is its only changing state and is guarded by a lock.
#pragma once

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

// The deployment's login when the settings name none.
struct Credentials {
  std::string user = "admin";
  std::string password = "admin";
};
Credentials DefaultCredentials();
void SetDefaultCredentials(Credentials c);

struct ProvisionedONU {
  std::string OnuID, Mode, Info, LineID, Desc;
};

class Client {
 public:
  // An empty URL means plain HTTP on the loopback address; final "/"s are dropped.
  Client(std::string url, std::string user, std::string password);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& user() const { return user_; }

  // POSTs body as JSON; status 200 decodes the reply into *result when given.
  base::Error post(const base::Context& ctx, const std::string& path, const nlohmann::json* body,
                   nlohmann::json* result);
  base::Error EnsureLogin(const base::Context& ctx);
  base::Result<std::vector<ProvisionedONU>> OntAuthList(const base::Context& ctx);
  base::Error ProvisionONU(const base::Context& ctx, const std::string& onuID, const std::string& mode,
                           const std::string& info, const std::string& lineID, const std::string& desc);
  base::Error DeleteProvisionedONU(const base::Context& ctx, const std::string& onuID);

  std::string cookie() const;

 private:
  std::string baseURL_, user_, password_;
  base::HttpClient http_;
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

}  // namespace rodiravo::nusp::fiberolt
