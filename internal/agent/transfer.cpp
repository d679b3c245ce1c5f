// Upload and Download over HTTP(S) and local paths, and the transfer folder.
#include "internal/agent/transfer.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "internal/base/fds.hpp"
#include "internal/base/files.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace rodiravo::agent {

namespace {

// Owns one descriptor and closes it on every way out of a scope. A negative value means none, and
// copying is disabled because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The first character must be a letter; digits and + - . are accepted from the second on.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct parsedURI {
  bool ok = false;
  std::string scheme;  // as written
  std::string rest;    // after "scheme:"
};

// Enough of a URI reference parser for choosing the way: control bytes and a
// leading colon do not parse; a scheme is letters then [a-z0-9+-.] up to ':'.
parsedURI parseURI(std::string_view s) {
  parsedURI p;
  // The whole text is checked before the scheme is looked for, so a control byte anywhere makes it
  // unparsable. The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative
  // and so as control bytes.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return p;
  }
  p.ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') {
      if (i == 0) {
        p.ok = false;  // "missing protocol scheme"
        return p;
      }
      p.scheme = std::string(s.substr(0, i));
      p.rest = std::string(s.substr(i + 1));
      return p;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  p.rest = std::string(s);
  return p;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "a%20b" becomes "a b" and "%2541" becomes "%41", not "A". A percent
// sign without two hex digits after it is copied as it stands instead of failing.
std::string unescapePath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

const char* statusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// A code without a known text gives the bare number with no trailing space: 404 gives "404 Not
// Found", 299 gives "299".
std::string statusLine(int code) {
  std::string s = std::to_string(code);
  if (const char* t = statusText(code); *t) s += std::string(" ") + t;
  return s;
}

base::Error ensureParent(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part, so there is nothing to create.
  if (parent.empty()) return {};
  return base::EnsureDir(parent, 0755);
}

// On success the caller owns the descriptor and must close it; the callers here hand it to an Fd
// straight away. errno is read directly after the open, before another call can change it.
base::Result<int> createFile(const std::string& path, mode_t mode) {
  if (auto e = ensureParent(path)) return e;
  const int fd = base::CreateFileFd(path, mode);
  if (fd < 0) return base::PathError("open", path, errno);
  return fd;
}

// write() may take fewer bytes than offered, so the view is shortened by what was taken until it
// is empty. A signal interruption is retried. On an error the bytes already written stay in the
// file; path serves the error text alone.
base::Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The name comes from the request's data model path: "Device.X." with ".upload" gives
// "Device_X_.upload". The same path thus gives the same file name each time.
std::string defaultName(const nusp::USPTransferRequest& req, const char* suffix) {
  return sanitizeTransferName(req.Path) + suffix;
}

}  // namespace

// A missing key and a blank value look the same to callers, who then move on to their next choice.
std::string transferMeta(const nusp::Metadata& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : trimmed(it->second);
}

// With std::filesystem an absolute name replaces dir instead of being appended, so name has to be
// relative. The default names meet this because their slashes have been turned into underscores.
std::string joinDir(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

std::string schemeFromURI(std::string_view uri) {
  auto p = parseURI(base::TrimSpace(uri));
  if (!p.ok) return {};
  return base::ToLower(p.scheme);
}

std::string localPathFromURI(std::string_view uri) {
  const std::string_view t = base::TrimSpace(uri);
  if (t.empty()) return {};
  auto p = parseURI(t);
  if (!p.ok || p.scheme.empty()) return std::string(t);
  if (base::ToLower(p.scheme) != "file") return {};
  std::string_view rest = p.rest;
  // Cut before decoding, so an escaped %3F or %23 stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (base::HasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!base::HasPrefix(rest, "/")) {
    return {};  // opaque: file:name has no path
  }
  return unescapePath(rest);
}

