/*
 * Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text. A CA key
 * signs its own certificate, then signs a second one for a fresh server key, so the CA has to be
 * finished first. Each OpenSSL object sits in an owning pointer, and an early return on failure
 * frees what was made so far. A failed OpenSSL call becomes a text holding the step and the queued
 * reasons, which is passed up unchanged.
 */
#include "support/tls/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>
#include <vector>

namespace lindevar::testing {

namespace {

// The free function is part of the type, so the deleter holds no state. unique_ptr calls it for
// non-null pointers only, so a failed allocation can be wrapped first and tested afterwards.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// The step that failed and OpenSSL's reason, which also empties its error queue.
std::unexpected<std::string> openssl_failure(const std::string& step) {
  std::string text = step;
  // One failure can queue several errors, oldest first; all are appended, and the loop ends when
  // the queue returns 0. Errors left behind would show up in the text of a later, unrelated
  // failure.
  while (unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += std::string(": ") + reason;
  }
  return fail(text);
}

Result<Key> make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return openssl_failure("generating a P-256 key");
  return key;
}

// Signs a certificate for `subject_key` named `common_name`; self-signed when `issuer` is null.
// The extensions are applied in order, so the subject key identifier comes before the authority
// key identifier that may refer to it.
Result<Cert> make_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return openssl_failure("allocating a certificate");
  BigNum serial(BN_new());
  // The chain stops at the first call that fails. The CA has the same name in each run, so the
  // random serial keeps certificates of different runs apart. The start lies an hour back to allow
  // for clocks that differ.
  bool ok = serial && X509_set_version(cert.get(), X509_VERSION_3) &&
            BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60) && X509_set_pubkey(cert.get(), subject_key);
  if (!ok) return openssl_failure("filling in the certificate for " + common_name);

  // This name belongs to the certificate and must not be freed. OpenSSL limits a common name to 64
  // characters, so a longer one fails here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name)) {
    return openssl_failure("naming the certificate " + common_name);
  }

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context supplies the keys behind "hash" and "keyid:always". A self-signed certificate is
  // its own issuer here, so its public key must already be set.
  X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || !X509_add_ext(cert.get(), extension.get(), -1)) {
      return openssl_failure("adding the extension " + value + " to " + common_name);
    }
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256()))
    return openssl_failure("signing the certificate " + common_name);
  return cert;
}

Result<std::string> drain(BIO* bio, const std::string& what) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || !data) return openssl_failure("writing " + what + " as PEM");
  // The data still belongs to the BIO and has no terminating zero, so it is copied by length
  // before the caller frees the BIO.
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> certificate_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return openssl_failure("writing a certificate as PEM");
  return drain(bio.get(), "a certificate");
}

Result<std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return openssl_failure("writing a private key as PEM");
  }
  return drain(bio.get(), "a private key");
}

}  // namespace

Result<TestCertificates> make_test_certificates(const std::string& dns_name, bool with_loopback_ip) {
  if (dns_name.empty()) return fail("a server certificate needs a DNS name");
  auto ca_key = make_key();
  if (!ca_key) return fail(ca_key.error());
  auto ca = make_certificate(ca_key->get(), "Throw-away test CA", nullptr, ca_key->get(),
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"},
                              {NID_authority_key_identifier, "keyid:always"}});
  if (!ca) return fail(ca.error());

  auto server_key = make_key();
  if (!server_key) return fail(server_key.error());
  std::string names = "DNS:" + dns_name;
  if (with_loopback_ip) names += ",IP:127.0.0.1";
  auto server = make_certificate(server_key->get(), dns_name, ca->get(), ca_key->get(),
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, names},
                                  {NID_subject_key_identifier, "hash"},
                                  {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return fail(server.error());

  TestCertificates result;
  auto ca_text = certificate_pem(ca->get());
  auto cert_text = certificate_pem(server->get());
  auto key_text = key_pem(server_key->get());
  if (!ca_text) return fail(ca_text.error());
  if (!cert_text) return fail(cert_text.error());
  if (!key_text) return fail(key_text.error());
  result.ca_pem = std::move(*ca_text);
  result.cert_pem = std::move(*cert_text);
  result.key_pem = std::move(*key_text);
  return result;
}

}  // namespace lindevar::testing
