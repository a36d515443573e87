/*
 * Turns storage operations into signed S3 requests. Each operation fills a Call and passes it to
 * send(), which builds the URL, signs the request and runs the HTTP exchange; the operation then
 * tells a failed exchange from an answer with a bad status, which s3Error() turns into an error.
 * create() fills in endpoint, bucket and credentials, and later calls only read them. uploadFile()
 * chooses between one PUT and a multipart upload by file size, while downloadToFile() asks for the
 * size first and holds the body to it.
 */
#include "checkpoint/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "checkpoint/files.hpp"
#include "checkpoint/uri.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace asio = boost::asio;

namespace agent::checkpoint {

namespace {

constexpr std::uint64_t kMaxParts = 10000;
constexpr auto kAbortTimeout = std::chrono::seconds(30);

std::string xmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    // Decoding is a single pass whose output is not scanned again, so "&amp;lt;" becomes "&lt;"
    // and not "<". An ampersand that starts none of these five, as in "&#34;", is kept as it
    // stands.
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [entity, ch] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out.push_back(ch);
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}

// The text of the first <tag>…</tag> of a small S3 answer, entities decoded.
std::optional<std::string> xmlText(std::string_view xml, std::string_view tag) {
  // A plain text search, not a parser: an opening tag with attributes is not found. A missing or
  // unclosed tag gives nullopt, an empty element an empty string.
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = xml.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return xmlUnescape(xml.substr(from, end - from));
}

// An answer that is not a success, in S3's own words when it sent them.
core::Error s3Error(const StreamAnswer& answer) {
  const int status = answer.head.status;
  const auto code = xmlText(answer.body, "Code");
  const auto message = xmlText(answer.body, "Message");
  // The status is the whole text when the body names no S3 error, as with HEAD answers, which
  // carry no body.
  std::string text = fmt::format("HTTP {}", status);
  if (code) text += " " + core::truncateUtf8(*code, 128);
  if (message) text += ": " + core::truncateUtf8(*message, 512);
  core::Errc errc = core::Errc::kHttpStatus;
  if (status == 404) errc = core::Errc::kNotFound;
  if (status == 401 || status == 403) errc = core::Errc::kRejectedCredentials;
  return core::Error(errc, std::move(text));
}

bool success(const StreamAnswer& answer) {
  return answer.head.status >= 200 && answer.head.status < 300;
}

core::Result<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::failf(errno == ENOENT ? core::Errc::kNotFound : core::Errc::kIo, "stat {}: {}",
                       path, errnoText(errno));
  }
  if (!S_ISREG(st.st_mode))
    return core::failf(core::Errc::kInvalidArgument, "{} is not a file", path);
  return static_cast<std::uint64_t>(st.st_size);
}

// The Content-Length of a HEAD answer: decimal digits only.
std::optional<std::uint64_t> declaredSize(const StreamHead& head) {
  const auto text = head.header("Content-Length");
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the sum below cannot overflow and needs no check per digit.
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

core::Error tooLarge() {
  return core::Error(core::Errc::kTooLarge,
                     fmt::format("checkpoint object exceeds {} bytes", kMaxObjectBytes));
}

}  // namespace

// What differs from one S3 request to the next; send() adds the rest. The default hash is that of
// an empty body, so a call that sets body or body_file must also set payload_hash, or the
// signature would describe a body other than the one sent.
struct Storage::Call {
  std::string method;
  std::string key;  // empty for bucket calls
  std::vector<std::pair<std::string, std::string>> query;
  core::HttpHeaders headers;
  std::string body;
  std::optional<BodyFile> body_file;
  std::string payload_hash = std::string(sigv4::kEmptyPayloadHash);
};

