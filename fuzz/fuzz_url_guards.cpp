// URL guards: URLs shown in logs and error texts, the platform URL check, the release artifact
// URL check, the relay's loopback target check and checkpoint URIs.
//
// The first byte chooses the part; the rest is the input of that part, its fields separated by
// newlines (the last field takes the rest, newlines included).
// 0 credentials (fields: scheme, separator choice, user, password, rest): the URL
//   <scheme><separator><user>:Q<password>@<rest> is built, where no part but the password
//   holds a 'Q'. Whatever the parts, no 'Q' may appear in redactUrl, redactUrlUserInfo,
//   serverUrlForLog, the errors of checkServerUrl and assertAllowedArtifactUrl, or a log line.
// 1 artifact URLs (fields: domain choice, server URL, artifact URL): a URL the artifact check
//   accepts parses, uses https (http only for a loopback host), and its host - exactly as the
//   HTTP client will look it up - is the allowed domain or a name under it.
// 2 platform URL (fields: "1" for development mode, URL): a URL checkServerUrl accepts parses,
//   has a host, and uses https unless its host is loopback or development mode is on.
// 3 relay targets (field: URL): a base URL the relay accepts gives a loopback IP literal, a
//   registered or fixed port, and a path without control bytes.
// 4 checkpoint URIs (field: URI): an s3 URI is split into a bucket and a key that give it
//   back; escaping a text as a path segment keeps it to the segment's characters and reads
//   back as the text; a direct URI of a URL resolves to that URL.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "checkpoint/uri.hpp"
#include "client/redact.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/redact_url.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "netpolicy/ports.hpp"
#include "netpolicy/relay_ports.hpp"
#include "netpolicy/relay_target.hpp"
#include "update/artifact_url.hpp"

namespace urls = boost::urls;
using namespace agent;

namespace {

std::vector<std::string>& logLines() {
  static std::vector<std::string> lines;
  return lines;
}

// The input's fields, one per line; the last one takes whatever is left.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}

  std::string next() {
    const std::size_t nl = rest_.find('\n');
    std::string field(rest_.substr(0, nl));
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    return field;
  }
  std::string rest() {
    std::string field(rest_);
    rest_ = {};
    return field;
  }
  // A choice among n from the first byte of the next field.
  std::size_t choice(std::size_t n) {
    const std::string field = next();
    return field.empty() ? 0 : static_cast<unsigned char>(field[0]) % n;
  }

 private:
  std::string_view rest_;
};

bool noQ(std::string_view text) { return text.find('Q') == std::string_view::npos; }

std::string without(std::string text, std::string_view bytes, char replacement) {
  for (char& c : text) {
    if (bytes.find(c) != std::string_view::npos) c = replacement;
  }
  return text;
}

void checkCredentials(Fields& in) {
  static constexpr std::string_view kSeparators[] = {"://", ":", "//", ":///", ""};
  // A scheme of scheme characters only: "http://x" as a scheme would make the user info
  // part of the path, where it is not a password to anyone.
  std::string scheme = in.next();
  std::erase_if(scheme, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '-' || c == '.');
  });
  scheme = without(scheme, "Q", 'q');
  const std::string_view sep = kSeparators[in.choice(std::size(kSeparators))];
  // '/', '?' or '#' in the user name ends the authority before the password for every parser.
  const std::string user = without(in.next(), "/?#\\Q", '_');
  const std::string password = "Q" + in.next();
  const std::string rest = without(in.rest(), "Q", 'q');
  const std::string url = scheme + std::string(sep) + user + ":" + password + "@" + rest;

  const std::string redacted = core::redactUrl(url);
  FUZZ_CHECK(noQ(redacted), url, redacted);
  const std::string no_user = core::redactUrlUserInfo(url);
  FUZZ_CHECK(noQ(no_user), url, no_user);
  const std::string for_log = client::serverUrlForLog(url);
  FUZZ_CHECK(noQ(for_log), url, for_log);

  logLines().clear();
  for (bool dev : {false, true}) {
    auto checked = config::checkServerUrl(url, dev);
    if (!checked) FUZZ_CHECK(noQ(checked.error().message()), url, checked.error().message());
  }
  for (const auto& line : logLines()) FUZZ_CHECK(noQ(line), url, line);

  auto artifact = update::assertAllowedArtifactUrl(url, "example.test");
  if (!artifact) FUZZ_CHECK(noQ(artifact.error().message()), url, artifact.error().message());
}

bool isLdhName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

