// For tests only: a certificate authority made at run time (EC P-256) that
// issues server certificates for given DNS and IP names, written as PEM
// files into a folder, and a hub's end of the member link on loopback that
// echoes frames. Nothing here touches the system's trust store.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/device/wireguard/conn/tcp_bind.hpp"
#include "internal/device/wireguard/conn/tls_stream.hpp"

namespace rodiravo::wg::conn::testing {

class TestAuthority {
 public:
  struct Files {
    std::string cert;  // PEM, leaf only
    std::string key;   // PEM private key
  };

  // A self-signed authority named cn; its certificate goes to dir/<cn>-ca.pem.
  TestAuthority(const std::string& dir, const std::string& cn) : dir_(dir), cn_(cn) {
    key_.reset(newKey());
    cert_.reset(X509_new());
    fill(cert_.get(), cn, 1);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    addExt(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    caFile_ = dir + "/" + cn + "-ca.pem";
    writeCert(caFile_, cert_.get());
  }

  const std::string& CAFile() const { return caFile_; }

  // A server certificate for the names (DNS names and IP addresses), signed
  // by this authority, written to dir/<file>.pem and dir/<file>.key.
  Files Issue(const std::string& file, const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(newKey(), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> c(X509_new(), X509_free);
    fill(c.get(), dnsNames.empty() ? file : dnsNames[0], ++serial_);
    X509_set_pubkey(c.get(), key.get());
    X509_set_issuer_name(c.get(), X509_get_subject_name(cert_.get()));
    std::string san;
    for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) addExt(cert_.get(), c.get(), NID_subject_alt_name, san);
    addExt(cert_.get(), c.get(), NID_ext_key_usage, "serverAuth");
    X509_sign(c.get(), key_.get(), EVP_sha256());
    Files f{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
    writeCert(f.cert, c.get());
    FILE* kf = std::fopen(f.key.c_str(), "w");
    if (!kf) throw std::runtime_error("write " + f.key);
    PEM_write_PrivateKey(kf, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(kf);
    return f;
  }

 private:
  static EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("EC key generation failed");
    return k;
  }
  static void fill(X509* c, const std::string& cn, long serial) {
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  static void addExt(X509* issuer, X509* c, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static void writeCert(const std::string& path, X509* c) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("write " + path);
    PEM_write_X509(f, c);
    std::fclose(f);
  }

  std::string dir_, cn_, caFile_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert_{nullptr, X509_free};
  long serial_ = 1;
};

// Accepts member links on 127.0.0.1, completes TLS, checks the preface and
// echoes every frame. check (optional) judges each frame: Frames() counts
// the good ones, Bad() the others.
class EchoHub {
 public:
  using Check = std::function<bool(const std::vector<uint8_t>&)>;
  explicit EchoHub(const TestAuthority::Files& files, int maxVersion = 0, Check check = {}) : check_(std::move(check)) {
    auto l = ListenTLS(*base::netip::ParseAddrPort("127.0.0.1:0"), TLSServerConfig{files.cert, files.key, maxVersion});
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
    thread_ = std::jthread([this] { run(); });
  }
  ~EchoHub() {
    listener_->Close();
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->Close();
  }
  EchoHub(const EchoHub&) = delete;
  EchoHub& operator=(const EchoHub&) = delete;

  uint16_t Port() const { return listener_->Addr().Port(); }
  int Frames() const { return frames_.load(); }
  int Bad() const { return bad_.load(); }
  int Handshakes() const { return handshakes_.load(); }

 private:
  void run() {
    std::vector<std::jthread> workers;
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      {
        std::lock_guard l(mu_);
        conns_.push_back(*c);
      }
      workers.emplace_back([this, c = *c] { serve(c); });
    }
  }
  void serve(const std::shared_ptr<TLSServerConn>& c) {
    if (c->Handshake(std::chrono::steady_clock::now() + std::chrono::seconds(5))) return;
    ++handshakes_;
    TCPLink link("member", c);
    if (link.ReadPreface(std::chrono::seconds(5))) return;
    for (;;) {
      auto d = link.Read(std::chrono::seconds(10));
      if (!d) return;
      (!check_ || check_(*d)) ? ++frames_ : ++bad_;
      if (link.Write(*d, std::chrono::seconds(5))) return;
    }
  }

  Check check_;
  std::unique_ptr<TLSListener> listener_;
  std::mutex mu_;
  std::vector<StreamPtr> conns_;
  std::atomic<int> frames_{0}, bad_{0}, handshakes_{0};
  std::jthread thread_;
};

}  // namespace rodiravo::wg::conn::testing
