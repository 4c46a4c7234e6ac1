/*
 * Turns an HTTP error into a run-ending stop.
 */
#include "download/stop.h"

#include "http/error.h"

namespace quillmoor::download {

// `error.cause` is passed on unaltered.
Stop no_client(const http::Error& error) { return Stop{"创建网络客户端失败", error.cause}; }

}  // namespace quillmoor::download
