// The listing fetch against the test hub's listing without end: it reads no further than its bound.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/index.h"
#include "http/connector.h"
#include "support/environment.h"
#include "support/fake_hub.h"
#include "support/hub_process.h"
#include "support/scratch_dir.h"

namespace quillmoor::download {
namespace {

namespace fs = std::filesystem;

TEST(ListingBound, EndlessListingStopsTheWalkAtTheBound) {
  quillmoor::testing::clear_proxy_environment();
  const quillmoor::testing::ScratchDir scratch_dir("listing-bound-");
  const fs::path scratch = scratch_dir.path();
  fs::create_directories(scratch / "org/model");
  quillmoor::testing::HubProcess hub({"--root", scratch.string(), "--endless-listing"});

  FileList files;
  const std::string address = hub.url("/models/org/model");
  // The connector lives and dies on the task's context, as the run's does.
  auto walk = [&]() -> boost::asio::awaitable<Result<void>> {
    http::Connector connector;
    co_return co_await get_index(address, files, fetch_listing(connector), {.listing_bytes = 4 << 20});
  };
  auto done = testing::run_task(walk());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().words, "获取文件列表失败");
  EXPECT_EQ(done.error().cause, address + R"(?json=true answered 200 "OK" (Content-Type "application/json; charset=utf-8"): )"
                                          "the listing is larger than 4 MiB; reading stopped there");
  EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace quillmoor::download
