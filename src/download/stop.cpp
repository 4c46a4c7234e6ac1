#include "download/stop.h"

#include <utility>

#include "http/client.h"

namespace quillmoor::download {

Result<http::Client> make_client() {
  auto made = http::Client::make();
  if (!made) return Stop{"创建网络客户端失败", made.error().cause};
  return std::move(*made);
}

}  // namespace quillmoor::download
