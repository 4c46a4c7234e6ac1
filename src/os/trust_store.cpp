#include "os/trust_store.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "os/descriptor.h"

namespace quillmoor::os {

bool trust_system_authorities(SSL_CTX* context) { return SSL_CTX_set_default_verify_paths(context) == 1; }

TrustSources trust_sources(const env::Environment& environment) {
  TrustSources sources{X509_get_default_cert_file(), false, X509_get_default_cert_dir(), false};
  if (auto file = environment(X509_get_default_cert_file_env())) {
    sources.file = std::move(*file);
    sources.file_named = true;
  }
  if (auto directory = environment(X509_get_default_cert_dir_env())) {
    sources.directory = std::move(*directory);
    sources.directory_named = true;
  }
  return sources;
}

std::optional<std::string> bundle_fault(const std::string& file) {
  // Opened as the program opens its own files: a FIFO here would hold the diagnostic for ever.
  auto opened = open_regular_file(file, O_RDONLY);
  if (!opened) {
    if (opened.error() == not_regular_file) return "is not a regular file";
    return "cannot be read: " + opened.error().message();
  }
  // Read as the TLS library reads the bundle: every PEM certificate in it, whatever lies between.
  BIO* bio = BIO_new_fd(*opened, BIO_CLOSE);
  if (bio == nullptr) {
    ::close(*opened);
    return "cannot be read";
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool found = false;
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) found |= sk_X509_INFO_value(infos, i)->x509 != nullptr;
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // What the reading left in this thread's queue is no failure of a connection to come.
  ERR_clear_error();
  if (!found) return "holds no certificate in PEM form";
  return std::nullopt;
}

}  // namespace quillmoor::os
