/*
 * Builds an Error holding the address only as url::shown renders it.
 */
#include "http/error.h"

#include "url/shown.h"

namespace quillmoor::http {

Error error_at(const url::Url& url, Failure failure, std::string cause) {
  return Error{.failure = failure, .cause = std::move(cause), .url = url::shown(url)};
}

}  // namespace quillmoor::http
