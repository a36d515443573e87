#pragma once

namespace agent::app {

// The agent program: flags, logger, service actions, then the agent until a signal or a
// shutdown request ends it. Returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace agent::app
