#pragma once

// Which jobs want the web terminal (its port is never published; see netpolicy's
// planPublishedPorts for the published ports themselves).

#include "docker/job_params.hpp"

namespace agent::docker {

// True when the job wants the web terminal: ORVANE_DEVBOX is "1" or "true" (any case, trimmed),
// or one of its exposed-port keys, trimmed and cut at the first "/", is "7681".
bool wantsTtyd(const JobSpec& spec);

}  // namespace agent::docker
