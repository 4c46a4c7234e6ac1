// Any bytes as a listing document: a rejection carries a fault and no records; accepted records
// survive the cache document unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/listing.h"
#include "support/fuzz_check.h"

using namespace quillmoor::download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ListingResult listing = read_listing(text);
  if (!listing) {
    FUZZ_CHECK(!listing.error().description.empty());
    return 0;
  }
  std::string document = cache_document(listing->files);
  CacheResult back = read_cache(document);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == listing->files);
  return 0;
}
