/*
 * Makes self-signed P-256 certificates in memory and publishes some of them as the process's
 * trusted roots. Certs::Get builds the set on its first call: the members generate the
 * certificates, then the constructor body writes the roots file.
 */
#include "testing/support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>

namespace testsupport {

Cert SelfSigned(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer and subject are the same name and the same key signs below, so the certificate can
  // serve as its own root.
  X509_set_issuer_name(x, n);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long len = BIO_get_mem_data(b, &data);
    std::string out(data, len);
    BIO_free(b);
    return out;
  };
  Cert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
         pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

Certs::Certs() {
  // The unknown certificate stays out, so its matching name alone does not get it accepted. The
  // temporary stream closes before SSL_CERT_FILE names the file.
  std::ofstream(roots) << localhost.cert << feishu.cert << otherName.cert;
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
}

Certs& Certs::Get() {
  static Certs c;
  return c;
}

}  // namespace testsupport
