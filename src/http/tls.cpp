#include "http/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

#include "env/environment.h"
#include "os/trust_store.h"
#include "text/quoted.h"
#include "url/origin.h"

namespace quillmoor::http {

namespace {

namespace ssl = boost::asio::ssl;

// What a connection's SSL carries for the new-session callback: where its sessions go, and under
// which key.
struct SessionHome {
  std::shared_ptr<Tls::Sessions> sessions;
  std::string key;
};

void free_home(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionHome*>(ptr); }

int home_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_home);
  return index;
}

// TLS 1.3 servers send their tickets after the handshake, so sessions are taken as they arrive.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* home = static_cast<SessionHome*>(SSL_get_ex_data(ssl, home_index()));
  if (home == nullptr) return 0;
  // A copy: the connection's own session is marked unresumable when the connection is closed
  // without a TLS shutdown, which is how our connections end.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  auto [it, inserted] = home->sessions->latest.try_emplace(home->key, copy);
  if (!inserted) {
    SSL_SESSION_free(it->second);
    it->second = copy;
  }
  return 0;
}

}  // namespace

Tls::Sessions::~Sessions() {
  for (auto& [key, session] : latest) SSL_SESSION_free(session);
}

Tls::Tls(std::unique_ptr<ssl::context> context) : context_(std::move(context)) {}

Result<std::unique_ptr<Tls>> Tls::make() {
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_verify_mode(ssl::verify_peer);
    SSL_CTX* native = context->native_handle();
    // The protocol floor only: the system's security level still decides what it accepts.
    if (SSL_CTX_set_min_proto_version(native, TLS1_VERSION) != 1)
      return Error{.failure = Failure::tls_setup, .cause = "cannot set the TLS floor"};
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, on_new_session);
    return std::unique_ptr<Tls>(new Tls(std::move(context)));
  } catch (const std::exception& e) {
    return Error{.failure = Failure::tls_setup, .cause = std::string("TLS setup failed: ") + e.what()};
  }
}

namespace {

// "the system's bundle "F"", "SSL_CERT_DIR "D"", ...
std::string place(bool named, const char* variable, const char* system_kind, const std::string& path) {
  return (named ? std::string(variable) : std::string("the system's ") + system_kind) + " " + text::quoted(path);
}

}  // namespace

std::optional<std::string> Tls::trust_advice(long verify_result) const {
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
  const os::TrustSources& sources = sources_;
  const std::string file = place(sources.file_named, "SSL_CERT_FILE", "bundle", sources.file);
  const std::string directory = place(sources.directory_named, "SSL_CERT_DIR", "directory", sources.directory);
  std::string out;
  if (const auto fault = os::bundle_fault(sources.file)) {
    out = (sources.file_named ? "SSL_CERT_FILE names " + text::quoted(sources.file) + ", which " : file + " ") +
          *fault + "; the trusted authorities come from " + directory + " alone";
  } else if (!sources.file_named && !sources.directory_named) {
    out = "the trusted authorities come from the system's store, the bundle " + text::quoted(sources.file) +
          " and the directory " + text::quoted(sources.directory);
  } else {
    out = "the trusted authorities come from " + file + " and " + directory;
  }
  return out + "; to trust a private authority, run with SSL_CERT_FILE=ca.pem (its certificate in PEM form), or " +
         std::string(os::add_to_system_store);
}

bool Tls::prepare(SSL* ssl, std::string_view host, std::uint16_t port) {
  // The trust store is read at the first TLS connection, not with the context: parsing the
  // system's bundle costs tens of milliseconds that a run over plain http never needs. Its sources
  // are taken from the environment at the same moment, so that a diagnostic names the places that
  // were read.
  if (!trusted_) {
    trusted_ = os::trust_system_authorities(context_->native_handle());
    sources_ = os::trust_sources(env::process_environment());
  }
  if (!*trusted_) return false;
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
  auto home = std::make_unique<SessionHome>(SessionHome{sessions_, name + ":" + std::to_string(port)});
  if (auto it = sessions_->latest.find(home->key); it != sessions_->latest.end()) {
    // Offered as a copy too, so closing this connection cannot spoil the kept one.
    if (SSL_SESSION* offer = SSL_SESSION_dup(it->second)) {
      SSL_set_session(ssl, offer);
      SSL_SESSION_free(offer);
    }
  }
  if (SSL_set_ex_data(ssl, home_index(), home.get()) != 1) return false;
  home.release();
  return true;
}

}  // namespace quillmoor::http
