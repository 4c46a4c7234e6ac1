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
#include "download/records.h"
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
constexpr std::string_view skip_text = "文件已经存在，无需下载";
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

// The validator fields of an answer's head, as the bytes the hub sent.
ValidatorFields validator_fields(const http::Response& answer) {
  ValidatorFields sent;
  if (auto etag = answer.header_bytes("etag")) sent.etag = std::string(*etag);
  if (auto modified = answer.header_bytes("last-modified")) sent.last_modified = std::string(*modified);
  return sent;
}

// A field of a fixed grammar (a length, a range), as text; none when absent or not text.
std::optional<std::string> field_text(const http::Response& answer, std::string_view name) {
  auto value = answer.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// A failure of this transfer: what the user is shown, and what happened.
Transferred failed(Outcome outcome, std::string what) { return Transferred{outcome, std::move(what)}; }

// The result of one step of the transfer, or the transfer's end in its place.
template <class T>
using Step = boost::system::result<T, Transferred>;

// The size probe: the remote file's facts, or the failure when no usable answer came.
boost::asio::awaitable<Step<Remote>> probe(http::Connector& connector, const url::Url& address) {
  auto sent = co_await send_alone(connector, "HEAD", address, request_headers(std::nullopt));
  if (!sent) co_return failed(Outcome::network_failed, file_request_failed("HEAD", address, sent.error()));
  const http::Response& answer = *sent;
  ProbeHead head{.status = answer.status(), .length_field = field_text(answer, "content-length"),
                 .sent = validator_fields(answer)};
  if (auto ranges = answer.header("accept-ranges")) head.ranges = http::declares_byte_ranges(*ranges);
  auto remote = read_probe(head);
  if (!remote) co_return failed(Outcome::network_failed, answer_refused(address, answer, "HEAD", remote.error()));
  co_return *remote;
}

// The ranged answer's head, as the plain facts the placement decides on.
AnswerHead head_facts(const http::Response& answer) {
  return AnswerHead{.status = answer.status(),
                    .length_field = field_text(answer, "content-length"),
                    .range_field = field_text(answer, "content-range"),
                    .sent = validator_fields(answer)};
}

// The file a body goes into: the local one as the decision found it, where the body goes, and the
// Content-Range the answer came with.
struct Target {
  Local local;
  Placement placement;
  std::optional<std::string> content_range;
};

// What the ranged answer makes of the file: where its body goes, or the transfer's end when the
// file is complete or the answer refused.
Step<Target> target_of(const url::Url& address, const Remote& remote, const Local& local,
                       const http::Response& answer) {
  const AnswerHead head = head_facts(answer);
  auto placed = place(remote, local, head);
  if (!placed) return failed(Outcome::network_failed, answer_refused(address, answer, "GET", placed.error()));
  if (placed->complete) {
    print_line(skip_text);
    return Transferred{};
  }
  return Target{local, std::move(*placed), head.range_field};
}

// What a transfer is handed besides the file: where its clients' connections come from, its
// progress line's prefix, the records of the save directory's files, and the save directory its
// local path is resolved beneath.
struct Given {
  http::Connector& connector;
  std::string prefix;
  Records& records;
  const os::Directory& save;
  const std::string& save_dir;  // its text
};

// The local file opened for the body as placed, or the transfer's end: it cannot be opened, or the
// placement only empties it.
Step<LocalFile> opened_for(const http::Response& answer, const url::Url& address, const LocalPath& local,
                           const Target& target, const Given& given) {
  const Placement& placement = target.placement;
  auto opened = open_for_body(given.save, local.relative, target.local, placement, placement.revision, given.records);
  if (!opened)
    return failed(Outcome::open_failed, open_refused(given.save_dir, given.records.record_file_path(), opened.error()));
  if (placement.refetch)
    return failed(Outcome::network_failed, longer_file_emptied(address, answer, target.content_range,
                                                               target.local.length, placement.size.value_or(0)));
  return std::move(*opened);
}

// Streams the answer's body into the local file as placed, driving the progress line.
boost::asio::awaitable<Transferred> fill(http::Response answer, const url::Url& address, const LocalPath& local,
                                         const Target& target, const Given& given) {
  const Placement& placement = target.placement;
  auto opened = opened_for(answer, address, local, target, given);
  if (!opened) co_return opened.error();
  LocalFile file = std::move(*opened);
  const std::optional<std::uint64_t> expected = expected_body(placement);
  // Where no answer stated the size, the body's clean end measures it; nothing bounds it before.
  const std::uint64_t size = placement.size.value_or(UINT64_MAX);

  // Drawn once its length is known: a file no answer gave the size of shows it at its end.
  std::optional<progress::ProgressLine> line;
  auto start_line = [&](std::uint64_t length) {
    line.emplace(length);
    line->set_style(progress_style);
    line->set_prefix(given.prefix);
    line->inc(placement.first);
  };
  if (placement.size) start_line(*placement.size);

  // The length seen under the lock: every cut goes back to it, never to a length from before.
  std::uint64_t kept = placement.start_over ? 0 : target.local.length;
  std::uint64_t repeat = placement.repeat;
  std::uint64_t end = placement.first;  // where the body has reached in the file
  // Every ending closes the file here, so that a write error the kernel kept for the close is
  // heard: it takes back what this answer brought.
  auto closed = [&]() -> std::optional<std::string> {
    auto done = file.close(kept);
    if (done) return std::nullopt;
    return file_step_failed("closing", done.error()) + "; the bytes this answer brought were taken back";
  };
  auto unfinished = [&](Outcome outcome, std::string what) {
    if (placement.unfinished == Unfinished::take_back) file.truncate(kept);
    if (auto also = closed()) what += "; " + *also;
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
      (void)closed();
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
    if (line) line->inc(piece.data.size());
  }
  { http::Response released = std::move(answer); }  // the connection closes before the file is settled

  if (!placement.size) {
    // Its size is now known: the record says so, and the line shows the whole.
    Revision revision = placement.revision;
    revision.size = end;
    // Not kept, the record without a size stays: the same revision, told less precisely.
    (void)file.keep_record(given.records, local.relative, revision);
    start_line(end);
  } else if (end != size) {
    // A partial answer that ends where its own range says is a slice of the rest, not a break.
    const bool slice = placement.last == end - 1;
    co_return unfinished(Outcome::network_failed, body_ended(address, end - placement.first, expected, nullptr,
                                                             slice ? target.content_range : std::nullopt));
  }
  if (auto failure = closed()) co_return failed(Outcome::write_failed, std::move(*failure));
  line->finish_with_message("done");
  co_return Transferred{};
}

// The local file as the decision finds it, or the transfer's end: it is complete, or one of the
// program's own. `present`: something was at its path before the probe, or that is not known.
Step<Local> found_on_disk(const LocalPath& local, bool present, const Remote& remote, const Given& given) {
  // Nothing there before the probe is taken as nothing there now, without asking again: a file
  // that appears meanwhile is met by the open, under the lock, as a file that changed.
  if (!present) return Local{};
  const auto status = given.save.status(local.relative);
  // Neither taken for complete nor written over: the cache file and the record file may be
  // reached by a listed path through a link, or through a name a file system folds to theirs.
  if (const auto own = status ? given.records.own_file(*status) : std::nullopt)
    return failed(Outcome::open_failed, own_file_refused(*own));
  // Without a size from the probe, the skip test waits for the ranged answer's; no file is as long
  // as the largest size, so the local length is what comes back.
  const std::int64_t resume = check_file(status, remote.revision.size.value_or(UINT64_MAX));
  if (resume < 0) {
    print_line(skip_text);
    return Transferred{};
  }
  // Only a regular file can hold a record; it was seen to be one just now.
  const bool regular = status && S_ISREG(status->st_mode);
  return Local{static_cast<std::uint64_t>(resume), regular ? given.records.read_regular(local.relative) : Record{}};
}

// Skips the file when it is complete, else asks for what it is missing and fills it in.
boost::asio::awaitable<Transferred> complete_file(const url::Url& file_address, const LocalPath& local,
                                                  bool present, const Remote& remote, const Given& given) {
  const auto found = found_on_disk(local, present, remote, given);
  if (!found) co_return found.error();
  const Local& on_disk = *found;
  const std::uint64_t from = range_from(remote, on_disk);
  auto sent = co_await send_alone(given.connector, "GET", file_address, request_headers(from));
  if (!sent) co_return failed(Outcome::network_failed, file_request_failed("GET", file_address, sent.error()));
  // Named, not a temporary within the co_await: GCC 12 destroys such temporaries twice.
  const auto target = target_of(file_address, remote, on_disk, *sent);
  if (!target) co_return target.error();
  co_return co_await fill(std::move(*sent), file_address, local, *target, given);
}

// The transfer's end as the run tells it: a failure named by the file's local path.
Transferred of_file(const std::string& local, Transferred ended) {
  if (ended.outcome != Outcome::done) ended.cause = text::quoted(local) + ": " + ended.cause;
  return ended;
}

// The file's place beneath the save directory, its parents made, and whether something is at its
// path already (as mkdir tells); the failure when it has none.
struct Place {
  const os::Directory* dir;
  bool present;
};
Step<Place> make_place(const SaveDir& save, const LocalPath& local) {
  const os::Directory* dir = save.directory();
  if (dir == nullptr)
    return of_file(local.text, failed(Outcome::open_failed, save_dir_unopened(save.path(), save.open_error())));
  auto made = mkdir(*dir, local);
  if (!made) return of_file(local.text, failed(Outcome::open_failed, link_refused(save.path(), made.error())));
  return Place{dir, *made};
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
                                                          const SaveDir& save, Records& records, std::string prefix) {
  const auto local = local_path_for(save.path(), file_address.path());
  if (!local)
    co_return failed(Outcome::open_failed,
                     text::quoted(url::shown(file_address)) + ": " + no_file_beneath(save.path()));
  const auto placed = make_place(save, *local);
  print_line("开始下载文件： " + text::quoted(local->text));
  // A file with no place beneath the save directory is not asked for: no answer could be written.
  if (!placed) co_return placed.error();
  // A client that cannot be made stops the run at the first one needed; once one could be, every
  // later one can.
  if (auto ready = connector.ready(); !ready) co_return no_client(ready.error());

  auto probed = co_await probe(connector, file_address);
  if (!probed) co_return of_file(local->text, probed.error());
  const Given given{connector, std::move(prefix), records, *placed->dir, save.path()};
  co_return of_file(local->text, co_await complete_file(file_address, *local, placed->present, *probed, given));
}

}  // namespace quillmoor::download
