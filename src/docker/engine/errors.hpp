#pragma once

// Classification of the engine's error answers.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::docker::engine {

// The engine's error text from an answer body: the "message" member of a JSON object, else the
// trimmed body (plain-text answers such as "client version 1.11 is too old…"), else
// "engine returned status <status>". Long texts are cut at 4 KiB.
std::string engineErrorMessage(int status, std::string_view body);

// The error value for an answer with status >= 400 (see engine.hpp for the mapping).
core::Error classifyEngineError(int status, std::string_view body);

}  // namespace agent::docker::engine
