#pragma once

// The proxy registry: one folder per server below the enrolment folder, and in it one empty
// file per running loopback proxy, named by its port. The file's modification time is the
// proxy's heartbeat; readers judge liveness by it, so no lock is needed: each proxy writes
// only its own entry.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace palvero::tailnet {

// A proxy refreshes its entry this often; an entry older than the maximum age is not live.
inline constexpr std::chrono::seconds HeartbeatInterval{2};
inline constexpr std::chrono::seconds HeartbeatMaxAge{5};

struct Entry {
  int Port = 0;
  base::Time Touched;
};

// tailnet/proxies/<server key>.
std::string ProxyDir(const std::string& home, const std::string& server_key);
std::string entryPath(const std::string& home, const std::string& server_key, int port);

// An empty entry (0600), its folders (0700) made as needed.
base::Result<> CreateEntry(const std::string& home, const std::string& server_key, int port);
// Refreshes the entry's time; one that was removed is created again.
base::Result<> Touch(const std::string& home, const std::string& server_key, int port);
// A missing entry is no error.
base::Result<> RemoveEntry(const std::string& home, const std::string& server_key, int port);

// Removes every entry touched longer ago than `max_age`; returns the first removal error.
base::Result<> RemoveStale(const std::string& home, const std::string& server_key,
                           base::Duration max_age);
// The entries touched within `max_age`, newest first.
base::Result<std::vector<Entry>> LiveEntries(const std::string& home, const std::string& server_key,
                                             base::Duration max_age);
// Every entry of a registry folder; a missing folder has none. Names other than a port
// (1 to 65535 in decimal, as a proxy writes it) are passed over.
base::Result<std::vector<Entry>> readEntries(const std::string& dir);

}  // namespace palvero::tailnet