asio::awaitable<core::Result<StreamAnswer>> Storage::send(core::Context ctx, const Call& call,
                                                          HeadHandler on_head,
                                                          BodySink on_body) const {
  StreamRequest req;
  req.method = call.method;
  // Encoded once and used both in the URL and in the signed request; encoding it again on either
  // side would break the signature for a key such as "a b", where %20 would become %2520. `call`
  // is a reference that is read when the coroutine runs, so it must outlive the await, as the
  // callers' local variables do.
  std::string path = sigv4::objectPath(bucket_, call.key);
  std::string url = fmt::format("{}://{}{}", tls_ ? "https" : "http", endpoint_, path);
  if (!call.query.empty()) url += "?" + sigv4::canonicalQuery(call.query);
  auto target = parseHttpTarget(url);
  if (!target) co_return core::fail(target.error());
  req.target = std::move(*target);

  sigv4::Request to_sign;
  to_sign.method = call.method;
  // Taken from the parsed target rather than endpoint_, since the signature covers the Host header
  // in the form that is sent.
  to_sign.host = req.target.host_header;
  to_sign.path = path;
  to_sign.query = call.query;
  to_sign.headers = call.headers;
  to_sign.payload_hash = call.payload_hash;
  // Signed anew at each send, so the later parts of a long upload carry a current time and are not
  // refused as stale.
  sigv4::Signed signed_req = sigv4::sign(to_sign, credentials_, std::chrono::system_clock::now());
  req.headers = std::move(signed_req.headers);
  req.body = call.body;
  req.body_file = call.body_file;
  co_return co_await httpExchange(std::move(ctx), std::move(req), options_.transport,
                                  std::move(on_head), std::move(on_body));
}

asio::awaitable<core::Result<std::shared_ptr<const Storage>>> Storage::create(
    config::CheckpointStorage settings, StorageOptions options) {
  // The constructor is private, so std::make_shared cannot reach it. The object is changed only in
  // this function and handed out as const.
  std::shared_ptr<Storage> store(new Storage());
  store->options_ = std::move(options);
  if (settings.endpoint.empty() || settings.bucket.empty()) {
    co_return std::shared_ptr<const Storage>(store);
  }
  // Host and optional port, nothing else.
  const std::string& endpoint = settings.endpoint;
  // Checked on the raw text because the endpoint is put into a URL: "host/x" or "user@host" could
  // parse well and yet be more than a host and port.
  const bool odd = endpoint.find_first_of("/?#@ \t\r\n") != std::string::npos;
  auto parsed =
      parseHttpTarget(fmt::format("{}://{}/", settings.use_ssl ? "https" : "http", endpoint));
  if (odd || !parsed) {
    co_return core::failf(core::Errc::kInvalidArgument, "s3 client: invalid endpoint {}",
                          core::quote(endpoint));
  }
  store->enabled_ = true;
  store->bucket_ = settings.bucket;
  store->tls_ = settings.use_ssl;
  store->endpoint_ = endpoint;
  store->credentials_.access_key = settings.access_key;
  store->credentials_.secret_key = settings.secret_key;
  store->credentials_.region = settings.region.empty() ? "us-east-1" : settings.region;

  // One context, and so one deadline, spans both the check and the creation.
  const core::Context check_ctx =
      core::Context::background().withTimeout(store->options_.bucket_check_timeout);
  auto exists = co_await store->bucketExists(check_ctx);
  if (!exists) {
    check_ctx.cancel();
    co_return core::fail(exists.error().wrap("check bucket"));
  }
  if (!*exists) {
    auto made = co_await store->createBucket(check_ctx);
    if (!made) {
      check_ctx.cancel();
      co_return core::fail(made.error().wrap("create bucket"));
    }
  }
  check_ctx.cancel();
  co_return std::shared_ptr<const Storage>(store);
}

asio::awaitable<core::Result<bool>> Storage::bucketExists(core::Context ctx) const {
  Call call;
  call.method = "HEAD";
  auto answer = co_await send(ctx, call);
  if (!answer) co_return core::fail(answer.error());
  // Only 404 means that the bucket is missing. Other failures, such as 403 for a bucket of another
  // owner, are errors, so create() does not go on to create it.
  if (answer->head.status == 404) co_return false;
  if (!success(*answer)) co_return core::fail(s3Error(*answer));
  co_return true;
}

asio::awaitable<core::Result<void>> Storage::createBucket(core::Context ctx) const {
  Call call;
  call.method = "PUT";
  // us-east-1 is S3's default region and is not accepted as a LocationConstraint, so there the PUT
  // goes out without a body and keeps the empty hash.
  if (credentials_.region != "us-east-1") {
    call.body = fmt::format(
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
        credentials_.region);
    call.payload_hash = core::sha256Hex(call.body);
  }
  auto answer = co_await send(ctx, call);
  if (!answer) co_return core::fail(answer.error());
  if (!success(*answer)) co_return core::fail(s3Error(*answer));
  co_return core::ok();
}