// Turns a data model path into a single path component: separators, colons and dots become
// underscores and braces vanish, so "Device.X.{i}." gives "Device_X_i_" and ".." gives "__". If
// nothing is left, the name is "transfer".
std::string sanitizeTransferName(std::string_view name) {
  std::string out;
  for (char c : base::TrimSpace(name)) {
    if (c == '/' || c == '\\' || c == ':' || c == '.') {
      out.push_back('_');
    } else if (c != '{' && c != '}') {
      out.push_back(c);
    }
  }
  return out.empty() ? "transfer" : out;
}

int64_t parseTransferSize(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  int64_t v = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (!t.empty() && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // The whole text must be consumed, so "12kB" gives 0, and so does a number too large for 64
  // bits. A plain negative number is returned as it is.
  if (t.empty() || ec != std::errc() || ptr != e) return 0;
  return v;
}

base::Error copyFile(const std::string& src, const std::string& dst) {
  if (auto e = ensureParent(dst)) return e;
  // The source is opened before the destination is created, so a missing source does not leave an
  // empty destination file behind.
  Fd in(base::OpenFileFd(src));
  if (in.fd < 0) return base::PathError("open", src, errno);
  auto out = createFile(dst, 0666);
  if (!out) return out.error();
  Fd o(*out);
  // A fixed buffer keeps memory use the same for any file size.
  char buf[32768];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", src, errno);
    }
    if (n == 0) return {};
    if (auto e = writeAll(o.fd, dst, std::string_view(buf, static_cast<size_t>(n)))) return e;
  }
}

// ---- Upload and Download run by the agent ----

base::Result<std::string> uspHttpTransfers::uploadBody(const nusp::USPTransferRequest& req) const {
  // The sources are tried in order: payload, "source" metadata, then Filename. An empty payload
  // counts as absent, so sending zero bytes takes an empty source file. The body is held in memory
  // as a whole.
  if (!req.Payload.empty()) return std::string(req.Payload.begin(), req.Payload.end());
  std::string src = transferMeta(req.Metadata, "source");
  if (src.empty()) src = trimmed(req.Filename);
  if (src.empty()) return base::Error::New("upload payload or source file required");
  return base::ReadFile(src);
}

base::Result<nusp::USPTransferResult> uspHttpTransfers::handleUpload(const base::Context& ctx,
                                                                     const nusp::USPTransferRequest& req) const {
  const std::string scheme = schemeFromURI(req.URI);
  if (scheme == "http" || scheme == "https") {
    auto body = uploadBody(req);
    if (!body) return body.error();
    std::string method = base::ToUpper(base::TrimSpace(transferMeta(req.Metadata, "method")));
    // The method can be chosen through metadata in any letter case, such as "post"; a blank one
    // means PUT.
    if (method.empty()) method = "PUT";
    base::HttpRequest hr;
    hr.method = method;
    hr.url = req.URI;
    hr.body = *body;
    const std::string ctype = trimmed(req.ContentType);
    if (!ctype.empty()) hr.headers.emplace_back("Content-Type", ctype);
    base::HttpStream st;
    st.sink = [](std::string_view) { return base::Error{}; };  // read to its end, kept nowhere
    auto r = client->Stream(ctx, hr, st);
    if (!r) return r.error();
    // Anything outside 200 to 299 is a failure, including a redirect status that reaches this
    // point.
    if (r->status < 200 || r->status > 299) return base::Errorf("http upload failed: %s", statusLine(r->status));
    nusp::USPTransferResult out;
    out.Path = req.Path;
    out.URI = req.URI;
    out.Bytes = static_cast<int64_t>(body->size());
    out.Metadata = {{"status", statusLine(r->status)}, {"contentType", ctype}};
    return out;
  }
  // Local: into a file.
  std::string dst = localPathFromURI(req.URI);
  // Other schemes also end up here, and for them localPathFromURI gives an empty text. The
  // destination is then Filename, and failing that a default name in the transfer folder.
  if (dst.empty()) dst = trimmed(req.Filename);
  // Read before the destination is opened, so an upload without a usable body creates no file.
  auto body = uploadBody(req);
  if (!body) return body.error();
  // The 0 is a placeholder; one of the two branches below replaces it before it is checked or
  // owned.
  base::Result<int> fd = 0;
  if (dst.empty()) {
    dst = joinDir(transferDir, defaultName(req, ".upload"));
    // The shared folder needs its own way of creating files, which does not follow links. The
    // joined dst serves the error text and the result, not the opening.
    fd = createInTransferDirectory(transferDir, defaultName(req, ".upload"), 0644);
  } else {
    fd = createFile(dst, 0644);
  }
  if (!fd) return fd.error();
  Fd f(*fd);
  if (auto e = writeAll(f.fd, dst, *body)) return e;
  nusp::USPTransferResult out;
  out.Path = req.Path;
  out.URI = "file://" + dst;
  out.Bytes = static_cast<int64_t>(body->size());
  out.Metadata = {{"destination", dst}};
  return out;
}

