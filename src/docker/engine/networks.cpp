// Network list, inspect, create, remove.

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "docker/engine/client_impl.hpp"
#include "docker/engine/records_json.hpp"

namespace agent::docker::engine {

namespace json = boost::json;

Task<Result<std::vector<NetworkInfo>>> Client::networkList(const Context& ctx, Filters filters) {
  Request r;
  r.path = "/networks";
  // With no filters the parameter is left out entirely rather than sent as an empty set.
  if (!filters.empty()) addQuery(r.query, "filters", filtersJson(filters));
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  co_return decodeNetworkList(*v);
}

Task<Result<NetworkInfo>> Client::networkInspect(const Context& ctx, std::string id_or_name) {
  Request r;
  r.path = fmt::format("/networks/{}", escapeQueryValue(id_or_name));
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  co_return decodeNetwork(*v);
}

// Builds the JSON body, posts it and returns the new network's Id. An answer that parses but holds
// no usable Id counts as a failure, so a successful result is never an empty string.
Task<Result<std::string>> Client::networkCreate(const Context& ctx, NetworkCreateOptions opts) {
  json::object body;
  body["Name"] = opts.name;
  body["CheckDuplicate"] = opts.check_duplicate;
  // An empty driver is sent as bridge, so the choice is explicit in the request.
  body["Driver"] = opts.driver.empty() ? std::string("bridge") : opts.driver;
  body["Internal"] = opts.internal;
  body["EnableIPv6"] = opts.enable_ipv6;
  // Labels, like Options below, are added only when there are some; otherwise the member is absent
  // from the body.
  if (!opts.labels.empty()) {
    json::object labels;
    for (const auto& [k, v] : opts.labels) labels[k] = v;
    body["Labels"] = std::move(labels);
  }
  if (!opts.options.empty()) {
    json::object o;
    for (const auto& [k, v] : opts.options) o[k] = v;
    body["Options"] = std::move(o);
  }
  Request r;
  r.method = "POST";
  r.path = "/networks/create";
  r.body = json::serialize(body);
  r.headers.emplace_back("Content-Type", "application/json");
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  std::string id;
  // The id stays empty when the answer is not an object, Id is missing or Id is not a string, and
  // the one check below covers all three.
  if (v->is_object()) {
    if (auto* p = v->as_object().if_contains("Id"); p && p->is_string())
      id = std::string(p->as_string());
  }
  if (id.empty()) co_return core::fail(core::Errc::kProtocol, "create network: answer without Id");
  co_return id;
}

Task<Result<void>> Client::networkRemove(const Context& ctx, std::string id_or_name) {
  Request r;
  r.method = "DELETE";
  r.path = fmt::format("/networks/{}", escapeQueryValue(id_or_name));
  // Only success or failure matters here, so the answer itself is dropped.
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

}  // namespace agent::docker::engine
