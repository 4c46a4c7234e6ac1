#include "download/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "cli/fatal.h"
#include "download/local_path.h"
#include "download/status.h"
#include "http/client.h"
#include "progress/progress_line.h"
#include "text/quoted.h"

namespace quillmoor::download {
namespace {

constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/103.0.0.0 Safari/537.36 quillmoor/0.1.0";
constexpr std::string_view progress_style =
    "{prefix} {percent}% {bar:60.cyan/blue} {bytes}/{total_bytes} {bytes_per_sec} eta {eta}";

// The headers of the two requests; the range is always sent, also from byte 0.
std::vector<http::Header> request_headers(std::optional<std::uint64_t> range_from) {
  std::vector<http::Header> headers{{"user-agent", std::string(user_agent)}};
  if (range_from) headers.push_back({"range", "bytes=" + std::to_string(*range_from) + "-"});
  return headers;
}

std::optional<std::string> fail(std::string_view text) { return std::string(text); }

// A plain decimal number: digits only, no sign, no spaces, within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// First byte of a partial answer's body, from "bytes FIRST-LAST/LENGTH".
std::optional<std::uint64_t> range_start(std::optional<std::string_view> content_range) {
  if (!content_range || !content_range->starts_with("bytes ")) return std::nullopt;
  std::string_view rest = content_range->substr(6);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return decimal(rest.substr(0, dash));
}

// The local file, open for writing; closed on every way out.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool seek(std::uint64_t position) {
    return ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
  }

