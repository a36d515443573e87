/*
 * Lists, reads and writes the files of one container through the engine client, holding file
 * contents only in pieces. A listing runs a shell script as an exec, feeds its output frames to
 * ListingParser, which joins them into lines, and passes each line to parseListingLine. A read
 * unpacks the engine's archive stream into the caller's descriptor as it arrives. A write goes the
 * other way: a pull-style body source builds a one-file tar from the caller's descriptor. Neither
 * direction closes the descriptor, so it must stay open until the awaited call ends. encodeListing
 * turns the parsed entries into the JSON answer.
 */
#include "workspace/container_files.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/text.hpp"
#include "docker/engine/engine.hpp"
#include "workspace/tar_stream.hpp"
#include "workspace/work_dir.hpp"

namespace agent::workspace {

namespace engine = docker::engine;
namespace json = boost::json;
using core::Result;

namespace {

// Bounds the memory one upload takes: FileTarSource allocates a string of at most this size for
// each data piece.
constexpr std::size_t kUploadPiece = 1024 * 1024;

// Accepts the text only if the number uses all of it: "42" parses, while "42x", "+42" and a value
// too large for T fail. On failure out may already have been written, as with "42x", so it counts
// only when the result is true.
template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The archive body of one file: header, the file's bytes read from the descriptor piece by
// piece, trailer.
class FileTarSource final : public engine::BodySource {
 public:
  // The descriptor is borrowed, not owned. size must be the length written into the header,
  // because the data stage sends exactly that many bytes.
  FileTarSource(std::string header, int fd, std::uint64_t size)
      : header_(std::move(header)), fd_(fd), size_(size) {}

  boost::asio::awaitable<Result<std::string>> next() override { co_return produce(); }

 private:
  // Each call returns one part of the archive and moves the stage on; after the trailer, further
  // calls return an empty string. A file of 2.5 MiB yields the header, pieces of 1, 1 and 0.5 MiB,
  // then the trailer.
  Result<std::string> produce() {
    switch (stage_) {
      case Stage::kHeader:
        // An empty file skips the data stage, which would otherwise hand out an empty piece in the
        // middle of the body.
        stage_ = size_ > 0 ? Stage::kData : Stage::kTrailer;
        return std::move(header_);
      case Stage::kData: {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kUploadPiece, size_ - sent_));
        std::string piece(want, '\0');
        std::size_t got = 0;
        // pread may return fewer bytes than asked, so the loop fills the piece before it goes out.
        // Reading at an explicit offset leaves the descriptor's own position unused and unchanged.
        while (got < want) {
          const ssize_t n =
              ::pread(fd_, piece.data() + got, want - got, static_cast<off_t>(sent_ + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return core::fail(core::Errc::kIo, "tar body: " + errnoText(errno));
          // The header has already promised size_ bytes, so a file that became shorter must fail
          // the body; going on to the trailer would leave the archive malformed.
          if (n == 0) return core::fail(core::Errc::kIo, "tar body: file changed while read");
          got += static_cast<std::size_t>(n);
        }
        sent_ += want;
        if (sent_ == size_) stage_ = Stage::kTrailer;
        return piece;
      }
      case Stage::kTrailer:
        stage_ = Stage::kEnd;
        // The trailer depends on the size because tar pads file data to a multiple of 512 bytes:
        // 1000 bytes of data need 24 of padding.
        return singleFileTarTrailer(size_);
      case Stage::kEnd:
        break;
    }
    return std::string();
  }

  enum class Stage { kHeader, kData, kTrailer, kEnd };
  std::string header_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
  Stage stage_ = Stage::kHeader;
};

class EngineContainerFiles final : public ContainerFiles {
 public:
  EngineContainerFiles(std::shared_ptr<engine::Client> client, std::string container_id)
      : client_(std::move(client)), container_id_(std::move(container_id)) {}

