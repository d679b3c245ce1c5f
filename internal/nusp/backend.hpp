// What the NUSP agent expects of the code behind it: data backends that
// collect, write, delete and add, the sender that carries events to the
// controller, the handler function types, and the agent's sentinel errors.
//
// Implementations are called from any request task, several at once, and
// never while the agent holds a lock of its own.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/context.hpp"
#include "internal/base/errors.hpp"
#include "internal/base/result.hpp"
#include "internal/nusp/transport.hpp"
#include "internal/nusp/values.hpp"

namespace rodiravo::nusp {

// "nusp: path unsupported": the backend does not serve the path. Not a
// failure for writes: the agent keeps the value in its own store.
extern const base::Error& ErrPathUnsupported;
// "nusp: path not found", wrapped with the path ("nusp: path not found: X").
extern const base::Error& ErrPathNotFound;
// "nusp: transfer handler not configured".
extern const base::Error& ErrTransferHandlerNotConfigured;

// The sentinel's text, ": " and the path, wrapping the sentinel.
base::Error PathNotFound(std::string_view path);

using PathList = std::span<const std::string>;

class DataCollector {
 public:
  virtual ~DataCollector() = default;
  // Paths exactly as the request carried them (none means everything);
  // may return more fields than asked for and leaves out what it lacks.
  virtual base::Result<Message> Collect(const base::Context& ctx, PathList paths) = 0;
};

class DataSetter {
 public:
  virtual ~DataSetter() = default;
  // All trimmed paths of one request at once; ErrPathUnsupported: not served.
  virtual base::Error Delete(const base::Context& ctx, PathList paths) = 0;
  // One parameter; ErrPathUnsupported (also wrapped): not served.
  virtual base::Error Set(const base::Context& ctx, std::string_view path, const Value& value) = 0;
};

// The full contract: a backend is collector and setter at once.
class DataBackend : public DataCollector, public DataSetter {};

// Offered by a setter that creates table rows itself.
class DataAdder {
 public:
  virtual ~DataAdder() = default;
  // The trimmed object path as the request gave it and the request's
  // message (may be null); the paths of the created instances.
  virtual base::Result<std::vector<std::string>> Add(const base::Context& ctx, std::string_view objectPath,
                                                     const MessagePtr& message) = 0;
};

class USPEventSender {
 public:
  virtual ~USPEventSender() = default;
  // One encoded Notify request frame.
  virtual base::Error SendUSPNotify(const base::Context& ctx, base::ByteView frame) = 0;
};

using USPTransferHandler =
    std::function<base::Result<USPTransferResult>(const base::Context&, const USPTransferRequest&)>;
// Command path, input (null: none), metadata copy; the output may be null.
using USPOperationHandler =
    std::function<base::Result<MessagePtr>(const base::Context&, std::string_view, MessagePtr, Metadata)>;
// Event path, message (null: none), metadata copy.
using USPNotifyHandler =
    std::function<base::Error(const base::Context&, std::string_view, MessagePtr, Metadata)>;

}  // namespace rodiravo::nusp