void checkArtifactUrl(Fields& in) {
  static constexpr std::string_view kDomains[] = {"example.test", "localhost", "127.0.0.1", "test",
                                                  "::1"};
  const std::string_view domain = kDomains[in.choice(std::size(kDomains))];
  const std::string base = in.next();
  const std::string url = in.rest();

  for (const std::string& candidate : {url, update::resolveArtifactUrl(base, url).value_or("")}) {
    if (!update::assertAllowedArtifactUrl(candidate, domain)) continue;
    // What the download then does with the URL (core::HttpClient): parse_uri, the host
    // address lower-cased, looked up or dialled as it is.
    auto parsed = urls::parse_uri(core::trimSpace(candidate));
    FUZZ_CHECK(parsed.has_value(), candidate);
    const std::string host = core::toLowerAscii(parsed->host_address());
    const auto kind = parsed->host_type();
    FUZZ_CHECK(kind == urls::host_type::name || kind == urls::host_type::ipv4 ||
                   kind == urls::host_type::ipv6,
               candidate);
    if (kind == urls::host_type::name) FUZZ_CHECK(isLdhName(host), candidate, host);
    FUZZ_CHECK(host == domain || host.ends_with("." + std::string(domain)), candidate, host);
    const auto scheme = parsed->scheme_id();
    FUZZ_CHECK(scheme == urls::scheme::https ||
                   (scheme == urls::scheme::http &&
                    (host == "localhost" || host == "::1" || host.starts_with("127."))),
               candidate);
  }
}

bool isLoopbackHost(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return core::toLowerAscii(std::string_view(u.encoded_host())) == "localhost";
    default:
      return false;
  }
}

void checkServerUrl(Fields& in) {
  const bool dev = in.next() == "1";
  const std::string url = in.rest();
  if (!config::checkServerUrl(url, dev)) return;
  auto parsed = urls::parse_uri(url);
  FUZZ_CHECK(parsed.has_value(), url);
  FUZZ_CHECK(parsed->has_authority() && !parsed->encoded_host().empty(), url);
  const auto scheme = parsed->scheme_id();
  FUZZ_CHECK(scheme == urls::scheme::https || scheme == urls::scheme::http, url);
  FUZZ_CHECK(scheme == urls::scheme::https || dev || isLoopbackHost(*parsed), url);
  const std::string_view path = parsed->encoded_path();
  FUZZ_CHECK(path.empty() || path.front() == '/', url);
}

bool isLoopbackLiteral(std::string_view host) {
  if (host == "::1") return true;
  // Dotted quad with 127 first, each part a decimal number up to 255 without leading zeros.
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    const std::size_t dot = std::min(host.find('.', pos), host.size());
    const std::string_view part = host.substr(pos, dot - pos);
    const auto n = netpolicy::parseDecimal(part);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') || part[0] == '+' ||
        part[0] == '-' || !n || *n > 255) {
      return false;
    }
    if (parts == 0 && *n != 127) return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

void checkRelayTarget(Fields& in) {
  static const netpolicy::RelayPortRelease kRegistered = [] {
    return netpolicy::registerRelayLocalPort(9123).value();
  }();
  (void)kRegistered;
  const std::string url = in.rest();
  auto target = netpolicy::checkRelayTargetUrl(url);
  FUZZ_CHECK(target.has_value() == netpolicy::isAllowedLoopbackTarget(url), url);
  if (!target) return;
  FUZZ_CHECK(netpolicy::isLoopbackTarget(url), url);
  FUZZ_CHECK(isLoopbackLiteral(target->host), url, target->host);
  FUZZ_CHECK(netpolicy::isAllowedRelayLocalPort(target->port), url);
  FUZZ_CHECK(target->scheme == "http" || target->scheme == "https", url);
  auto parsed = urls::parse_uri(url);
  FUZZ_CHECK(parsed.has_value() && parsed->port_number() == target->port, url);
  for (char c : target->path) {
    FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F, url, target->path);
  }
  FUZZ_CHECK(target->path.empty() || target->path.front() == '/', url, target->path);
}

bool isSegmentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~@:&=+$%").find(c) != std::string_view::npos;
}

void checkCheckpointUri(Fields& in) {
  const std::string uri = in.rest();
  if (auto s3 = checkpoint::parseS3Uri(uri)) {
    FUZZ_CHECK(!s3->bucket.empty() && !s3->key.empty(), uri);
    FUZZ_CHECK(s3->bucket.find('/') == std::string::npos, uri, s3->bucket);
    FUZZ_CHECK(std::string(checkpoint::kS3Scheme) + s3->bucket + "/" + s3->key == uri, uri);
  }
  const std::string escaped = checkpoint::escapeSegment(uri);
  for (char c : escaped) FUZZ_CHECK(isSegmentByte(c), uri, escaped);
  auto back = checkpoint::unescapeSegment(escaped);
  FUZZ_CHECK(back.has_value() && *back == uri, uri, escaped);
  if (!uri.empty()) {
    auto resolved = checkpoint::resolveUrl(checkpoint::directUri(uri));
    FUZZ_CHECK(resolved.has_value() && *resolved == uri, uri);
  }
  (void)checkpoint::resolveUrl(uri);
  (void)checkpoint::uriKind(uri);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::log::setSink([](std::string_view line) { logLines().emplace_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fields in(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  switch (data[0] % 5) {
    case 0:
      checkCredentials(in);
      break;
    case 1:
      checkArtifactUrl(in);
      break;
    case 2:
      checkServerUrl(in);
      break;
    case 3:
      checkRelayTarget(in);
      break;
    default:
      checkCheckpointUri(in);
      break;
  }
  return 0;
}
