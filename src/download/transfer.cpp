#include "download/transfer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "download/local_file.h"
#include "download/local_path.h"
#include "download/placement.h"
#include "download/status.h"
#include "http/client.h"
#include "http/field_values.h"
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
  if (range_from) headers.push_back({"range", http::range_header(*range_from)});
  return headers;
}

// Sends one request through a client made for it alone, released once the answer's head is in.
// The outer failure stops the run; the inner one is this request's.
boost::asio::awaitable<Result<http::Result<http::Response>>> send_alone(std::string_view method,
                                                                       const url::Url& address,
                                                                       std::vector<http::Header> headers) {
  auto client = make_client();
  if (!client) co_return client.error();
  co_return co_await client->send(method, address, std::move(headers));
}

// The size probe: the remote file's facts, or none when no usable answer came.
boost::asio::awaitable<Result<std::optional<Remote>>> probe(const url::Url& address) {
  auto sent = co_await send_alone("HEAD", address, request_headers(std::nullopt));
  if (!sent) co_return sent.error();
  if (!*sent) co_return std::optional<Remote>();
  const http::Response& answer = **sent;
  auto length = answer.header("content-length");
  auto ranges = answer.header("accept-ranges");
  auto remote = read_probe(answer.status(), length ? http::content_length(*length) : std::nullopt,
                           ranges && http::declares_byte_ranges(*ranges));
  if (!remote) co_return std::optional<Remote>();
  co_return std::optional<Remote>(*remote);
}

// The ranged answer's head, as the plain facts the placement decides on.
AnswerHead head_facts(const http::Response& answer) {
  AnswerHead head;
  head.status = answer.status();
  if (auto length = answer.header("content-length")) {
    head.length_declared = true;
    head.length = http::content_length(*length);
  }
  if (auto range = answer.header("content-range")) {
    head.range_first = http::range_first(*range);
    head.range_last = http::range_last(*range);
  }
  return head;
}

// The file a body goes into: the remote size it must reach, the local length it started from and
// where the body goes.
struct Target {
  std::uint64_t remote_size;
  std::uint64_t local_length;
  Placement placement;
};

// Streams the answer's body into the local file as placed, driving the progress line.
boost::asio::awaitable<Outcome> fill(http::Response answer, const std::string& local, const Target& target,
                                     const std::string& prefix) {
  const Placement& placement = target.placement;
  // Never truncated on open; created only when nothing is there to continue.
  auto opened = LocalFile::open(local, {.create = target.local_length == 0,
                                        .append = placement.append,
                                        .read_back = placement.repeat > 0});
  if (!opened) co_return Outcome::open_failed;
  LocalFile file = std::move(*opened);
  const std::uint64_t write_from = std::max(placement.first, placement.repeat);
  if (!placement.append && write_from != 0 && !file.seek(write_from)) co_return Outcome::open_failed;

  progress::ProgressLine line(target.remote_size);
  line.set_style(progress_style);
  line.set_prefix(prefix);
  line.inc(placement.first);

  std::uint64_t end = placement.first;  // where the body has reached in the file
  auto unfinished = [&] {
    if (placement.unfinished == Unfinished::take_back) file.truncate(target.local_length);
    if (placement.unfinished == Unfinished::cut_at_body) file.truncate(end);
    return Outcome::network_failed;
  };
  while (placement.body) {
    http::Piece piece = co_await answer.read_piece();
    if (piece.kind == http::Piece::Kind::error) co_return unfinished();
    if (piece.kind == http::Piece::Kind::end) break;
    std::span<const std::byte> data = piece.data;
    if (end < placement.repeat) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), placement.repeat - end));
      if (!file.holds(end, data.first(n))) co_return Outcome::network_failed;
      end += n;
      data = data.subspan(n);
    }
    if (!file.write_all(data)) co_return Outcome::write_failed;
    end += data.size();
    line.inc(piece.data.size());
  }
  { http::Response released = std::move(answer); }  // the connection closes before the file is settled

  // A body that ends short of the remote size or runs past it is no complete copy.
  if (end != target.remote_size) co_return unfinished();
  if (placement.cut_when_complete && !file.truncate(end)) co_return Outcome::write_failed;
  if (!file.close()) co_return Outcome::write_failed;
  line.finish_with_message("done");
  co_return Outcome::done;
}

}  // namespace

std::string_view failure_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::done: return {};
    case Outcome::network_failed: return "网络错误";
    case Outcome::open_failed: return "打开文件失败";
    case Outcome::write_failed: return "文件写入失败";
  }
  return {};
}

boost::asio::awaitable<Result<Outcome>> download_file(url::Url file_address, std::string save_dir,
                                                      std::string prefix) {
  auto local = mkdir(save_dir, file_address.path());
  if (!local) co_return Outcome::open_failed;
  print_line("开始下载文件： " + text::quoted(*local));

  auto probed = co_await probe(file_address);
  if (!probed) co_return probed.error();
  if (!*probed) co_return Outcome::network_failed;
  const Remote remote = **probed;

  const std::int64_t resume = check_file(*local, remote.size);
  if (resume < 0) {
    print_line("文件已经存在，无需下载");
    co_return Outcome::done;
  }
  const auto local_length = static_cast<std::uint64_t>(resume);

  auto sent = co_await send_alone("GET", file_address, request_headers(range_from(remote, local_length)));
  if (!sent) co_return sent.error();
  if (!*sent) co_return Outcome::network_failed;
  auto placement = place(remote, local_length, head_facts(**sent));
  if (!placement) co_return Outcome::network_failed;

  co_return co_await fill(std::move(**sent), *local, Target{remote.size, local_length, *placement}, prefix);
}

}  // namespace quillmoor::download
