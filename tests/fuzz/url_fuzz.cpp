// URLs re-parse to themselves, and no path set on a file address leads out of the save directory.
// Input: "<url>\n<pathname>"; without a line feed, the whole input is the pathname.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/local_path.h"
#include "support/fuzz_check.h"
#include "url/url.h"

using namespace quillmoor;

namespace {

constexpr std::string_view save_dir = "save";

void check_reparses(const url::Url& u) {
  url::ParseResult again = url::parse(u.href());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == u.href());
}

// A local path is the save directory, one "/", then pieces none of which is "." or "..".
void check_beneath(std::string_view url_path) {
  std::optional<download::LocalPath> local = download::local_path_for(save_dir, url_path);
  if (!local) return;
  std::string_view rest(local->text);
  FUZZ_CHECK(rest.starts_with(save_dir));
  rest.remove_prefix(save_dir.size());
  FUZZ_CHECK(rest.starts_with('/'));
  rest.remove_prefix(1);
  FUZZ_CHECK(!rest.starts_with('/'));
  FUZZ_CHECK(rest == local->relative);  // the same place, as resolved beneath the save directory
  for (std::size_t i = 0; i <= rest.size();) {
    std::size_t end = std::min(rest.find('/', i), rest.size());
    std::string_view piece = rest.substr(i, end - i);
    FUZZ_CHECK(piece != "." && piece != "..");
    i = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view address = "https://hub.example.com/models/owner/name";
  std::string_view pathname = input;
  if (std::size_t lf = input.find('\n'); lf != std::string_view::npos) {
    address = input.substr(0, lf);
    pathname = input.substr(lf + 1);
  }

  url::ParseResult parsed = url::parse(address);
  if (!parsed) parsed = url::parse("https://hub.example.com/models/owner/name");
  FUZZ_CHECK(parsed.has_value());
  url::Url file = *parsed;
  check_reparses(file);

  file.set_pathname(pathname);
  file.set_search("download=true");
  check_reparses(file);
  if (!file.has_opaque_path()) FUZZ_CHECK(file.query() == std::optional<std::string_view>("download=true"));
  check_beneath(file.path());
  check_beneath(pathname);  // also paths that never went through the URL parser
  return 0;
}
