/*
 * Keeps the heartbeat files of running proxies and turns them back into ports with times. The file
 * system holds all the state, so each call works on what the folder contains at that moment.
 * Listing and clean-up share one folder reader, which drops foreign names, and then apply the same
 * age cutoff, taken from the current clock.
 */
#include "tailnet/registry.h"

#include <algorithm>
#include <optional>

#include "os/dir.h"
#include "os/file.h"
#include "os/file_times.h"
#include "tailnet/enrolment.h"
#include "workspace/atomic_file.h"

namespace palvero::tailnet {

namespace {

// The port a registry name stands for: decimal digits without a leading zero, 1 to 65535;
// 0 for anything else.
int PortOf(const std::string& name) {
  // Five digits at most keep the sum below 100000, far from overflow. Refusing a leading zero
  // gives each port one name, so the path built from a parsed port is the file that was listed.
  if (name.empty() || name.size() > 5 || name[0] == '0') return 0;
  int port = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

std::string ProxyDir(const std::string& home, const std::string& server_key) {
  return HomePaths(home).Proxies + "/" + server_key;
}

std::string entryPath(const std::string& home, const std::string& server_key, int port) {
  return ProxyDir(home, server_key) + "/" + std::to_string(port);
}

base::Result<> CreateEntry(const std::string& home, const std::string& server_key, int port) {
  return workspace::AtomicWriteFile(entryPath(home, server_key, port), "", 0600, 0700);
}

base::Result<> Touch(const std::string& home, const std::string& server_key, int port) {
  // Whatever the reason the time could not be set, creation is tried next, and its result is the
  // one the caller gets.
  if (os::SetTimesNow(entryPath(home, server_key, port))) return base::Ok();
  return CreateEntry(home, server_key, port);
}

base::Result<> RemoveEntry(const std::string& home, const std::string& server_key, int port) {
  auto removed = os::Remove(entryPath(home, server_key, port));
  if (!removed && !base::IsNotExist(removed.error())) return removed.error();
  return base::Ok();
}

base::Result<std::vector<Entry>> readEntries(const std::string& dir) {
  auto names = os::ListDir(dir);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::vector<Entry>{};
    return names.error();
  }
  std::vector<Entry> entries;
  for (const os::DirEntry& item : *names) {
    int port = PortOf(item.name);
    if (port == 0) continue;
    auto info = os::Lstat(dir + "/" + item.name);
    // A proxy may remove its entry between the listing and this look at it; such an entry is
    // skipped and the rest still count.
    if (!info) continue;
    entries.push_back(Entry{port, base::Time::FromUnixNanos(info->mtime_ns)});
  }
  return entries;
}

base::Result<> RemoveStale(const std::string& home, const std::string& server_key,
                           base::Duration max_age) {
  auto entries = TRY(readEntries(ProxyDir(home, server_key)));
  base::Time oldest = base::Time::Now().Add(-max_age);
  std::optional<base::Error> first;
  for (const Entry& e : entries) {
    // An entry exactly at the cutoff stays, matching LiveEntries. With a maximum age of 5 seconds,
    // one touched 6 seconds ago goes and one touched 4 seconds ago stays.
    if (e.Touched >= oldest) continue;
    auto removed = RemoveEntry(home, server_key, e.Port);
    // One failed removal does not keep the later stale entries from being tried.
    if (!removed && !first) first = removed.error();
  }
  if (first) return *first;
  return base::Ok();
}

base::Result<std::vector<Entry>> LiveEntries(const std::string& home, const std::string& server_key,
                                             base::Duration max_age) {
  auto entries = TRY(readEntries(ProxyDir(home, server_key)));
  base::Time oldest = base::Time::Now().Add(-max_age);
  std::erase_if(entries, [&](const Entry& e) { return e.Touched < oldest; });
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.Touched > b.Touched; });
  return entries;
}

}  // namespace palvero::tailnet
