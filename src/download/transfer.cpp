#include "download/transfer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "download/diagnostic.h"
#include "download/local_file.h"
#include "download/local_path.h"
#include "download/placement.h"
#include "download/revision_record.h"
#include "download/status.h"
#include "http/client.h"
#include "http/field_values.h"
#include "progress/progress_line.h"
#include "text/quoted.h"
#include "url/shown.h"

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
boost::asio::awaitable<http::Result<http::Response>> send_alone(http::Connector& connector, std::string_view method,
                                                                const url::Url& address,
                                                                std::vector<http::Header> headers) {
  http::Client client(connector);
  co_return co_await client.send(method, address, std::move(headers));
}

// The validator fields of an answer's head.
SentValidators sent_validators(const http::Response& answer) {
  SentValidators sent;
  if (auto etag = answer.header("etag")) sent.etag = std::string(*etag);
  if (auto modified = answer.header("last-modified")) sent.last_modified = std::string(*modified);
  return sent;
}

// A failure of this transfer: what the user is shown, and what happened.
Transferred failed(Outcome outcome, std::string what) { return Transferred{outcome, std::move(what)}; }

// The result of one step of the transfer, or the transfer's end in its place.
template <class T>
using Step = boost::system::result<T, Transferred>;

// What the size probe told: the remote file's facts, and the validators as its answer sent them.
struct Probed {
  Remote remote;
  SentValidators sent;
};

// The size probe: the remote file's facts, or the failure when no usable answer came.
boost::asio::awaitable<Result<Step<Probed>>> probe(http::Connector& connector, const url::Url& address) {
  auto sent = co_await send_alone(connector, "HEAD", address, request_headers(std::nullopt));
  if (!sent && stops_the_run(sent.error())) co_return no_client(sent.error());
  if (!sent)
    co_return Step<Probed>(failed(Outcome::network_failed, file_request_failed("HEAD", address, sent.error())));
  const http::Response& answer = *sent;
  ProbeHead head{.status = answer.status(), .sent = sent_validators(answer)};
  if (auto length = answer.header("content-length")) head.length = http::content_length(*length);
  if (auto ranges = answer.header("accept-ranges")) head.ranges = http::declares_byte_ranges(*ranges);
  auto remote = read_probe(head);
  if (!remote)
    co_return Step<Probed>(failed(Outcome::network_failed,
                                  answer_refused(address, answer, {.method = "HEAD", .refusal = remote.error()})));
  co_return Step<Probed>(Probed{*remote, head.sent});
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
  head.sent = sent_validators(answer);
  return head;
}

// The file a body goes into: the remote file, the local one as the decision found it, where the
// body goes and the revision its bytes belong to.
struct Target {
  Remote remote;
  Local local;
  Placement placement;
  Validators revision;
};

// The decision on the ranged answer: where its body goes, or why it must not reach the file.
boost::system::result<Target, Refusal> target_of(const Remote& remote, const Local& local,
                                                 const http::Response& answer) {
  const AnswerHead head = head_facts(answer);
  auto placement = place(remote, local, head);
  if (!placement) return placement.error();
  return Target{remote, local, *placement, answer_revision(remote, local, head)};
}

// What a transfer is handed besides the file: where its clients' connections come from, its
// progress line's prefix, and the calls its revision record goes through.
struct Given {
  http::Connector& connector;
  std::string prefix;
  os::AttributeCalls attributes;
};

