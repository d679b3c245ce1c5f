// Sets and commands of Device.NUSP_OLT.: every change goes to the OLT at
// once through its web API; nothing is kept here. Errors are plain values
// ("olt: ..."), and paths not served answer nusp::ErrPathUnsupported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/fiberolt/client.hpp"
#include "internal/nusp/fiberolt/telemetry.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp::fiberolt {

using EnableCallback = std::function<base::Error(bool)>;

// rows: the latest collection's ONU rows, which ONU.{i}.Enable names (may be null).
base::Error SetOLTParam(const base::Context& ctx, Client& c, std::string_view path, const EnableCallback& enable,
                        const Value& v, const ONURows* rows = nullptr);
// msg carries the inputs and receives the results (may be null). Upgrade()
// reads its image from stagingDir.
base::Error OLTOperate(const base::Context& ctx, Client& c, std::string_view path, Message* msg,
                       const std::string& stagingDir);
// The staging directory when the caller names none: the system temporary directory.
std::string DefaultStagingDir();

base::Error SetOLTNetworkParam(const base::Context& ctx, Client& c, std::string_view path, const Value& v);
base::Error OLTNetworkOperate(const base::Context& ctx, Client& c, std::string_view path, Message* msg);

// The text of the first field whose path ends in name or name + "." ("" when none).
std::string OperateInputString(const Message* msg, std::string_view name);

struct OLTIndexedPath {
  uint64_t index = 0;
  std::string leaf;
};
// prefix + N + "." + leaf (N ≥ 1 in digits, leaf non-empty without dots).
std::optional<OLTIndexedPath> parseIndexedPath(std::string_view path, std::string_view prefix);

// The OLT id of ONU row n: the latest collection's row when one ran, else the
// n-th id in byte order of the brief list; "" when there is none.
std::string ONURowByIndex(const base::Context& ctx, Client& c, uint64_t n, const ONURows* rows = nullptr);

base::Error OperateUpgrade(const base::Context& ctx, Client& c, const Message* msg, const std::string& stagingDir);
base::Result<std::string> OperateBackupConfig(const base::Context& ctx, Client& c);
base::Error OperateRestoreConfig(const base::Context& ctx, Client& c, const Message* msg);

}  // namespace rodiravo::nusp::fiberolt