  // The whole piece, however the kernel splits the write.
  bool write_all(std::span<const std::byte> data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool truncate(std::uint64_t length) { return ::ftruncate(fd_, static_cast<off_t>(length)) == 0; }

  // Whether the file holds exactly `data` at `position`.
  bool holds(std::uint64_t position, std::span<const std::byte> data) {
    std::byte buffer[16384];
    while (!data.empty()) {
      std::size_t want = std::min(data.size(), sizeof buffer);
      ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(position));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || std::memcmp(buffer, data.data(), static_cast<std::size_t>(n)) != 0) return false;
      data = data.subspan(static_cast<std::size_t>(n));
      position += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool close() {
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

http::Client make_client() {
  auto made = http::Client::make();
  if (!made) cli::fatal("创建网络客户端失败", made.error().cause);
  return std::move(*made);
}

struct Probe {
  std::uint64_t size = 0;
  bool ranges = false;
};

// The size probe; none when it brings no usable answer.
boost::asio::awaitable<std::optional<Probe>> probe(const url::Url& address) {
  auto client = make_client();
  auto sent = co_await client.send("HEAD", address, request_headers(std::nullopt));
  if (!sent) co_return std::nullopt;
  // An error answer's headers describe the error page, not the file.
  unsigned status = sent->status();
  if (status < 200 || status > 299) co_return std::nullopt;
  // Without the size nothing can be skipped, continued or checked.
  auto length = sent->header("content-length");
  auto size = length ? decimal(*length) : std::nullopt;
  if (!size) co_return std::nullopt;
  auto ranges = sent->header("accept-ranges");
  co_return Probe{*size, ranges && *ranges == std::string_view("bytes")};
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> download_file(url::Url file_address,
                                                                 std::string save_dir,
                                                                 std::string prefix) {
  auto local = mkdir(save_dir, file_address.path());
  if (!local) co_return fail(open_failed);
  print_line("开始下载文件： " + text::quoted(*local));

  auto remote = co_await probe(file_address);
  if (!remote) co_return fail(network_failed);

  std::int64_t resume = check_file(*local, remote->size);
  if (resume < 0) {
    print_line("文件已经存在，无需下载");
    co_return std::nullopt;
  }
  // A local file longer than the remote one is no partial copy of it: it is fetched again whole
  // and cut to the new length once the body is complete.
  auto local_size = static_cast<std::uint64_t>(resume);
  std::uint64_t offset = local_size > remote->size ? 0 : local_size;

  std::optional<http::Response> answer;
  {
    auto client = make_client();
    auto sent = co_await client.send("GET", file_address, request_headers(offset));
    if (!sent) co_return fail(network_failed);
    answer = std::move(*sent);
  }

  // Where the body goes is decided by the answer itself, whatever the probe declared: a partial
  // answer continues the file at its own first byte, a whole-file answer overwrites it from byte
  // 0, and an error page never reaches the file. Servers refuse every range of an empty file,
  // so a 416 for byte 0 of an empty remote file is its (empty) whole.
  std::uint64_t position = 0;
  bool has_body = true;
  bool append = false;
  switch (answer->status()) {
    case 206:
      if (range_start(answer->header("content-range")) != offset) co_return fail(network_failed);
      position = offset;
      // Appending continues the bytes on disk, never a longer file being fetched again whole.
      append = remote->ranges && offset == local_size;
      break;
    case 200:
      break;
    case 416:
      if (remote->size != 0 || offset != 0) co_return fail(network_failed);
      has_body = false;
      break;
    default:
      co_return fail(network_failed);
  }
  // A declared body length other than what is missing from the file means another file, or an
  // error page sent with a success status: none of it may reach the file.
  const bool declared = answer->header("content-length").has_value();
  if (has_body && declared) {
    if (decimal(*answer->header("content-length")) != remote->size - position) co_return fail(network_failed);
  }
  // A whole-file answer of undeclared length (closed or chunked) shows only at its end whether it
  // is the file: an error page sent with a success status looks just like it. Such a body
  // therefore never replaces the bytes on disk: it must repeat them, and whatever it added is
  // taken back when it does not end at the remote size. Otherwise the page would become the head
  // of a file that later runs complete and then skip as whole. A partial answer that starts at
  // the requested offset is the file's rest: what it brings stays, as with a declared length.
  // A longer local file fetched again whole is another version: nothing of it is worth keeping.
  const bool guarded = has_body && !declared && answer->status() == 200 && offset == local_size;
  const std::uint64_t repeated = guarded ? offset : 0;

  // Never truncated on open; created only when nothing is there to continue.
  int flags = (repeated > 0 ? O_RDWR : O_WRONLY) | O_CLOEXEC | (resume == 0 ? O_CREAT : 0) | (append ? O_APPEND : 0);
  int fd = ::open(local->c_str(), flags, 0666);
  if (fd < 0) co_return fail(open_failed);
  File file(fd);
  const std::uint64_t write_from = std::max(position, repeated);
  if (!append && write_from != 0 && !file.seek(write_from)) co_return fail(open_failed);
  auto broken = [&] {
    if (guarded) file.truncate(local_size);
    return fail(network_failed);
  };

  progress::ProgressLine line(remote->size);
  line.set_style(progress_style);
  line.set_prefix(prefix);
  line.inc(position);

  std::uint64_t end = position;
  while (has_body) {
    http::Piece piece = co_await answer->read_piece();
    if (piece.kind == http::Piece::Kind::error) co_return broken();
    if (piece.kind == http::Piece::Kind::end) break;
    std::span<const std::byte> data = piece.data;
    if (end < repeated) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), repeated - end));
      if (!file.holds(end, data.first(n))) co_return fail(network_failed);
      end += n;
      data = data.subspan(n);
    }
    if (!file.write_all(data)) co_return fail(write_failed);
    end += data.size();
    line.inc(piece.data.size());
  }
  answer.reset();

  // A body that ends short of the remote size or runs past it is no complete copy. The bytes of a
  // declared length stay: the next run continues from the local length, or fetches the file again
  // whole when it has grown past the remote size.
  if (end != remote->size) co_return broken();
  // Written from byte 0: whatever stands behind the new bytes belongs to no version of the file.
  if (position == 0 && !file.truncate(end)) co_return fail(write_failed);
  if (!file.close()) co_return fail(write_failed);
  line.finish_with_message("done");
  co_return std::nullopt;
}

}  // namespace quillmoor::download
