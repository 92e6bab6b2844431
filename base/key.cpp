/*
 * Feeds all texts through one SHA-256 context and writes the first sixteen digest bytes as
 * hexadecimal.
 */
#include "base/key.h"

#include <openssl/evp.h>

namespace base {

std::string DeriveKey(std::initializer_list<std::string_view> texts) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  static constexpr char zero = 0;
  for (auto t : texts) {
    EVP_DigestUpdate(md, t.data(), t.size());
    // The end mark keeps boundaries in the hash: "ab","c" and "a","bc" would otherwise feed the
    // same bytes.
    EVP_DigestUpdate(md, &zero, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(md, digest, &size);
  EVP_MD_CTX_free(md);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace base