// Streams the answer's body into the local file as placed, driving the progress line.
boost::asio::awaitable<Transferred> fill(http::Response answer, const url::Url& address, const std::string& local,
                                         const Target& target, const Given& given) {
  const Placement& placement = target.placement;
  auto opened = open_for_body(local, target.local, placement, target.revision, given.attributes);
  if (!opened) co_return failed(Outcome::open_failed, open_refused(opened.error()));
  LocalFile file = std::move(*opened);
  const std::uint64_t size = target.remote.revision.size;
  const std::uint64_t expected = size - placement.first;  // body bytes that complete the file
  std::optional<std::string> content_range;
  if (auto range = answer.header("content-range")) content_range = std::string(*range);

  progress::ProgressLine line(size);
  line.set_style(progress_style);
  line.set_prefix(given.prefix);
  line.inc(placement.first);

  // The length seen under the lock: every cut goes back to it, never to a length from before.
  std::uint64_t kept = placement.start_over ? 0 : target.local.length;
  std::uint64_t repeat = placement.repeat;
  std::uint64_t end = placement.first;  // where the body has reached in the file
  auto unfinished = [&](Outcome outcome, std::string what) {
    if (placement.unfinished == Unfinished::take_back) file.truncate(kept);
    return failed(outcome, std::move(what));
  };
  while (placement.body) {
    http::Piece piece = co_await answer.read_piece();
    if (piece.kind == http::Piece::Kind::error)
      co_return unfinished(Outcome::network_failed,
                           body_ended(address, end - placement.first, expected, &*piece.error, std::nullopt));
    if (piece.kind == http::Piece::Kind::end) break;
    std::span<const std::byte> data = piece.data;
    // A body longer than what the file is missing is not the file, however it began: none of what
    // it brought stays, and no such body grows the file without end.
    if (data.size() > size - end) {
      file.truncate(kept);
      co_return failed(Outcome::network_failed, body_too_long(address, size));
    }
    if (end < repeat) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), repeat - end));
      if (file.holds(end, data.first(n))) {
        end += n;
        data = data.subspan(n);
      } else {
        // Bytes on disk this answer does not repeat: the file starts over from it, or it could
        // never be completed. What came before this piece matched, so cutting the file here
        // leaves what writing the answer from byte 0 would; all of it is now the answer's, to be
        // given back if it ends short.
        kept = 0;
        repeat = end;
        auto cut = file.truncate(end);
        if (cut) cut = file.seek(end);
        if (!cut) co_return unfinished(Outcome::write_failed, file_step_failed("starting the file over", cut.error()));
      }
    }
    if (auto written = file.write_all(data); !written)
      co_return unfinished(Outcome::write_failed, file_step_failed("writing", written.error()));
    end += data.size();
    line.inc(piece.data.size());
  }
  { http::Response released = std::move(answer); }  // the connection closes before the file is settled

  if (end != size) {
    // A partial answer that ends where its own range says is a slice of the rest, not a break.
    const bool slice = content_range && http::range_last(*content_range) == end - 1;
    co_return unfinished(Outcome::network_failed, body_ended(address, end - placement.first, expected, nullptr,
                                                             slice ? content_range : std::nullopt));
  }
  if (auto closed = file.close(); !closed)
    co_return failed(Outcome::write_failed, file_step_failed("closing", closed.error()));
  line.finish_with_message("done");
  co_return Transferred{};
}

// Skips the file when it is complete, else asks for what it is missing and fills it in.
boost::asio::awaitable<Result<Transferred>> complete_file(const url::Url& file_address, const std::string& local,
                                                          const Probed& probed, const Given& given) {
  const Remote& remote = probed.remote;
  const std::int64_t resume = check_file(local, remote.revision.size);
  if (resume < 0) {
    print_line("文件已经存在，无需下载");
    co_return Transferred{};
  }
  const Local on_disk{static_cast<std::uint64_t>(resume), read_revision_record(local, given.attributes)};

  const std::uint64_t from = range_from(remote, on_disk);
  auto sent = co_await send_alone(given.connector, "GET", file_address, request_headers(from));
  if (!sent && stops_the_run(sent.error())) co_return no_client(sent.error());
  if (!sent) co_return failed(Outcome::network_failed, file_request_failed("GET", file_address, sent.error()));
  // Named, not a temporary within the co_await: GCC 12 destroys such temporaries twice.
  const auto target = target_of(remote, on_disk, *sent);
  if (!target) {
    // A whole-file answer is the file from byte 0; a partial one its rest.
    const std::uint64_t expected = remote.revision.size - (sent->status() == 206 ? from : 0);
    co_return failed(Outcome::network_failed,
                     answer_refused(file_address, *sent,
                                    {.method = "GET", .refusal = target.error(), .expected = expected,
                                     .asked_from = from, .probe = probed.sent}));
  }
  co_return co_await fill(std::move(*sent), file_address, local, *target, given);
}

// The transfer's end as the run tells it: a failure named by the file's local path.
Transferred of_file(const std::string& local, Transferred ended) {
  if (ended.outcome != Outcome::done) ended.cause = text::quoted(local) + ": " + ended.cause;
  return ended;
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

boost::asio::awaitable<Result<Transferred>> download_file(http::Connector& connector, url::Url file_address,
                                                          std::string save_dir, std::string prefix,
                                                          os::AttributeCalls attributes) {
  auto local = mkdir(save_dir, file_address.path());
  if (!local)
    co_return failed(Outcome::open_failed, text::quoted(url::shown(file_address)) + ": " + no_file_beneath(save_dir));
  print_line("开始下载文件： " + text::quoted(*local));

  auto probed = co_await probe(connector, file_address);
  if (!probed) co_return probed.error();
  if (!*probed) co_return of_file(*local, probed->error());
  const Given given{connector, std::move(prefix), attributes};
  auto ended = co_await complete_file(file_address, *local, **probed, given);
  if (!ended) co_return ended.error();
  co_return of_file(*local, std::move(*ended));
}

}  // namespace quillmoor::download
