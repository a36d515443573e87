// The piece downloader against real HTTP servers on loopback: an origin with byte ranges and
// peers served by the agent's own piece server.

#include "modelp2p/downloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "modelp2p/piece_server.hpp"
#include "p2p_test_support.hpp"

namespace agent::modelp2p {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;
using namespace std::chrono_literals;

// Token and expiry keep their defaults, so a URL built from this peer carries no query until a
// test sets both.
Peer peer(std::string url, std::vector<std::int64_t> pieces) {
  Peer p;
  p.relay_url = std::move(url);
  p.completed_pieces = std::move(pieces);
  return p;
}

std::vector<std::int64_t> indexes(const std::vector<Piece>& pieces) {
  std::vector<std::int64_t> out;
  for (const Piece& p : pieces) out.push_back(p.index);
  return out;
}

// Pieces sort by how many distinct peers hold them, fewest first. Pieces nobody holds go last, and
// equal counts keep manifest order.
TEST(PieceOrder, RarestFirstHeldBeforeUnheld) {
  const std::vector<Piece> pieces = {{0, 0, 4, ""}, {1, 4, 4, ""}, {2, 8, 4, ""}, {3, 12, 4, ""}};
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::vector<std::int64_t> order;
  };
  // In the second case piece 2 has one holder and piece 0 has two, so the order starts 2, 0;
  // pieces 1 and 3 have no holder and follow in manifest order.
  const std::vector<Case> cases = {
      {"no peers keeps manifest order", {}, {0, 1, 2, 3}},
      {"0 by two, 2 by one", {peer("http://a", {0, 2}), peer("http://b", {0})}, {2, 0, 1, 3}},
      {"duplicates count once",
       {peer("http://a", {3, 3, 3}), peer("http://b", {1}), peer("http://b", {1})},
       {1, 3, 0, 2}},
      {"blank relay URLs are not counted",
       {peer("", {0}), peer("  ", {1}), peer("http://c", {3})},
       {3, 0, 1, 2}},
      {"ties keep manifest order",
       {peer("http://a", {3, 1}), peer("http://b", {1, 3})},
       {1, 3, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indexes(orderPiecesByRarity(pieces, c.peers)), c.order);
  }
  const auto avail = pieceAvailability({peer("http://a", {3, 3}), peer("http://b", {3, 1})});
  EXPECT_EQ(avail.at(3), 2);
  EXPECT_EQ(avail.at(1), 1);
  // Relay URLs are trimmed before they are compared, so both records are the same peer and piece 3
  // counts once.
  EXPECT_EQ(pieceAvailability({peer("http://a", {3}), peer(" http://a ", {3, 4})}).at(3), 1);
}

TEST(PieceHelpers, ContentRangeAndFileNames) {
  struct Case {
    const char* header;
    std::int64_t offset;
    bool ok;
  };
  // Only the start of the range is held against the offset. The unit's case, blanks around the
  // number, leading zeros and an unknown total (*) are tolerated, while a header without a
  // readable start and a dash is refused, even for offset 0.
  const Case cases[] = {
      {"bytes 4-7/8", 4, true},   {" Bytes 4-7/*", 4, true},
      {"bytes  4 -7/8", 4, true}, {"bytes 0-3/8", 4, false},
      {"bytes -7/8", 4, false},   {"items 4-7/8", 4, false},
      {"bytes 4/8", 4, false},    {"", 0, false},
      {"bytes x-7/8", 4, false},  {"bytes 04-7/8", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(contentRangeStartsAt(c.header, c.offset), c.ok);
  }
  // Six digits is a minimum width: a longer index keeps all its digits, so two pieces cannot share
  // a name.
  EXPECT_EQ(pieceFilePath("/d", 5).string(), "/d/piece-000005.bin");
  EXPECT_EQ(pieceFilePath("/d", 1234567).string(), "/d/piece-1234567.bin");
  // The slash ending the relay URL must not be doubled in front of the path.
  Peer p = peer("http://h:9876/", {});
  EXPECT_EQ(peerPieceUrl(p, "art", 3), "http://h:9876/model-p2p/piece/art/3");
  p.token = "ab+c";
  EXPECT_EQ(peerPieceUrl(p, "art", 3), "http://h:9876/model-p2p/piece/art/3");  // no expiry
  // With token and expiry both set the query appears. The plus sign has to be percent-encoded,
  // since many query decoders read a bare one as a space.
  p.token_expires = 99;
  EXPECT_EQ(peerPieceUrl(p, "art", 3),
            "http://h:9876/model-p2p/piece/art/3?expires=99&token=ab%2Bc");
}

TEST(PieceHelpers, VerifyAndAssemble) {
  TempDir dir;
  writeFile(dir.path() / "piece-000000.bin", "abcd");
  writeFile(dir.path() / "piece-000001.bin", "ef");
  EXPECT_TRUE(verifyPieceSha256(dir.path() / "piece-000000.bin", core::sha256Hex("abcd")));
  // Digests match regardless of letter case and surrounding blanks, unlike manifest signatures,
  // which must match exactly.
  std::string upper = core::sha256Hex("abcd");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verifyPieceSha256(dir.path() / "piece-000000.bin", " " + upper + " "));
  EXPECT_TRUE(verifyPieceSha256(dir.path() / "missing", std::string(64, '0')));
  auto bad = verifyPieceSha256(dir.path() / "piece-000000.bin", core::sha256Hex("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "mismatch: got " + core::sha256Hex("abcd") + " want " + core::sha256Hex("x"));
  // A file that cannot be read counts as a failed check when a real digest is expected.
  EXPECT_FALSE(verifyPieceSha256(dir.path() / "missing", core::sha256Hex("x")));

  Manifest m;
  m.pieces = {{0, 0, 4, ""}, {1, 4, 2, ""}};
  // The destination already exists, so assembly has to replace the old contents rather than append
  // to them or refuse.
  writeFile(dir.path() / "out.bin", "old contents");
  ASSERT_TRUE(assemblePieces(dir.path(), dir.path() / "out.bin", m));
  EXPECT_EQ(readFile(dir.path() / "out.bin"), "abcdef");
  EXPECT_FALSE(fs::exists(dir.path() / "out.bin.assemble"));
  // Piece 2 is in the manifest but has no file, and the error must name its index.
  m.pieces.push_back({2, 6, 1, ""});
  auto missing = assemblePieces(dir.path(), dir.path() / "out.bin", m);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("open piece 2"));
}

// A download into a fresh cache folder against one origin and up to two peers.
class DownloadTest : public ::testing::Test {
 protected:
  // With 3500 bytes of data this gives four pieces, the last only 500 bytes long, so each full
  // pull also covers a short final piece.
  static constexpr std::int64_t kPiece = 1000;
  const std::string key_ = hostScopedP2pKey("host key of the puller");
  const std::string data_ = patternBytes(3500);

  void SetUp() override { settings_.allow_private = true; }

  fs::path artifactPath() const { return dir_.path() / "a1" / "artifact.bin"; }
  // startPeer writes the same layout under a peer's cache root, because that is where the piece
  // server looks for its files.
  fs::path piecesPath() const { return dir_.path() / "a1" / ".pieces-a1"; }

  Manifest manifest(bool digests = true) const {
    return signedManifest(key_, "a1", data_, kPiece, origin_.url(), digests);
  }

  // Blocks the test thread until the pull ends while the servers answer on the thread of io_. The
  // timeout turns a hang into a failed result.
  core::Result<void> download(const Manifest& m, std::vector<Peer> peers = {}) {
    ProgressReporter reporter = [this](core::Context, std::vector<std::int64_t> completed) {
      return record(this, std::move(completed));
    };
    return core::runBlocking(downloadArtifact(core::Context().withTimeout(30s), m, std::move(peers),
                                              "", artifactPath(), reporter, key_, settings_));
  }

  // A static coroutine with plain parameters keeps them in its own frame. Were the reporter lambda
  // itself the coroutine, its captures would live in the lambda object and could be gone when it
  // resumes.
  static boost::asio::awaitable<void> record(DownloadTest* self,
                                             std::vector<std::int64_t> completed) {
    self->reports_.push_back(std::move(completed));
    co_return;
  }

  // A peer host: its own piece server over its own cache, holding the given pieces.
  struct PeerHost {
    // Declared before the server so that it is destroyed after it; the folder outlasts the server
    // reading from it.
    TempDir cache;
    std::unique_ptr<PieceServer> server;
    std::string host_id;
    std::string host_key;
  };
  // With corrupt_with set, every listed piece holds exactly that text instead of its real bytes,
  // so its length decides whether the piece still has the right size.
  std::unique_ptr<PeerHost> startPeer(const std::string& host_id,
                                      const std::vector<std::int64_t>& pieces,
                                      const std::string& corrupt_with = "") {
    auto p = std::make_unique<PeerHost>();
    p->host_id = host_id;
    p->host_key = "key of " + host_id;
    const fs::path dir = p->cache.path() / "a1" / ".pieces-a1";
    for (std::int64_t i : pieces) {
      std::string bytes =
          data_.substr(static_cast<std::size_t>(i * kPiece), static_cast<std::size_t>(kPiece));
      if (!corrupt_with.empty()) bytes = corrupt_with;
      writeFile(pieceFilePath(dir, i), bytes);
    }
    p->server =
        std::make_unique<PieceServer>(core::log::Logger(), "127.0.0.1:0", p->cache.path().string());
    EXPECT_TRUE(p->server->listen(io_.executor()));
    // The server checks tokens with the key derived from its own host key and with its host id.
    // peerRecord has to mint from the same two values or requests are refused.
    p->server->setAuth(hostScopedP2pKey(p->host_key), host_id);
    return p;
  }
  // The piece list is only what the peer claims to hold; nothing here compares it with the files
  // startPeer wrote. The port is known only once the server listens, so the host must be started
  // first.
  Peer peerRecord(const PeerHost& host, std::vector<std::int64_t> pieces) {
    Peer p;
    p.host_id = host.host_id;
    p.relay_url = fmt::format("http://127.0.0.1:{}/", host.server->port());
    p.completed_pieces = std::move(pieces);
    p.token_expires = std::time(nullptr) + 600;
    p.token = pieceToken(hostScopedP2pKey(host.host_key), "a1", host.host_id, p.token_expires);
    return p;
  }

  // Order matters: the initializer of origin_ uses the executor of io_ and the bytes of data_, so
  // both have to be declared above it.
  IoThread io_;
  TempDir dir_;
  OriginServer origin_{io_.executor(), data_};
  DownloadSettings settings_;
  std::vector<std::vector<std::int64_t>> reports_;
};

// Without peers no piece has a holder, so the pull follows manifest order. A range ends at offset
// + size - 1, which is 3000 + 500 - 1 = 3499 for the last piece. An empty cache gives no opening
// report: there is one after each piece and a closing one, five in all.
TEST_F(DownloadTest, FromOriginWithRangesThenFullyFromCache) {
  ASSERT_TRUE(download(manifest()));
  EXPECT_EQ(readFile(artifactPath()), data_);
  EXPECT_THAT(origin_.requests(),
              ElementsAre("/artifact bytes=0-999", "/artifact bytes=1000-1999",
                          "/artifact bytes=2000-2999", "/artifact bytes=3000-3499"));
  EXPECT_THAT(reports_, ElementsAre(ElementsAre(0), ElementsAre(0, 1), ElementsAre(0, 1, 2),
                                    ElementsAre(0, 1, 2, 3), ElementsAre(0, 1, 2, 3)));

  // Everything cached and intact: no request, two reports, the artifact assembled again.
  reports_.clear();
  fs::remove(artifactPath());
  ASSERT_TRUE(download(manifest()));
  // The origin's log is never reset, so a total still at 4 proves the second pull sent no request.
  EXPECT_EQ(origin_.count(), 4u);
  EXPECT_EQ(readFile(artifactPath()), data_);
  EXPECT_THAT(reports_, ElementsAre(ElementsAre(0, 1, 2, 3), ElementsAre(0, 1, 2, 3)));
}

TEST_F(DownloadTest, DamagedCachedPieceIsFetchedAgain) {
  // Hashing and assembly on a blocking pool, as the agent runs them.
  boost::asio::thread_pool pool(1);
  // The settings keep a bare pointer to a pool local to this test. That holds because download
  // returns only when the pull is over, before the pool goes away.
  settings_.blocking = &pool;
  ASSERT_TRUE(download(manifest()));
  // Right size, wrong bytes.
  writeFile(pieceFilePath(piecesPath(), 2), std::string(kPiece, 'x'));
  reports_.clear();
  ASSERT_TRUE(download(manifest()));
  EXPECT_EQ(readFile(artifactPath()), data_);
  EXPECT_EQ(origin_.requests().back(), "/artifact bytes=2000-2999");
  // Four requests from the first pull plus one for the damaged piece.
  EXPECT_EQ(origin_.count(), 5u);
  // Listed at start, dropped when found damaged, added again when fetched.
  EXPECT_THAT(reports_.front(), ElementsAre(0, 1, 2, 3));
  // The list is in order of completion, not sorted, so the refetched piece 2 stands last.
  EXPECT_THAT(reports_.back(), ElementsAre(0, 1, 3, 2));
}

TEST_F(DownloadTest, PeersBeforeOriginAndRefusedTokensFallBack) {
  auto a = startPeer("host-a", {0, 1});
  auto b = startPeer("host-b", {1, 2});
  // Host id and expiry stay correct for host B; only the signing key is wrong, so the refusal can
  // come from nothing but the signature.
  Peer bad_token = peerRecord(*b, {1, 2});
  bad_token.token = pieceToken(hostScopedP2pKey(a->host_key), "a1", "host-b",
                               bad_token.token_expires);  // minted for the wrong host key
  // Holder counts are 1, 2, 1, 0 for pieces 0 to 3, so the order is 0, 2, 1, 3. Piece 1 is listed
  // by both hosts and must come from A, as B refuses the token.
  ASSERT_TRUE(download(manifest(), {peerRecord(*a, {0, 1}), bad_token}));
  EXPECT_EQ(readFile(artifactPath()), data_);
  // 0 and 1 from host A; 2 fell back to the origin after host B answered 401; 3 nobody holds.
  EXPECT_THAT(origin_.requests(),
              ElementsAre("/artifact bytes=2000-2999", "/artifact bytes=3000-3499"));
}

// Without a digest nothing could tell a peer's bytes from the real ones, so the peer is skipped
// although it lists every piece. Four origin requests show that none came from it.
TEST_F(DownloadTest, PiecesWithoutDigestNeverComeFromPeers) {
  auto a = startPeer("host-a", {0, 1, 2, 3}, "evil");
  ASSERT_TRUE(download(manifest(false), {peerRecord(*a, {0, 1, 2, 3})}));
  EXPECT_EQ(readFile(artifactPath()), data_);
  EXPECT_EQ(origin_.count(), 4u);
}

// A .part name marks a transfer that was not completed. The folder has to exist, since this
// iterator throws on a missing one.
void expectNoPartFiles(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST_F(DownloadTest, BadPeerBytesArePassedOver) {
  // Host A answers every piece with bytes of the right size that fail the digest; host B holds
  // a good piece 0.
  auto a = startPeer("host-a", {0, 1}, std::string(kPiece, 'z'));
  auto b = startPeer("host-b", {0});
  // Piece 1 has one holder and piece 0 has two, so piece 1 is fetched first and pieces 2 and 3,
  // held by nobody, come last.
  ASSERT_TRUE(download(manifest(), {peerRecord(*a, {0, 1}), peerRecord(*b, {0})}));
  EXPECT_EQ(readFile(artifactPath()), data_);
  // Piece 1 (rarest, A only) fell back to the origin; piece 0 came from B after A failed.
  EXPECT_THAT(origin_.requests(),
              ElementsAre("/artifact bytes=1000-1999", "/artifact bytes=2000-2999",
                          "/artifact bytes=3000-3499"));
  expectNoPartFiles(piecesPath());
  EXPECT_EQ(readFile(pieceFilePath(piecesPath(), 0)), data_.substr(0, kPiece));

  // With the origin down too, the peer's mismatch is what the failure names.
  fs::remove_all(dir_.path() / "a1");
  origin_.setMode(OriginServer::Mode::kServerError);
  // Host A is now the sole holder of both pieces. The tie keeps manifest order, so piece 0 fails
  // first and ends the pull.
  auto r = download(manifest(), {peerRecord(*a, {0, 1})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("piece 0: peer failed (sha256 mismatch: got {} want {}), origin failed: "
                        "HTTP 503",
                        core::sha256Hex(std::string(kPiece, 'z')),
                        core::sha256Hex(data_.substr(0, kPiece))));
  // Bytes that failed their digest must not appear under the final piece name, where a later pull
  // would take them for a cached piece.
  EXPECT_FALSE(fs::exists(pieceFilePath(piecesPath(), 0)));
  expectNoPartFiles(piecesPath());
}

TEST_F(DownloadTest, OriginBytesFailingTheirDigestFailThePull) {
  Manifest m = manifest();
  const std::string want = core::sha256Hex("not what the origin serves");
  m.pieces[1].sha256 = want;
  // The digest is covered by the signature. Without signing again the pull would stop at the
  // signature check and never reach the origin's bytes.
  resign(m, key_);
  auto r = download(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("piece 1 sha256: mismatch: got {} want {}",
                                             core::sha256Hex(data_.substr(kPiece, kPiece)), want));
  EXPECT_TRUE(fs::exists(pieceFilePath(piecesPath(), 0)));  // verified pieces stay
  EXPECT_FALSE(fs::exists(pieceFilePath(piecesPath(), 1)));
  // The artifact is assembled only once all pieces are verified, so a failed pull leaves none.
  EXPECT_FALSE(fs::exists(artifactPath()));
  expectNoPartFiles(piecesPath());
}

TEST_F(DownloadTest, OriginMisbehaviour) {
  struct Case {
    const char* name;
    OriginServer::Mode mode;
    const char* error;
  };
  // No peers are given, so the peer part of each message reads <nil>. The wrong Content-Range
  // shows start 0 with the true end 1999, which does not fit offset 1000.
  const Case cases[] = {
      {"ignored range", OriginServer::Mode::kIgnoreRange,
       "piece 1: peer failed (<nil>), origin failed: origin ignored range request for offset 1000"},
      {"wrong Content-Range", OriginServer::Mode::kWrongContentRange,
       "piece 1: peer failed (<nil>), origin failed: invalid Content-Range \"bytes 0-1999/3500\" "
       "for offset 1000"},
      {"server error", OriginServer::Mode::kServerError,
       "piece 1: peer failed (<nil>), origin failed: HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Piece 0 is cached; the misbehaviour shows on the first piece at an offset above 0.
    fs::remove_all(dir_.path() / "a1");
    // The previous case left the origin misbehaving, and the cache has to be filled by a good pull
    // first.
    origin_.setMode(OriginServer::Mode::kNormal);
    ASSERT_TRUE(download(manifest()));
    for (std::int64_t i = 1; i < 4; ++i) fs::remove(pieceFilePath(piecesPath(), i));
    // Removed so that its absence after the failed pull shows that no new artifact was assembled.
    fs::remove(artifactPath());
    origin_.setMode(c.mode);
    auto r = download(manifest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(fs::exists(artifactPath()));
    expectNoPartFiles(piecesPath());
  }
}

TEST_F(DownloadTest, PeerErrorsShowInTheOriginFailureWithoutTokens) {
  // Token and expiry are both set, so the piece URL would carry them in its query. The expected
  // message shows the URL without that query, which keeps the token out of errors and logs.
  Peer odd;
  odd.relay_url = "ftp://peer.example:9876";
  odd.completed_pieces = {0};
  odd.token = "secret-piece-token";
  odd.token_expires = std::time(nullptr) + 600;
  origin_.setMode(OriginServer::Mode::kServerError);
  auto r = download(manifest(), {odd});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "piece 0: peer failed (unsupported URL scheme (only http/https allowed): "
            "ftp://peer.example:9876/model-p2p/piece/a1/0), origin failed: HTTP 503");
}

TEST_F(DownloadTest, RefusedBeforeAnyFileIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    bool allow_private;
    const char* error;
  };
  // The first two cases leave the signature wrong or empty. The next two sign again after the
  // change, so the signature passes and the check on the field itself has to refuse.
  const Case cases[] = {
      {"tampered", [](Manifest& m) { m.pieces[0].sha256 = core::sha256Hex("x"); }, true,
       "manifest signature: invalid manifest signature"},
      {"unsigned", [](Manifest& m) { m.signature.clear(); }, true,
       "manifest signature: manifest missing signature"},
      {"climbing artifact id",
       [this](Manifest& m) {
         // As a folder name this would climb out of the artifact's own folder.
         m.artifact_id = "..";
         resign(m, key_);
       },
       true, "invalid artifact_id"},
      {"no origin",
       [this](Manifest& m) {
         m.origin_uri.clear();
         resign(m, key_);
       },
       true, "origin URI is required"},
      {"loopback origin without the demo switch", [](Manifest&) {}, false,
       "piece 0: peer failed (<nil>), origin failed: model download URL targets a restricted "
       "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = manifest();
    c.change(m);
    settings_.allow_private = c.allow_private;
    auto r = download(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Holds for the loopback case too: the address is refused before a request reaches the server.
    EXPECT_EQ(origin_.count(), 0u);
    // The address check runs while piece 0 is being fetched, after the manifest was accepted, so
    // the folder is not required to be absent in that case. The std::string makes this compare
    // text rather than pointers.
    if (std::string(c.name) != "loopback origin without the demo switch") {
      EXPECT_FALSE(fs::exists(dir_.path() / "a1"));
    }
  }
}

}  // namespace
}  // namespace agent::modelp2p