  // Frames may end in the middle of a line, so the listing is complete only after finish(), once
  // the stream has reported its end with an empty frame. A read error discards the entries parsed
  // so far.
  boost::asio::awaitable<Result<std::vector<RemoteFileInfo>>> listContainerFiles(
      core::Context ctx) override {
    engine::ExecConfig cfg;
    cfg.cmd = {"sh", "-c", std::string(kListScript)};
    cfg.attach_stdout = true;
    cfg.attach_stderr = true;
    cfg.tty = false;
    auto created = co_await client_->execCreate(ctx, container_id_, std::move(cfg));
    if (!created) co_return core::fail(created.error().wrap("exec create"));
    auto stream = co_await client_->execStartAttached(ctx, *created, false);
    if (!stream) co_return core::fail(stream.error().wrap("exec attach"));
    // The attach stream of an exec without a terminal is multiplexed; readFrame() takes the
    // frames apart, and only standard output is the listing.
    ListingParser parser;
    for (;;) {
      auto frame = co_await (*stream)->readFrame(ctx);
      if (!frame) co_return core::fail(frame.error().wrap("exec read"));
      if (!frame->has_value()) break;
      const engine::StreamFrame& f = **frame;
      if (f.kind == engine::StreamKind::kStdout || f.kind == engine::StreamKind::kRaw) {
        parser.feed(f.data);
      }
    }
    (*stream)->close();
    co_return parser.finish();
  }

  // The callbacks hold references to written, sink_error and reader, which live in this coroutine
  // until the awaited copy ends. Each block goes to offset written, so out_fd fills from 0
  // whatever its current position. On an error out_fd may already hold part of the file.
  boost::asio::awaitable<Result<std::uint64_t>> readFileFromContainer(core::Context ctx,
                                                                      std::string container_path,
                                                                      int out_fd) override {
    std::uint64_t written = 0;
    std::optional<core::Error> sink_error;
    FirstFileReader reader(kMaxFileBytes, [&](std::string_view data) -> Result<void> {
      auto w = writeAllAt(out_fd, data, written);
      if (!w) return core::fail(w.error().wrap("spool"));
      written += data.size();
      return core::ok();
    });
    auto stat = co_await client_->copyFromContainerStream(
        ctx, container_id_, container_path, [&](std::string_view piece) -> Result<void> {
          if (reader.done()) return core::ok();  // padding and the archive's end
          auto fed = reader.feed(piece);
          if (!fed) {
            sink_error = fed.error();
            return core::fail(fed.error());
          }
          return core::ok();
        });
    // An error from the reader or the spool also makes the copy itself fail, so it is checked
    // first and returned without the "copy from container" prefix.
    if (sink_error) co_return core::fail(*sink_error);
    if (!stat) co_return core::fail(stat.error().wrap("copy from container"));
    // A stream that ended without an error is not enough: the reader must also accept what it
    // received before its size is used.
    if (auto f = reader.finish(); !f) co_return core::fail(f.error());
    co_return reader.size();
  }

  boost::asio::awaitable<Result<void>> copyFileToContainer(core::Context ctx,
                                                           std::string container_path, int in_fd,
                                                           std::uint64_t size) override {
    // The archive is unpacked in the parent directory and its header carries only the last
    // element: "/workspace/a/b.txt" gives "/workspace/a" and "b.txt". For "/b.txt" the part before
    // the slash is empty, so the root is named outright. The path must contain a slash, as the
    // results of safeContainerPath do.
    const auto slash = container_path.rfind('/');
    std::string dir = slash == 0 ? "/" : container_path.substr(0, slash);
    std::string name = container_path.substr(slash + 1);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The file's modification time is the moment of the upload, not that of in_fd, so this is the
    // time a later listing shows.
    auto header = singleFileTarHeader(name, size, 0644, now);
    if (!header) co_return core::fail(header.error().wrap("tar header"));
    std::shared_ptr<engine::BodySource> source =
        std::make_shared<FileTarSource>(std::move(*header), in_fd, size);
    engine::CopyToContainerOptions opts;
    opts.allow_overwrite_dir_with_file = true;
    opts.copy_uid_gid = false;
    auto copied =
        co_await client_->copyToContainerStream(ctx, container_id_, std::move(dir), source, opts);
    if (!copied) co_return core::fail(copied.error().wrap("copy to container"));
    co_return core::ok();
  }

