// A certificate authority and a server certificate for tests' TLS servers,
// made in this process with OpenSSL (no openssl program needed, so it serves
// the Windows tree too).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/files.hpp"

namespace rodiravo::base::testing {

// The first part of the names of what tests leave in shared places (network
// namespaces, folders in the temporary folder), followed by the process id,
// so a sweep can tell a killed program's leftovers by it.
inline constexpr const char* kTestNamespacePrefix = "rdvth-";

namespace testca {

struct freeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct freeCert {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, freeKey>;
using Cert = std::unique_ptr<X509, freeCert>;

// A certificate for key named cn, with the extensions given as the openssl
// tool's configuration writes them, signed by issuer (itself when null).
inline Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
                     std::initializer_list<std::pair<int, const char*>> exts) {
  Cert c(X509_new());
  if (!c || X509_set_version(c.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600) || X509_set_pubkey(c.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(c.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) {
    return nullptr;
  }
  for (const auto& [nid, value] : exts) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool added = ext && X509_add_ext(c.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) return nullptr;
  }
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return c;
}

// Writes what write puts in a memory BIO to path.
template <class F>
bool writePEM(const std::string& path, F write) {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return false;
  bool ok = write(b) == 1;
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  ok = ok && n > 0 && !WriteFile(path, std::string_view(data, static_cast<size_t>(n)), 0600);
  BIO_free(b);
  return ok;
}

}  // namespace testca

// A CA called "Test <tag>" and a server certificate for 127.0.0.1 (and
// console.example.test) it signed, as PEM files in a fresh folder named
// kTestNamespacePrefix, the process id and "-ca-"; removed with the object.
class TestCA {
 public:
  explicit TestCA(const std::string& tag = "CA") {
    auto dir = MakeTempDir(std::string(kTestNamespacePrefix) + std::to_string(::getpid()) + "-ca-");
    if (!dir) return;
    dir_ = *dir;
    testca::Key caKey(EVP_EC_gen("P-256")), serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) return;
    testca::Cert ca = testca::makeCert(caKey.get(), "Test " + tag, nullptr, caKey.get(), 1,
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}});
    if (!ca) return;
    testca::Cert server = testca::makeCert(
        serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2,
        {{NID_basic_constraints, "CA:FALSE"},
         {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
         {NID_ext_key_usage, "serverAuth"},
         {NID_subject_alt_name, "IP:127.0.0.1,DNS:console.example.test"},
         {NID_subject_key_identifier, "hash"},
         {NID_authority_key_identifier, "keyid:always"}});
    if (!server) return;
    ok_ = testca::writePEM(CAFile(), [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }) &&
          testca::writePEM(CertFile(), [&](BIO* b) { return PEM_write_bio_X509(b, server.get()); }) &&
          testca::writePEM(KeyFile(), [&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
          });
  }
  ~TestCA() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(FsPath(dir_), ec);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  bool ok() const { return ok_; }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }
  std::string KeyFile() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace rodiravo::base::testing
