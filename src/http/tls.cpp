#include "http/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>

#include "env/environment.h"
#include "os/trust_store.h"
#include "text/quoted.h"
#include "url/origin.h"

namespace quillmoor::http {

namespace {

namespace ssl = boost::asio::ssl;

void free_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_key);
  return index;
}

// host:port -> the latest session the server gave us there. TLS 1.3 servers send their tickets
// after the handshake, so sessions are taken as they arrive through the new-session callback.
struct SessionCache {
  std::mutex mutex;
  std::map<std::string, SSL_SESSION*, std::less<>> sessions;
};

SessionCache& session_cache() {
  static SessionCache* cache = new SessionCache;  // lives as long as the process's connections
  return *cache;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, key_index()));
  if (key == nullptr) return 0;
  // A copy: the connection's own session is marked unresumable when the connection is closed
  // without a TLS shutdown, which is how our connections end.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  auto& cache = session_cache();
  std::lock_guard lock(cache.mutex);
  auto [it, inserted] = cache.sessions.try_emplace(*key, copy);
  if (!inserted) {
    SSL_SESSION_free(it->second);
    it->second = copy;
  }
  return 0;
}

Result<ssl::context*> make_context() {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_peer);
    SSL_CTX* native = ctx->native_handle();
    // The protocol floor only: the system's security level still decides what it accepts.
    if (SSL_CTX_set_min_proto_version(native, TLS1_VERSION) != 1) return Error{.failure = Failure::tls_setup, .cause = "cannot set the TLS floor"};
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, on_new_session);
    return ctx.release();  // one per process, used until exit
  } catch (const std::exception& e) {
    return Error{.failure = Failure::tls_setup, .cause = std::string("TLS setup failed: ") + e.what()};
  }
}

// The trust store is read at the first TLS connection, not with the context: parsing the system's
// bundle costs tens of milliseconds that a run over plain http never needs. Its sources are taken
// from the environment at the same moment, so that a diagnostic names the places that were read.
struct TrustStore {
  bool loaded = false;
  os::TrustSources sources;
};

const TrustStore& trust_store(SSL* ssl) {
  static const TrustStore store{os::trust_system_authorities(SSL_get_SSL_CTX(ssl)),
                                os::trust_sources(env::process_environment())};
  return store;
}

bool load_trust_store(SSL* ssl) { return trust_store(ssl).loaded; }

// "the system's bundle "F"", "SSL_CERT_DIR "D"", ...
std::string place(bool named, const char* variable, const char* system_kind, const std::string& path) {
  return (named ? std::string(variable) : std::string("the system's ") + system_kind) + " " + text::quoted(path);
}

}  // namespace

std::optional<std::string> trust_advice(SSL* ssl, long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      break;
    default:
      return std::nullopt;
  }
  const os::TrustSources& sources = trust_store(ssl).sources;
  const std::string file = place(sources.file_named, "SSL_CERT_FILE", "bundle", sources.file);
  const std::string directory = place(sources.directory_named, "SSL_CERT_DIR", "directory", sources.directory);
  std::string out;
  if (const auto fault = os::bundle_fault(sources.file)) {
    out = (sources.file_named ? "SSL_CERT_FILE names " + text::quoted(sources.file) + ", which " : file + " ") + *fault +
          "; the trusted authorities come from " + directory + " alone";
  } else if (!sources.file_named && !sources.directory_named) {
    out = "the trusted authorities come from the system's store, the bundle " + text::quoted(sources.file) +
          " and the directory " + text::quoted(sources.directory);
  } else {
    out = "the trusted authorities come from " + file + " and " + directory;
  }
  return out + "; to trust a private authority, run with SSL_CERT_FILE=ca.pem (its certificate in PEM form), or " +
         std::string(os::add_to_system_store);
}

Result<ssl::context*> tls_context() {
  static const Result<ssl::context*> context = make_context();
  return context;
}

bool prepare_tls(SSL* ssl, std::string_view host, std::uint16_t port) {
  if (!load_trust_store(ssl)) return false;
  const std::string name(url::unbracketed(host));
  if (url::is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) return false;
  } else {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return false;
    // The subject's Common Name is not a name the certificate vouches for: a certificate that
    // lists no names in subjectAltName matches none.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return false;
  }
  auto key = std::make_unique<std::string>(name + ":" + std::to_string(port));
  auto& cache = session_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.sessions.find(*key); it != cache.sessions.end()) {
      // Offered as a copy too, so closing this connection cannot spoil the cached one.
      if (SSL_SESSION* offer = SSL_SESSION_dup(it->second)) {
        SSL_set_session(ssl, offer);
        SSL_SESSION_free(offer);
      }
    }
  }
  if (SSL_set_ex_data(ssl, key_index(), key.get()) != 1) return false;
  key.release();
  return true;
}

}  // namespace quillmoor::http