asio::awaitable<core::Result<std::string>> Storage::uploadFile(
    core::Context ctx, std::string local_path, std::string object_key,
    std::optional<std::string> sha256_hex) const {
  if (!enabled_) co_return core::fail(core::Errc::kInvalidArgument, "storage not configured");
  if (object_key.starts_with('/')) object_key.erase(0, 1);
  auto size = fileSize(local_path);
  if (!size) co_return core::fail(size.error().wrap("stat upload file"));
  if (*size > kMaxObjectBytes) co_return core::fail(tooLarge());
  {
    // Opened and closed only to find a permission problem before any request is sent; the body is
    // later handed on as a path, not as this descriptor.
    const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      co_return core::failf(core::Errc::kIo, "open upload file: open {}: {}", local_path,
                            errnoText(errno));
    }
    ::close(fd);
  }
  core::Result<void> put = core::ok();
  // A file of exactly the threshold still goes up as one PUT. sha256_hex covers the whole file, so
  // it cannot sign single parts and is not passed on for them.
  if (*size > options_.multipart_threshold) {
    put = co_await putMultipart(ctx, local_path, *size, object_key);
  } else {
    put = co_await putSingle(ctx, local_path, *size, object_key, std::move(sha256_hex));
  }
  if (!put) co_return core::fail(put.error().wrap("put object"));
  co_return fmt::format("s3://{}/{}", bucket_, object_key);
}

asio::awaitable<core::Result<void>> Storage::putSingle(
    core::Context ctx, const std::string& path, std::uint64_t size, const std::string& key,
    std::optional<std::string> sha256_hex) const {
  Call call;
  call.method = "PUT";
  call.key = key;
  call.body_file = BodyFile{path, 0, size};
  // With a known hash the signature binds the content too. Without one the file would have to be
  // read an extra time to hash it, so the body is declared unsigned.
  call.payload_hash = sha256_hex ? *sha256_hex : std::string(sigv4::kUnsignedPayload);
  auto answer = co_await send(ctx, call);
  if (!answer) co_return core::fail(answer.error());
  if (!success(*answer)) co_return core::fail(s3Error(*answer));
  co_return core::ok();
}