base::Result<nusp::USPTransferResult> uspHttpTransfers::handleDownload(const base::Context& ctx,
                                                                       const nusp::USPTransferRequest& req) const {
  const std::string scheme = schemeFromURI(req.URI);
  if (scheme == "http" || scheme == "https") {
    std::string dst = trimmed(req.Filename);
    if (dst.empty()) dst = transferMeta(req.Metadata, "destination");
    const bool inFolder = dst.empty();
    if (inFolder) dst = joinDir(transferDir, defaultName(req, ".download"));
    // Stays empty until a 2xx reply arrives, so a failed request neither creates nor truncates the
    // destination. The sink relies on on_reply having run first, since it uses file without a
    // check.
    std::unique_ptr<Fd> file;
    base::Error own;  // our own failure, returned as it stands
    int64_t copied = 0;
    std::string status;
    base::HttpStream st;
    st.on_reply = [&](const base::HttpResponse& head) -> base::Error {
      status = statusLine(head.status);
      if (head.status < 200 || head.status > 299) {
        own = base::Errorf("http download failed: %s", status);
        return own;
      }
      auto fd = inFolder ? createInTransferDirectory(transferDir, defaultName(req, ".download"), 0666)
                         : createFile(dst, 0666);
      if (!fd) {
        own = fd.error();
        return own;
      }
      file = std::make_unique<Fd>(*fd);
      return {};
    };
    st.sink = [&](std::string_view chunk) -> base::Error {
      if (auto e = writeAll(file->fd, dst, chunk)) {
        own = e;
        return e;
      }
      // Counted after the chunk is written in full, so Bytes reports what reached the file and not
      // what the server announced.
      copied += static_cast<int64_t>(chunk.size());
      return {};
    };
    auto r = client->Stream(ctx, {"GET", req.URI, {}, ""}, st);
    // Tested before r, so the caller gets the exact error set in a callback, whatever Stream
    // returns for it.
    if (own) return own;
    if (!r) return r.error();  // a partial file stays
    nusp::USPTransferResult out;
    out.Path = req.Path;
    out.URI = req.URI;
    out.Bytes = copied;
    out.Metadata = {{"destination", dst}, {"status", status}};
    return out;
  }
  std::string src = localPathFromURI(req.URI);
  if (src.empty()) src = trimmed(req.Filename);
  if (src.empty()) return base::Error::New("local download source not provided");
  // Also serves as the check that the source exists. Without a destination nothing is copied, and
  // the result just names the file and its size.
  auto size = base::StatSize(src);
  if (!size) return size.error();
  nusp::USPTransferResult out;
  out.Path = req.Path;
  out.URI = "file://" + src;
  out.Bytes = *size;
  out.Metadata = {{"source", src}};
  const std::string dst = transferMeta(req.Metadata, "destination");
  // Copying a file onto itself would truncate it before it is read, so equal paths skip the copy.
  // Normalizing makes "/tmp/./a" and "/tmp/a" compare equal; in that case the result carries no
  // destination entry.
  if (!dst.empty() &&
      std::filesystem::path(dst).lexically_normal() != std::filesystem::path(src).lexically_normal()) {
    if (auto e = copyFile(src, dst)) return e;
    out.Metadata["destination"] = dst;
  }
  return out;
}

}  // namespace rodiravo::agent
