// TLS over the host's non-blocking TCP sockets, through base's socket
// calls on both platforms (sockets.hpp).
#include "internal/base/sockets.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "internal/base/env.hpp"
#include "internal/base/format.hpp"
#include "internal/base/sockaddr.hpp"
#include "internal/device/wireguard/conn/conn.hpp"
#include "internal/device/wireguard/conn/tls_stream.hpp"

namespace rodiravo::wg::conn {

// Built once on first use and then shared, so the returned reference stays valid. In this code it
// means the peer ended the stream, either by a TLS close or by a plain socket close.
const base::Error& ErrEOF() {
  static const base::Error& e = base::Error::Sentinel("EOF");
  return e;
}

const base::Error& ErrTimeout() {
  static const base::Error& e = base::Error::Sentinel("i/o timeout");
  return e;
}

namespace {

using Deadline = Stream::Deadline;
using base::PollSocket;

// Go's spelling: a lower-case first letter (not of an acronym).
std::string tlsErrnoText(int e) {
  std::string s = base::SocketErrorText(e);
  // Looks at the second letter too, so "Connection refused" becomes "connection refused" while a
  // word starting with two capitals stays as it is. The size check keeps s[1] in range.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The newest OpenSSL error of this thread as text, queue cleared.
std::string sslErrorText() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  // The text is a static string inside OpenSSL, so it outlives the cleared queue. It is null for
  // codes without a registered reason, and then the number is shown.
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : base::Sprintf("error %d", static_cast<uint64_t>(code));
}

struct sslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using sslCtxPtr = std::unique_ptr<SSL_CTX, sslCtxDeleter>;

// A dual-stack listener's IPv4 callers as plain IPv4.
base::netip::AddrPort unmapped(const base::netip::AddrPort& ap) { return {ap.Addr().Unmap(), ap.Port()}; }

// A socket BIO that never raises SIGPIPE: a peer that has gone must come
// back as an error, not end the process. The socket stays owned by the
// connection.
PollSocket bioFD(BIO* b) { return static_cast<PollSocket>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// The retry flag is what makes SSL_get_error report WANT_WRITE for a full socket buffer. Without
// it run() would take the would-block result for a failed system call.
int bioWrite(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  const auto r = ::send(bioFD(b), data, n, base::kSendNoSignal);
  if (r < 0 && base::SocketWouldBlock(base::LastSocketError())) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

// Same retry rule as bioWrite. A result of 0, the peer's orderly close, sets no flag, so it ends
// the session instead of causing another wait.
int bioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const auto r = ::recv(bioFD(b), data, n, 0);
  if (r < 0 && base::SocketWouldBlock(base::LastSocketError())) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

// OpenSSL flushes the BIO after sending handshake messages and treats 0 as failure. Nothing is
// buffered here, so a flush has nothing to do and succeeds.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO whose init flag is not set.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* newSocketBIO(PollSocket fd) {
  // One method table serves every connection. The static initialiser runs once even with several
  // threads, and the table is kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  // The descriptor itself is stored in the data pointer, not the address of a variable; bioFD
  // casts it back.
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

// Waits until fd is ready for events, the wake socket fires (closed) or
// the deadline passes.
base::Error waitFD(PollSocket fd, short events, PollSocket wakeFD, Deadline d) {
  for (;;) {
    int timeoutMs = -1;
    if (d != Deadline{}) {
      const auto left = d - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return ErrTimeout();
      // Rounded up, because 0.3 ms cut down to 0 would make poll return at once and the loop spin
      // until the deadline. The time left is worked out anew on each pass, so repeated waits don't
      // extend it.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p[2] = {{fd, events, 0}, {wakeFD, POLLIN, 0}};
    const int n = base::PollSockets(p, 2, timeoutMs);
    if (n < 0) {
      const int e = base::LastSocketError();
      if (base::SocketWouldBlock(e)) continue;
      return base::Error::New("poll: " + tlsErrnoText(e));
    }
    // Checked before the socket, so a close wins when both are ready. The wake socket is only
    // polled here, never drained.
    if (p[1].revents != 0) return ErrNetClosed();
    // Any event counts, including an error or hang-up that was not asked for. The caller's next
    // socket or OpenSSL call finds out which it was.
    if (p[0].revents != 0) return {};
  }
}

// A TLS session over a non-blocking socket. OpenSSL calls on one session
// are serialised by sslMu_; waiting for the socket happens outside it, so
// a reader waiting for data never holds up a writer.
class tlsConn final : public TLSServerConn {
 public:
  tlsConn(PollSocket fd, SSL* ssl, base::netip::AddrPort remote) : fd_(fd), ssl_(ssl), remote_(remote) {
    // A failure leaves wake_ null. Whoever creates a connection must check ok() before using it,
    // since the waits dereference wake_.
    if (auto w = base::PollWake::Make()) wake_ = std::move(*w);
    // Whole socket reads instead of one per record header and body.
    SSL_set_read_ahead(ssl_, 1);
    if (BIO* b = newSocketBIO(fd_)) {
      // With the same BIO for both directions SSL_set_bio takes over a single reference, so
      // SSL_free releases it and nothing else may.
      SSL_set_bio(ssl_, b, b);
    } else {
      SSL_set_fd(ssl_, static_cast<int>(fd_));
    }
  }
  ~tlsConn() override {
    // Freeing the session also frees its BIO, but that BIO has no destroy hook and leaves the
    // descriptor open, so it is closed separately afterwards.
    SSL_free(ssl_);
    base::CloseSocket(fd_);
  }
  tlsConn(const tlsConn&) = delete;
  tlsConn& operator=(const tlsConn&) = delete;

  bool ok() const { return wake_ != nullptr; }

  base::Error Handshake(Deadline d) override {
    return run([this] { return SSL_accept(ssl_); }, d).error_or_nil();
  }
  // Waits for a non-blocking connect to finish (or Close, or the deadline).
  base::Error WaitConnected(Deadline d) { return waitFD(fd_, POLLOUT, wake_->Socket(), d); }
  base::Error Connect(Deadline d) {
    return run([this] { return SSL_connect(ssl_); }, d).error_or_nil();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // A zero-length SSL_read would return 0, which run() treats as a failure rather than as an
    // empty read.
    if (buf.empty()) return size_t{0};
    // SSL_read takes an int length. A 3 GiB buffer is therefore offered as 1 GiB, and the caller
    // gets a short read.
    const int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    auto r = run([&] { return SSL_read(ssl_, buf.data(), want); }, readDeadline());
    if (!r) return r.error();
    return static_cast<size_t>(*r);
  }

  base::Error Write(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      const int n = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
      // run() may repeat the call after a wait, and OpenSSL then expects the same data and length.
      // buf and n change only after success. The deadline is loaded again for each chunk, and an
      // error in a later chunk doesn't tell how much was already sent.
      auto r = run([&] { return SSL_write(ssl_, buf.data(), n); }, writeDeadline());
      if (!r) return r.error();
      buf = buf.subspan(static_cast<size_t>(*r));
    }
    return {};
  }

  // Stored as clock ticks so that it can be set while another thread reads. run() receives the
  // deadline by value, so a new one takes effect at the next Read, not in one already waiting.
  void SetReadDeadline(Deadline d) override { readNs_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) override { writeNs_.store(d.time_since_epoch().count()); }

  void Close() override {
    // Only the first call does the work. The flag is set before the wake signal and before sslMu_
    // is taken, so a woken or queued run() sees it and stops. The descriptor stays open until the
    // destructor, so a thread still polling it can't meet a reused number.
    if (closed_.exchange(true)) return;
    if (wake_) wake_->Signal();
    {
      // A close_notify when it fits in the socket buffer; never waits.
      std::lock_guard l(sslMu_);
      // OpenSSL rejects a shutdown in the middle of a handshake, so an unfinished session just
      // loses its socket.
      if (SSL_is_init_finished(ssl_)) (void)SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ::shutdown(fd_, base::kShutdownBoth);
  }

  base::netip::AddrPort RemoteAddr() const override { return remote_; }

 private:
  // Result of run(): either err is set or n holds OpenSSL's positive return value. It mimics
  // base::Result so callers can test and dereference it.
  struct ioResult {
    base::Error err;
    int n = 0;
    explicit operator bool() const { return !err; }
    int operator*() const { return n; }
    const base::Error& error() const { return err; }
    base::Error error_or_nil() const { return err; }
  };

  Deadline readDeadline() const { return Deadline(Deadline::duration(readNs_.load())); }
  Deadline writeDeadline() const { return Deadline(Deadline::duration(writeNs_.load())); }

  // Runs one OpenSSL call until it completes, waiting for the socket as it
  // asks.
  template <class F>
  ioResult run(F&& call, Deadline d) {
    // The call is tried before any waiting, so data that is already there is delivered even when
    // the deadline has passed. The deadline counts only once OpenSSL asks to wait.
    for (;;) {
      short wait = 0;
      {
        std::lock_guard l(sslMu_);
        // Tested under the lock, so no OpenSSL call starts after Close has sent its close_notify.
        if (closed_.load()) return {ErrNetClosed()};
        // SSL_get_error looks at the thread's error queue and the socket error. Leftovers from
        // another session on this thread would make it misread this call.
        ERR_clear_error();
        base::ClearSocketError();
        const int n = call();
        if (n > 0) return {{}, n};
        const int e = SSL_get_error(ssl_, n);
        switch (e) {
          // The direction comes from OpenSSL, not from the kind of call: a handshake switches
          // between the two, and a write may need to read first.
          case SSL_ERROR_WANT_READ: wait = POLLIN; break;
          case SSL_ERROR_WANT_WRITE: wait = POLLOUT; break;
          case SSL_ERROR_ZERO_RETURN: return {ErrEOF()};
          case SSL_ERROR_SYSCALL: {
            // The socket error was cleared before the call, so 0 here means the peer closed the
            // socket without a TLS close, which is reported as EOF.
            const int sys = base::LastSocketError();
            ERR_clear_error();
            return {sys == 0 ? ErrEOF() : base::Error::New(tlsErrnoText(sys))};
          }
          default: {
            const long verify = SSL_get_verify_result(ssl_);
            // Before the handshake is done, a stored verify result explains the failure better
            // than the generic text in the error queue.
            if (!SSL_is_init_finished(ssl_) && verify != X509_V_OK) {
              ERR_clear_error();
              return {base::Error::New(std::string("tls: failed to verify certificate: ") +
                                       X509_verify_cert_error_string(verify))};
            }
            return {base::Error::New("tls: " + sslErrorText())};
          }
        }
      }
      if (closed_.load()) return {ErrNetClosed()};
      if (base::Error err = waitFD(fd_, wait, wake_->Socket(), d)) {
        // Close can race with a timeout or a poll error; once closed_ is set the caller gets
        // ErrNetClosed in each case.
        if (base::Is(err, ErrNetClosed()) || closed_.load()) return {ErrNetClosed()};
        return {err};
      }
    }
  }

  const PollSocket fd_;
  std::unique_ptr<base::PollWake> wake_;
  SSL* const ssl_;
  const base::netip::AddrPort remote_;
  std::mutex sslMu_;
  std::atomic<bool> closed_{false};
  // Ticks since the clock's epoch. 0 equals Deadline{}, which waitFD takes as no limit.
  std::atomic<int64_t> readNs_{0};
  std::atomic<int64_t> writeNs_{0};
};

// Frames are written one by one and must leave at once: no Nagle delay.
void setNoDelay(PollSocket fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void setKeepAlive(PollSocket fd, std::chrono::nanoseconds period) {
  // Whole seconds, at least 1: 2500 ms gives 2, and 200 ms or 0 gives 1.
  base::SetKeepAlive(fd, std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count())));
}

// Accept hands out connections before their TLS handshake, so a slow client can't hold up the next
// one; the caller runs Handshake itself. Close only wakes Accept, and the socket is closed in the
// destructor.
class tlsListener final : public TLSListener {
 public:
  tlsListener(PollSocket fd, std::unique_ptr<base::PollWake> wake, sslCtxPtr ctx, base::netip::AddrPort addr)
      : fd_(fd), wake_(std::move(wake)), ctx_(std::move(ctx)), addr_(addr) {}
  ~tlsListener() override { base::CloseSocket(fd_); }
  tlsListener(const tlsListener&) = delete;
  tlsListener& operator=(const tlsListener&) = delete;

  base::Result<std::shared_ptr<TLSServerConn>> Accept() override {
    for (;;) {
      if (closed_.load()) return ErrNetClosed();
      if (base::Error err = waitFD(fd_, POLLIN, wake_->Socket(), Deadline{})) return err;
      sockaddr_storage ss{};
      const PollSocket c = base::AcceptSocket(fd_, ss);
      if (c == base::kNoSocket) {
        const int e = base::LastSocketError();
        // The caller may have gone between the poll and the accept. That is no failure of the
        // listener, so it waits for the next one.
        if (base::SocketWouldBlock(e) || base::SocketAcceptAborted(e)) continue;
        return base::Error::New("accept: " + tlsErrnoText(e));
      }
      setNoDelay(c);
      SSL* ssl = SSL_new(ctx_.get());
      if (!ssl) {
        base::CloseSocket(c);
        return base::Error::New("tls: " + sslErrorText());
      }
      // From here the connection owns c and ssl, so the early return below frees both.
      auto conn = std::make_shared<tlsConn>(c, ssl, unmapped(base::FromSockaddr(ss)));
      if (!conn->ok()) return base::Error::New("wake: " + tlsErrnoText(base::LastSocketError()));
      return std::shared_ptr<TLSServerConn>(std::move(conn));
    }
  }

  base::netip::AddrPort Addr() const override { return addr_; }

  void Close() override {
    if (closed_.exchange(true)) return;
    wake_->Signal();
  }

 private:
  const PollSocket fd_;
  const std::unique_ptr<base::PollWake> wake_;
  // Each session takes its own reference to the context, so accepted connections may outlive the
  // listener.
  sslCtxPtr ctx_;
  const base::netip::AddrPort addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<StreamPtr> DialTLS(const base::Context& ctx, std::string_view target, std::string_view serverName,
                                const TLSClientConfig& cfg, std::chrono::nanoseconds limit) {
  const std::string where = base::Sprintf("dial tcp %s: ", target);
  // The target must be a literal address with a port; host names are not looked up here.
  auto ap = base::netip::ParseAddrPort(target);
  if (!ap) return base::Wrap(ap.error(), "dial tcp");
  // One deadline covers both the TCP connect and the TLS handshake.
  const Deadline deadline = std::chrono::steady_clock::now() + limit;

  sslCtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return base::Error::New("tls: " + sslErrorText());
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(sctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  // OpenSSL reads SSL_CERT_FILE/SSL_CERT_DIR from the C environ, which
  // never sees later changes; the process's own copy decides.
  const std::string envFile = base::Getenv("SSL_CERT_FILE"), envDir = base::Getenv("SSL_CERT_DIR");
  int loaded = 0;
  // The configured file comes first, then the environment, then OpenSSL's default paths. Only one
  // of these sources is loaded.
  if (!cfg.caFile.empty()) {
    loaded = SSL_CTX_load_verify_locations(sctx.get(), cfg.caFile.c_str(), nullptr);
  } else if (!envFile.empty() || !envDir.empty()) {
    loaded = SSL_CTX_load_verify_locations(sctx.get(), envFile.empty() ? nullptr : envFile.c_str(),
                                           envDir.empty() ? nullptr : envDir.c_str());
  } else {
    loaded = SSL_CTX_set_default_verify_paths(sctx.get());
  }
  if (loaded != 1) return base::Error::New("tls: load trusted authorities: " + sslErrorText());

  // Without a server name the certificate must match the dialled address. The zone is dropped
  // because it has meaning only on this host and can't appear in a certificate.
  const std::string name = serverName.empty() ? ap->Addr().WithZone("").String() : std::string(serverName);

  sockaddr_storage ss;
  const socklen_t sl = base::ToSockaddr(*ap, ss);
  const PollSocket fd = base::OpenNonBlockingSocket(ss.ss_family, SOCK_STREAM, 0);
  if (fd == base::kNoSocket) return base::Error::New(where + "socket: " + tlsErrnoText(base::LastSocketError()));
  setKeepAlive(fd, cfg.keepAlive);
  setNoDelay(fd);
  SSL* ssl = SSL_new(sctx.get());
  if (!ssl) {
    base::CloseSocket(fd);
    return base::Error::New("tls: " + sslErrorText());
  }
  auto conn = std::make_shared<tlsConn>(fd, ssl, *ap);  // owns fd and ssl from here
  if (!conn->ok()) return base::Error::New("wake: " + tlsErrnoText(base::LastSocketError()));

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries and sends no SNI, which carries
  // only DNS names. Any other name is both checked and sent.
  if (base::netip::ParseAddr(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return base::Error::New("tls: bad server address");
  } else {
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return base::Error::New("tls: bad server name " + base::Quote(name));
    }
  }

  // A cancelled context closes the connection, which wakes every wait.
  auto reg = ctx.OnDone([conn] { conn->Close(); });
  // Stops the callback on every return path. Otherwise a context cancelled after a successful dial
  // would close the stream already handed to the caller.
  struct unregister {
    base::DoneRegistration& r;
    ~unregister() { r.Stop(); }
  } unreg{reg};

  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    const int e = base::LastSocketError();
    // A non-blocking connect normally reports that it is pending; any other error is final.
    if (!base::SocketConnectPending(e)) return base::Error::New(where + "connect: " + tlsErrnoText(e));
    if (base::Error err = conn->WaitConnected(deadline)) {
      if (base::Is(err, ErrNetClosed())) return base::Error::New(where + "operation was canceled");
      if (base::Is(err, ErrTimeout())) return base::Error::New(where + ErrTimeout().Text());
      return base::Error::New(where + err.Text());
    }
    // The socket also turns writable when the connect fails, so SO_ERROR has to tell success from
    // failure.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (soerr != 0) return base::Error::New(where + "connect: " + tlsErrnoText(soerr));
  }
  if (base::Error err = conn->Connect(deadline)) {
    if (base::Is(err, ErrTimeout())) return base::Error::New(where + ErrTimeout().Text());
    if (base::Is(err, ErrNetClosed()) && ctx.IsDone()) return base::Error::New(where + "operation was canceled");
    return err;
  }
  return StreamPtr(std::move(conn));
}

base::Result<std::unique_ptr<TLSListener>> ListenTLS(const base::netip::AddrPort& addr, const TLSServerConfig& cfg) {
  sslCtxPtr sctx(SSL_CTX_new(TLS_server_method()));
  if (!sctx) return base::Error::New("tls: " + sslErrorText());
  SSL_CTX_set_options(sctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // 0 keeps OpenSSL's default range. Otherwise maxVersion is the upper bound, a minimum of 0
  // allows the lowest version the library supports, and level 0 lifts the limits that would rule
  // out older versions.
  if (cfg.maxVersion != 0) {
    SSL_CTX_set_security_level(sctx.get(), 0);
    SSL_CTX_set_min_proto_version(sctx.get(), 0);
    SSL_CTX_set_max_proto_version(sctx.get(), cfg.maxVersion);
  }
  if (SSL_CTX_use_certificate_chain_file(sctx.get(), cfg.certFile.c_str()) != 1) {
    return base::Error::New("tls: load certificate " + base::Quote(cfg.certFile) + ": " + sslErrorText());
  }
  // Loaded after the certificate, so OpenSSL compares the two and a key that doesn't belong to it
  // fails here rather than at the first handshake.
  if (SSL_CTX_use_PrivateKey_file(sctx.get(), cfg.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Error::New("tls: load key " + base::Quote(cfg.keyFile) + ": " + sslErrorText());
  }
  const std::string where = "listen tcp " + addr.String() + ": ";
  sockaddr_storage ss;
  const socklen_t sl = base::ToSockaddr(addr, ss);
  const PollSocket fd = base::OpenNonBlockingSocket(ss.ss_family, SOCK_STREAM, 0);
  if (fd == base::kNoSocket) return base::Error::New(where + "socket: " + tlsErrnoText(base::LastSocketError()));
  // Has to come before bind, which is when address options are applied.
  base::SetListenerAddressOption(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, because closing the socket may overwrite the last error. A failed listen is
    // reported under "bind" as well.
    const int e = base::LastSocketError();
    base::CloseSocket(fd);
    return base::Error::New(where + "bind: " + tlsErrnoText(e));
  }
  // Asks the socket for its real address, so that with port 0 Addr() returns the port the system
  // chose.
  sockaddr_storage bound{};
  socklen_t bl = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bl);
  auto wake = base::PollWake::Make();
  // No listener owns the socket yet, so this path must close it by hand.
  if (!wake) {
    base::CloseSocket(fd);
    return base::Wrap(wake.error(), "wake");
  }
  return std::unique_ptr<TLSListener>(
      std::make_unique<tlsListener>(fd, std::move(*wake), std::move(sctx), unmapped(base::FromSockaddr(bound))));
}

}  // namespace rodiravo::wg::conn