asio::awaitable<core::Result<void>> Storage::putMultipart(core::Context ctx,
                                                          const std::string& path,
                                                          std::uint64_t size,
                                                          const std::string& key) const {
  // S3 refuses parts under 5 MiB other than the last. The next step rounds up to fit 10,000 parts:
  // 64 GiB in 5 MiB parts would take 13,108, so part_size grows to 6,871,948 bytes and gives
  // exactly 10,000.
  std::uint64_t part_size = std::max<std::uint64_t>(options_.part_size, 5ULL * 1024 * 1024);
  if ((size + part_size - 1) / part_size > kMaxParts)
    part_size = (size + kMaxParts - 1) / kMaxParts;

  Call start;
  start.method = "POST";
  start.key = key;
  start.query = {{"uploads", ""}};
  auto started = co_await send(ctx, start);
  if (!started) co_return core::fail(started.error().wrap("initiate multipart upload"));
  if (!success(*started)) co_return core::fail(s3Error(*started).wrap("initiate multipart upload"));
  auto upload_id = xmlText(started->body, "UploadId");
  if (!upload_id || upload_id->empty()) {
    co_return core::fail(core::Errc::kProtocol, "initiate multipart upload: no upload ID");
  }

  // Parts already stored are dropped again when the upload does not complete.
  struct Abort {
    const Storage* store;
    std::string key;
    std::string upload_id;
    // No destructor does the clean-up, as it needs a co_await. The flag is read at the end of the
    // function, so a failure from here on must go into `result` and not be returned early, or the
    // stored parts stay behind.
    bool done = false;
  } abort{this, key, *upload_id};

  std::string complete =
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  core::Result<void> result = core::ok();
  auto executor = co_await asio::this_coro::executor;
  // Rounded up: 150 MiB in 64 MiB parts gives 3, at offsets 0, 64 and 128 MiB with lengths 64, 64
  // and 22 MiB. With pairs on, parts 1 and 2 go together and part 3 alone.
  const std::uint64_t parts = (size + part_size - 1) / part_size;
  const bool pairs = options_.parallel_parts > 1;
  // Parts go up in pairs: while one waits for its answer the other streams.
  for (std::uint64_t part = 1; part <= parts && result; part += pairs ? 2 : 1) {
    std::vector<core::Result<std::string>> tags;
    const std::uint64_t offset = (part - 1) * part_size;
    const std::uint64_t length = std::min(part_size, size - offset);
    if (pairs && part + 1 <= parts) {
      const std::uint64_t next = offset + part_size;
      // asio::deferred starts nothing yet; both parts start when the group is awaited. putPart()
      // takes its strings by value, so each spawned coroutine owns its copies.
      auto first = asio::co_spawn(
          executor, putPart(ctx, path, key, *upload_id, part, offset, length), asio::deferred);
      auto second = asio::co_spawn(
          executor,
          putPart(ctx, path, key, *upload_id, part + 1, next, std::min(part_size, size - next)),
          asio::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
      // wait_for_all lets one part finish even when the other has failed, so neither is still
      // being sent when the upload is dropped below.
      auto waiting =
          std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      auto [order, e1, r1, e2, r2] = co_await std::move(waiting);
      (void)order;
      const core::Error thrown(core::Errc::kUnknown, "upload part: unexpected exception");
      // Results sit in launch order whichever part ended first, so tags[i] belongs to part + i. An
      // exception from a part becomes an ordinary error and so still reaches the clean-up.
      tags.push_back(e1 ? core::Result<std::string>(core::fail(thrown)) : std::move(r1));
      tags.push_back(e2 ? core::Result<std::string>(core::fail(thrown)) : std::move(r2));
    } else {
      auto one = co_await putPart(ctx, path, key, *upload_id, part, offset, length);
      tags.push_back(std::move(one));
    }
    // Tags are added in ascending part order because S3 refuses a list that is out of order. The
    // first failure ends both loops.
    for (std::size_t i = 0; i < tags.size() && result; ++i) {
      if (!tags[i]) {
        result = core::fail(tags[i].error());
        break;
      }
      complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", part + i,
                              *tags[i]);
    }
  }
  if (result) {
    complete += "</CompleteMultipartUpload>";
    Call finish;
    finish.method = "POST";
    finish.key = key;
    finish.query = {{"uploadId", *upload_id}};
    finish.body = complete;
    finish.payload_hash = core::sha256Hex(complete);
    finish.headers = {{"Content-Type", "application/xml"}};
    auto answer = co_await send(ctx, finish);
    if (!answer) {
      result = core::fail(answer.error().wrap("complete multipart upload"));
    } else if (!success(*answer) || answer->body.find("<Error>") != std::string::npos) {
      // S3 may answer 200 and still report a failure in the body.
      result = core::fail(s3Error(*answer).wrap("complete multipart upload"));
    } else {
      abort.done = true;
    }
  }
  if (!abort.done) {
    Call drop;
    drop.method = "DELETE";
    drop.key = key;
    drop.query = {{"uploadId", *upload_id}};
    // A context of its own, because `ctx` may be the very thing that was cancelled or ran out, and
    // the DELETE could not go out under it.
    const core::Context abort_ctx = core::Context::background().withTimeout(kAbortTimeout);
    auto dropped = co_await send(abort_ctx, drop);
    (void)dropped;  // best effort: the store expires abandoned uploads on its own
    abort_ctx.cancel();
  }
  co_return result;
}

asio::awaitable<core::Result<std::string>> Storage::putPart(core::Context ctx, std::string path,
                                                            std::string key, std::string upload_id,
                                                            std::uint64_t part,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) const {
  Call put;
  put.method = "PUT";
  put.key = std::move(key);
  put.query = {{"partNumber", std::to_string(part)}, {"uploadId", std::move(upload_id)}};
  put.body_file = BodyFile{std::move(path), offset, length};
  put.payload_hash = std::string(sigv4::kUnsignedPayload);
  auto answer = co_await send(ctx, put);
  if (!answer) co_return core::fail(answer.error().wrap(fmt::format("upload part {}", part)));
  if (!success(*answer))
    co_return core::fail(s3Error(*answer).wrap(fmt::format("upload part {}", part)));
  auto etag = answer->head.header("ETag");
  // The completing request must name each part's ETag, so an answer without one is a failure even
  // with a success status.
  if (!etag || etag->empty())
    co_return core::failf(core::Errc::kProtocol, "upload part {}: no ETag", part);
  co_return std::move(*etag);
}

