#pragma once

// Helpers shared by the record codecs (internal to agent_client).

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "client/json_reader.hpp"
#include "core/error.hpp"

namespace agent::client::detail {

// Decodes `v` (an object, or null for "nothing") into `out` through `fill`; the first error
// becomes Errc::kProtocol "decode <what>: <cause>". `out` keeps what was decoded.
template <typename T, typename Fill>
std::optional<core::Error> decodeInto(const boost::json::value& v, std::string_view what, T& out,
                                      Fill fill, bool integral_doubles = false) {
  DecodeState state;
  state.integral_doubles = integral_doubles;
  if (v.is_object()) {
    FieldReader reader(state, v.get_object(), "");
    fill(reader, out);
  } else if (!v.is_null()) {
    state.fail("expected object, got " + FieldReader::kindName(v));
  }
  if (!state.error) return std::nullopt;
  return core::Error(core::Errc::kProtocol, "decode " + std::string(what) + ": " + *state.error);
}

template <typename T, typename Fill>
core::Result<T> decodeAs(const boost::json::value& v, std::string_view what, Fill fill,
                         bool integral_doubles = false) {
  T out{};
  if (auto err = decodeInto(v, what, out, fill, integral_doubles)) return core::fail(*err);
  return out;
}

}  // namespace agent::client::detail
