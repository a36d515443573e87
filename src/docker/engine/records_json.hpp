#pragma once

// Decoding of the engine's JSON answers into our records (pure; missing members keep their
// defaults, members of another type are ignored).

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker::engine {

ContainerInspect decodeContainerInspect(const boost::json::value& v);
std::vector<ContainerSummary> decodeContainerList(const boost::json::value& v);
ExecInspect decodeExecInspect(const boost::json::value& v);
ImageInspect decodeImageInspect(const boost::json::value& v);
NetworkInfo decodeNetwork(const boost::json::value& v);
std::vector<NetworkInfo> decodeNetworkList(const boost::json::value& v);
VersionInfo decodeVersion(const boost::json::value& v);
WaitResult decodeWaitResult(const boost::json::value& v);
PullProgress decodePullProgress(const boost::json::object& o);
// X-Docker-Container-Path-Stat: base64 of a JSON object.
core::Result<PathStat> decodePathStat(std::string_view header);

}  // namespace agent::docker::engine
