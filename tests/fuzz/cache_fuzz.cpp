// Any bytes as a cache document: read from memory and from a file descriptor alike, and accepted
// records survive being written again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/listing.h"
#include "support/fuzz_check.h"

using namespace quillmoor::download;

namespace {

CacheResult read_through_fd(std::string_view text) {
  int fd = ::memfd_create("cache", 0);
  FUZZ_CHECK(fd >= 0);
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  CacheResult result = read_cache_fd(fd);
  ::close(fd);
  return result;
}

// The same records, or a rejection on both sides.
bool same_files(const CacheResult& a, const CacheResult& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

std::string fault_text(const CacheResult& r) { return r ? std::string() : r.error().message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CacheResult cache = read_cache(text);
  CacheResult from_fd = read_through_fd(text);
  FUZZ_CHECK(same_files(cache, from_fd));
  FUZZ_CHECK(fault_text(cache) == fault_text(from_fd));
  // The descriptor is read 8192 bytes at a time: leading white space puts the input across the
  // first boundary, which short inputs never reach otherwise.
  std::string padded = std::string(8180, ' ') + std::string(text);
  CacheResult padded_cache = read_cache(padded);
  CacheResult padded_fd = read_through_fd(padded);
  // Only the outcome must agree here: when a read boundary falls inside a bad \u escape, the JSON
  // parser may name and place the fault differently ("illegal trailing surrogate" a few columns
  // on, for a lone low surrogate).
  FUZZ_CHECK(same_files(padded_cache, padded_fd));
  if (!cache) {
    FUZZ_CHECK(!cache.error().description.empty());
    return 0;
  }
  std::string document = cache_document(*cache);
  CacheResult back = read_cache(document);
  FUZZ_CHECK(same_files(back, cache));
  FUZZ_CHECK(cache_document(*back) == document);
  return 0;
}