 private:
  std::shared_ptr<engine::Client> client_;
  std::string container_id_;
};

}  // namespace

// For example "1700000000 42 /workspace/a b.txt" gives mtime 1700000000, size 42 and path "a
// b.txt": only the first two spaces separate fields.
std::optional<RemoteFileInfo> parseListingLine(std::string_view line) {
  line = core::trimSpace(line);
  if (line.empty()) return std::nullopt;
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  RemoteFileInfo info;
  if (!parseDecimal(line.substr(0, first), info.mtime)) return std::nullopt;
  if (!parseDecimal(line.substr(first + 1, second - first - 1), info.size)) return std::nullopt;
  if (info.size < 0 || static_cast<std::uint64_t>(info.size) > kMaxFileBytes) return std::nullopt;
  std::string_view path = line.substr(second + 1);
  // 11 is the length of "/workspace/"; the two must change together.
  if (path.starts_with("/workspace/")) path.remove_prefix(11);
  if (path.starts_with("/")) path.remove_prefix(1);
  if (path.empty() || path.find("..") != std::string_view::npos) return std::nullopt;
  info.path = std::string(path);
  return info;
}

// A line may arrive in several calls: "5 3 /work" is kept in partial_ until a later "space/a\n"
// completes it. Without a newline, find returns npos and substr takes the whole rest.
void ListingParser::feed(std::string_view data) {
  while (!data.empty()) {
    const auto nl = data.find('\n');
    const std::string_view part = data.substr(0, nl);
    if (!overlong_) {
      // Checking before appending keeps partial_ within kMaxLine. Once overlong_ is set, the rest
      // of that line is dropped up to its newline, where the flag is cleared for the next one.
      if (partial_.size() + part.size() > kMaxLine) {
        overlong_ = true;
        partial_.clear();
      } else {
        partial_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!overlong_) takeLine(partial_);
    partial_.clear();
    overlong_ = false;
    data.remove_prefix(nl + 1);
  }
}

void ListingParser::takeLine(std::string_view line) {
  if (auto entry = parseListingLine(line)) entries_.push_back(std::move(*entry));
}

// Takes a last line that had no newline, then moves the entries out. Call it once, after the last
// feed().
std::vector<RemoteFileInfo> ListingParser::finish() {
  if (!overlong_ && !partial_.empty()) takeLine(partial_);
  partial_.clear();
  overlong_ = false;
  return std::move(entries_);
}

std::string encodeListing(const std::vector<RemoteFileInfo>& files) {
  json::object root;
  if (files.empty()) {
    root["files"] = nullptr;
  } else {
    json::array arr;
    arr.reserve(files.size());
    for (const auto& f : files) {
      json::object o;
      // Linux file names are arbitrary bytes, whereas JSON text must be valid UTF-8. A path
      // altered here no longer matches the file's real name byte for byte.
      o["path"] = core::toValidUtf8(f.path);
      o["mtime"] = f.mtime;
      o["size"] = f.size;
      arr.emplace_back(std::move(o));
    }
    root["files"] = std::move(arr);
  }
  std::string out = json::serialize(root);
  out.push_back('\n');
  return out;
}

std::shared_ptr<ContainerFiles> engineContainerFiles(std::shared_ptr<engine::Client> client,
                                                     std::string container_id) {
  return std::make_shared<EngineContainerFiles>(std::move(client), std::move(container_id));
}

}  // namespace agent::workspace
