#include "download/digest.h"

#include <openssl/evp.h>

namespace quillmoor::download {
namespace {

std::string hex_digest(std::string_view text, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, kind, nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view text) { return hex_digest(text, EVP_md5()); }

std::string sha256_hex(std::string_view text) { return hex_digest(text, EVP_sha256()); }

}  // namespace quillmoor::download
