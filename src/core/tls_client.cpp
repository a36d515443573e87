/*
 * Builds a TLS client context on first use and hands out the same one afterwards. Configs are
 * shared per CA file through a process-wide map, whose lock covers only the lookup; the files are
 * read later, in context().
 */
#include "core/tls_client.hpp"

#include <map>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

namespace agent::core {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

TlsClientConfig::TlsClientConfig(std::string extra_ca_file)
    : extra_ca_file_(std::move(extra_ca_file)) {}

TlsClientConfig::TlsClientConfig(std::unique_ptr<ssl::context> made) : ctx_(std::move(made)) {}

TlsClientConfig::~TlsClientConfig() = default;

Result<ssl::context*> TlsClientConfig::context() {
  // Other threads wait here until ctx_ and error_ are final. A load failure is kept as well, so a
  // CA file repaired later is not read again by this config.
  std::call_once(once_, [this] {
    if (ctx_) return;  // made by the caller
    ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx_->set_default_verify_paths(ec);
    if (ec) error_ = fmt::format("load system CA store: {}", ec.message());
    if (!extra_ca_file_.empty()) {
      ctx_->load_verify_file(extra_ca_file_, ec);
      if (ec) error_ = fmt::format("load CA file {}: {}", extra_ca_file_, ec.message());
    }
    ctx_->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
  });
  // Either store failing refuses the context; if both fail, the CA file's message replaces the
  // first.
  if (!error_.empty()) return fail(Errc::kIo, error_);
  return ctx_.get();
}

std::shared_ptr<TlsClientConfig> sharedTlsClientConfig(const std::string& extra_ca_file) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<TlsClientConfig>> configs;
  std::lock_guard lock(mu);
  auto& config = configs[extra_ca_file];
  if (!config) config = std::make_shared<TlsClientConfig>(extra_ca_file);
  return config;
}

}  // namespace agent::core