asio::awaitable<core::Result<void>> Storage::downloadToFile(core::Context ctx, std::string uri,
                                                            std::string local_path) const {
  if (!enabled_) co_return core::fail(core::Errc::kInvalidArgument, "storage not configured");
  auto location = parseS3Uri(uri);
  if (!location) co_return core::fail(location.error());
  if (location->bucket != bucket_) {
    co_return core::failf(core::Errc::kInvalidArgument, "bucket mismatch: expected {}, got {}",
                          core::quote(bucket_), core::quote(location->bucket));
  }

  // The size comes first: it lets an oversized object be refused before a directory or file is
  // made, and it is the figure the body is checked against.
  auto info = co_await statObject(ctx, location->key);
  if (!info) co_return core::fail(info.error());
  const std::uint64_t size = info->size;
  if (size > kMaxObjectBytes) co_return core::fail(tooLarge());

  const std::filesystem::path target(local_path);
  if (auto made = makePrivateDirs(target.parent_path()); !made) {
    co_return core::fail(made.error().wrap("mkdir download dir"));
  }

  OutputFile file(local_path);
  // Keeps a callback's own error, so that it is reported as raised and ahead of whatever send()
  // returns. The callbacks capture these locals by reference, which holds because send() is
  // awaited within this function.
  std::optional<core::Error> sink_error;
  std::uint64_t copied = 0;
  const std::uint64_t limit = std::min(size, kMaxObjectBytes) + 1;
  HeadHandler on_head = [&](const StreamHead& h) -> core::Result<bool> {
    // No file is created for a failed status, so a missing object leaves none behind.
    if (h.status < 200 || h.status >= 300) return false;
    if (auto made = file.create(); !made) {
      sink_error = made.error().wrap("create download file");
      return core::fail(*sink_error);
    }
    return true;
  };
  BodySink on_body = [&](std::string_view piece) -> core::Result<void> {
    // Never more than one byte past the expected size: that already proves a mismatch.
    const std::uint64_t room = limit - copied;
    if (piece.size() > room) piece = piece.substr(0, static_cast<std::size_t>(room));
    if (auto w = file.write(piece); !w) {
      sink_error = w.error().wrap("write download file");
      return core::fail(*sink_error);
    }
    copied += piece.size();
    if (copied >= limit) {
      sink_error = core::Error(
          core::Errc::kProtocol,
          fmt::format("checkpoint object size mismatch: expected {} got {}", size, copied));
      return core::fail(*sink_error);
    }
    return core::ok();
  };
  Call get;
  get.method = "GET";
  get.key = location->key;
  auto answer = co_await send(ctx, get, on_head, on_body);
  if (sink_error) co_return core::fail(*sink_error);
  if (!answer) {
    // Whether the file was created tells the stage: before that it is a "get object" failure,
    // afterwards a broken body transfer.
    co_return core::fail(
        answer.error().wrap(file.created() ? "write download file" : "get object"));
  }
  if (!success(*answer)) co_return core::fail(s3Error(*answer).wrap("get object"));
  // A body that is too long was stopped in on_body, so this catches one that ended early.
  if (copied != size) {
    co_return core::failf(core::Errc::kProtocol,
                          "checkpoint object size mismatch: expected {} got {}", size, copied);
  }
  // Closed before keep(), as a write error may surface only at close; a failure here still lets
  // the file be deleted.
  if (auto closed = file.close(); !closed) {
    co_return core::fail(closed.error().wrap("close download file"));
  }
  file.keep();
  co_return core::ok();
}

asio::awaitable<core::Result<Storage::ObjectInfo>> Storage::statObject(core::Context ctx,
                                                                       std::string key) const {
  if (!enabled_) co_return core::fail(core::Errc::kInvalidArgument, "storage not configured");
  Call stat;
  stat.method = "HEAD";
  stat.key = std::move(key);
  auto head = co_await send(ctx, stat);
  if (!head) co_return core::fail(head.error().wrap("stat object"));
  if (!success(*head)) co_return core::fail(s3Error(*head).wrap("stat object"));
  // For HEAD this is the size of the object, not of the answer's body. downloadToFile() relies on
  // it for its limit, so a missing or malformed value is an error and not zero.
  const auto size = declaredSize(head->head);
  if (!size) co_return core::fail(core::Errc::kProtocol, "stat object: no valid Content-Length");
  ObjectInfo info;
  info.size = *size;
  info.etag = head->head.header("ETag").value_or("");
  co_return info;
}

asio::awaitable<core::Result<void>> Storage::deleteObject(core::Context ctx,
                                                          std::string key) const {
  if (!enabled_) co_return core::fail(core::Errc::kInvalidArgument, "storage not configured");
  Call call;
  call.method = "DELETE";
  call.key = std::move(key);
  auto answer = co_await send(ctx, call);
  if (!answer) co_return core::fail(answer.error().wrap("delete object"));
  // S3 answers 204 for a key that does not exist, so deleting an object twice succeeds there.
  if (!success(*answer)) co_return core::fail(s3Error(*answer).wrap("delete object"));
  co_return core::ok();
}

}  // namespace agent::checkpoint
