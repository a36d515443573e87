#pragma once

// Development switches that weaken the agent's checks. Read from the agent's own process
// environment; all of them are off unless set exactly as documented.

namespace agent::config {

// Job signatures are required unless ORVANE_SKIP_JOB_SIGN is exactly "1" while the process is
// in development mode (isDevelopmentMode()).
bool requireSignedJobs();

// Legacy (v1) job signatures: ORVANE_ALLOW_LEGACY_JOB_SIGNATURE exactly "1" and
// ORVANE_ISOLATED_DEMO (trimmed, lower-cased) "1", "true" or "yes".
bool allowLegacyJobSignatures();

// Tag-only images: ORVANE_ALLOW_MUTABLE_IMAGES exactly "1" and ORVANE_ISOLATED_DEMO (trimmed,
// lower-cased) "1", "yes" or "true".
bool allowMutableImagesForIsolatedDemo();

// Private model origins: ORVANE_ISOLATED_DEMO and ORVANE_ALLOW_PRIVATE_MODEL_ORIGIN both, after
// trimming and lower-casing, one of "1", "true", "yes", "on".
bool allowPrivateModelDownloadForDemo();

// Logs one "INSECURE" warning per development switch in force (called once at start).
void warnInsecureSwitches();

}  // namespace agent::config
