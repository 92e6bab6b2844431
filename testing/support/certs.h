#pragma once
// Certificates made at test time, and the set the network tests trust.
#include <filesystem>
#include <string>

#include "testing/support/tempdir.h"

namespace testsupport {

// A certificate and its private key, PEM.
struct Cert {
  std::string cert, key;
};

// SelfSigned makes a certificate for one DNS name, valid for an hour.
Cert SelfSigned(const std::string& name);

// The certificates of the tests, and the roots file that trusts some of them, made once per process:
// the client reads its trusted roots once, at its first TLS connection, so every test that speaks
// TLS asks for these first.
struct Certs {
  Cert localhost = SelfSigned("localhost");
  Cert feishu = SelfSigned("open.feishu.test");  // a name that never resolves: reached through a proxy
  Cert otherName = SelfSigned("other.example");
  Cert unknown = SelfSigned("localhost");  // right name, not trusted
  TempDir folder{"velk-roots"};
  std::filesystem::path roots = folder.File("roots.pem");

  // Get makes them at its first call and points SSL_CERT_FILE at the roots file.
  static Certs& Get();

 private:
  Certs();
};

}  // namespace testsupport
