// What `kiv --verify-config` checks beyond the options themselves: that the
// files and directories the configuration names can be used as start-up
// would use them. Nothing is created, opened for writing or changed.
#pragma once

namespace kiv {

struct options_t;

// Logs every problem at warn: a policy entry (ExitPolicy, SocksPolicy,
// MetricsPolicy) that does not parse, a log severity that does not parse, a log or
// pid file that could not be written, a DataDirectory (or hidden-service
// directory) that is not a usable directory and could not be created, keys
// present there that do not read back, a router file that cannot be read, a
// user or group that does not exist, a directory server that is not a
// router. Returns 0 when there is none, else -1.
[[nodiscard]] int options_check_files(const options_t *opts);

}  // namespace kiv
