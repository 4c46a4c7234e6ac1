#include "http/error.h"

#include "url/shown.h"

namespace quillmoor::http {

ErrorKind Error::kind() const {
  switch (failure) {
    case Failure::scheme_refused:
    case Failure::header_refused:
    case Failure::tls_setup:
      return ErrorKind::builder;
    case Failure::too_many_redirects:
      return ErrorKind::redirect;
    case Failure::body_cut_short:
    case Failure::body_unreadable:
    case Failure::body_malformed:
      return ErrorKind::body;
    case Failure::resolve:
    case Failure::connect:
    case Failure::proxy_resolve:
    case Failure::proxy_connect:
    case Failure::proxy_tls:
    case Failure::tunnel:
    case Failure::tls:
    case Failure::send:
    case Failure::head_cut_short:
    case Failure::head_malformed:
      break;
  }
  return ErrorKind::request;
}

Error error_at(const url::Url& url, Failure failure, std::string cause) {
  return Error{.failure = failure, .cause = std::move(cause), .url = url::shown(url)};
}

std::string Error::message() const {
  static constexpr const char* names[] = {"builder", "request", "redirect", "body"};
  std::string text = std::string(names[static_cast<int>(kind())]) + " error";
  if (!url.empty()) text += " for " + url;
  if (!proxy.empty()) text += " via proxy " + proxy;
  return text + ": " + cause;
}

}  // namespace quillmoor::http
