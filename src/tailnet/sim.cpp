/*
 * Stands in for a tailnet with files in a shared control folder and real TCP sockets on loopback
 * addresses. Up joins under the folder's lock: it either takes back the device named in the node's
 * own state file or checks the auth key and registers a new one. After that Dial and Listen work
 * from the device's address, and Dial and WhoIs read the records afresh on each call, so nodes in
 * separate processes find one another. Dial and Listen fail until Up has succeeded. A node's
 * changing state sits behind one mutex, and a held lock file tells other processes that the device
 * runs.
 */
#include "tailnet/sim.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/file_lock.h"
#include "os/net.h"
#include "tailnet/address.h"
#include "tailnet/names.h"
#include "workspace/atomic_file.h"

namespace palvero::tailnet {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kStateFile = "sim-device.json";
constexpr auto kConnectLimit = std::chrono::seconds(10);
// The join lock is tried without blocking, so this pause also sets how soon a waiting join notices
// a stop request.
constexpr auto kLockPoll = std::chrono::milliseconds(2);

std::string DevicesDir(const std::string& folder) {
  return folder + "/devices";
}
std::string RecordPath(const std::string& folder, const std::string& id) {
  return DevicesDir(folder) + "/" + id + ".json";
}
std::string LockPath(const std::string& folder, const std::string& id) {
  return DevicesDir(folder) + "/" + id + ".lock";
}
// Both accepting and checking a key come through here, so the trimming applies alike: a key with a
// newline at its end finds the same file as the bare key.
std::string KeyPath(const std::string& folder, std::string_view key) {
  return folder + "/keys/" + base::Sha256Hex(base::TrimASCII(key));
}

// The final dot belongs to the name: "web" gives "web.tailnet.sim.", the form that Resolve
// compares with.
std::string FullName(const SimDevice& d) {
  return d.Name + "." + std::string(kSimDomain) + ".";
}

DeviceRecord RecordOf(const SimDevice& d) {
  return DeviceRecord{
      .HostName = d.Name, .DNSName = FullName(d), .TailnetIPs = {d.Address}, .Tags = d.Tags};
}

// The keys written here must stay in step with those ParseDevice reads.
std::string DeviceJSON(const SimDevice& d) {
  ordered_json doc = {{"id", d.ID},           {"name", d.Name}, {"requested", d.Requested},
                      {"address", d.Address}, {"tags", d.Tags}, {"ephemeral", d.Ephemeral}};
  return base::json::Write(doc, {.indent = 2, .trailing_newline = true});
}

// The id, name and address must be present; the other fields fall back to empty or false. A
// missing key or a value of the wrong type throws inside the JSON library and comes out as
// nullopt, so a malformed record reads as no device.
std::optional<SimDevice> ParseDevice(const std::string& text) {
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    SimDevice d;
    d.ID = doc->at("id").get<std::string>();
    d.Name = doc->at("name").get<std::string>();
    d.Requested = doc->value("requested", "");
    d.Address = doc->at("address").get<std::string>();
    d.Tags = doc->value("tags", std::vector<std::string>{});
    d.Ephemeral = doc->value("ephemeral", false);
    return d;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A file that is already gone counts as removed, since several processes may clean up the same
// ended device at once.
base::Result<> RemoveIfPresent(const std::string& path) {
  auto removed = os::Remove(path);
  if (!removed && !base::IsNotExist(removed.error())) return removed.error();
  return base::Ok();
}

// True when some open of the device's lock file holds its lock, that is, its node runs. Only
// a missing lock file or a lock free for the taking says it ended; a lock file that cannot be
// looked at counts as running, so a passing fault never removes a live device.
bool Running(const std::string& folder, const std::string& id) {
  auto fd = os::OpenRead(LockPath(folder, id));
  if (!fd) return !base::IsNotExist(fd.error());
  // Taking the lock is only a probe: when it succeeds, the descriptor closes on return and lets
  // the lock go again.
  auto ours = os::TryLockFile(fd->get());
  return !ours || !*ours;
}

// Every device of the control folder; an ephemeral device whose node no longer runs is
// removed on the way (its record first, so that no reader sees a record without its lock).
base::Result<std::vector<SimDevice>> ReadDevices(const std::string& folder) {
  auto names = os::ListDir(DevicesDir(folder));
  if (!names) {
    // Before the first join there is no devices folder, which means an empty tailnet and not a
    // failure.
    if (base::IsNotExist(names.error())) return std::vector<SimDevice>{};
    return names.error();
  }
  std::vector<SimDevice> devices;
  for (const std::string& name : os::NamesOf(*names, os::FileType::kRegular, ".json")) {
    auto text = os::ReadFile(DevicesDir(folder) + "/" + name);
    // Readers may run while devices leave, so a record that vanished after the listing is passed
    // over, as is one that does not parse.
    if (!text) continue;
    auto device = ParseDevice(*text);
    if (!device) continue;
    // Only ephemeral devices are probed; a persistent one stays listed while its node is down.
    // Failed removals are ignored because the device is left out of this result anyway and the
    // next reader tries again.
    if (device->Ephemeral && !Running(folder, device->ID)) {
      (void)RemoveIfPresent(RecordPath(folder, device->ID));
      (void)RemoveIfPresent(LockPath(folder, device->ID));
      continue;
    }
    devices.push_back(std::move(*device));
  }
  return devices;
}

bool IsIPv4(const std::string& host) {
  auto parts = base::Split(host, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    uint64_t n = 0;
    if (p.empty() || p.size() > 3 || !base::ParseUint(p, n) || n > 255) return false;
  }
  return true;
}

// The device a dial names: its address, its device name or its full DNS name.
const SimDevice* Resolve(const std::vector<SimDevice>& devices, const std::string& host) {
  // Only the dialled name is lowered and loses one final dot: "Web.Tailnet.Sim." becomes
  // "web.tailnet.sim", and the comparison puts the dot back to match FullName. The result points
  // into the given vector, which must outlive it.
  std::string name = base::ToLowerASCII(host);
  if (name.ends_with(".")) name.pop_back();
  for (const SimDevice& d : devices) {
    if (d.Address == host || d.Name == name || FullName(d) == name + ".") return &d;
  }
  return nullptr;
}

// A fresh 127.x.y.z that no device of the folder has. 127.0.x.x is left to the machine's own
// loopback uses; the rest of 127/8 is spread wide so that several control folders on one
// machine rarely meet.
std::string FreeAddress(const std::vector<SimDevice>& devices) {
  for (;;) {
    std::string bytes = base::RandomBytes(3);
    // The remainder plus one keeps this part within 1 to 254: byte 0 gives 1, 253 gives 254 and
    // 255 gives 2. The cast matters where char is signed, as a byte above 127 would otherwise be
    // negative.
    int a = 1 + static_cast<unsigned char>(bytes[0]) % 254;
    int b = static_cast<unsigned char>(bytes[1]);
    int c = 1 + static_cast<unsigned char>(bytes[2]) % 254;
    std::string address =
        "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    bool taken = std::any_of(devices.begin(), devices.end(),
                             [&](const SimDevice& d) { return d.Address == address; });
    if (!taken) return address;
  }
}

// The requested name as a DNS label, or with "-1", "-2"... when another device has it, as a
// tailnet names a second device that asks for a taken name.
std::string FreeName(const std::vector<SimDevice>& devices, const std::string& requested,
                     const std::string& own_id) {
  std::string base = NormalizeMachine(requested);
  if (base.empty()) base = "device";
  base = fit("", base, "");
  std::set<std::string> taken;
  for (const SimDevice& d : devices) {
    // The device's own name does not count as taken, so a node that holds "web-1" and changes only
    // its tags is not pushed on to "web-2".
    if (d.ID != own_id) taken.insert(d.Name);
  }
  std::string name = base;
  // Each try starts from the base and not from the last attempt: with "web" and "web-1" taken the
  // result is "web-2", never "web-1-2".
  for (int n = 1; taken.contains(name); ++n) name = fit("", base, "-" + std::to_string(n));
  return name;
}

// The control folder's join lock, held while this object lives.
class ControlLock {
 public:
  static base::Result<ControlLock> Take(const std::string& folder, std::stop_token stop) {
    os::UniqueFd fd = TRY(os::OpenWrite(folder + "/lock", 0600));
    for (;;) {
      // The lock is tried before the stop request is looked at, so a free lock is taken even if
      // stop was already requested.
      if (TRY(os::TryLockFile(fd.get()))) return ControlLock(std::move(fd));
      if (stop.stop_requested()) return base::Errorf("sim control %s: join canceled", folder);
      std::this_thread::sleep_for(kLockPoll);
    }
  }

 private:
  explicit ControlLock(os::UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing the descriptor releases the lock; the lock file itself stays in the folder.
  os::UniqueFd fd_;
};

// While device_ is set, lock_fd_ holds that device's lock. Logout drops both but leaves the node
// able to join again through Up; Close drops both for good.
class SimNode final : public EmbeddedNode {
 public:
  SimNode(std::string folder, NodeConfig config)
      : folder_(std::move(folder)), config_(std::move(config)) {}
  ~SimNode() override { (void)Close(); }

  base::Result<NodeStatus> Up(std::stop_token stop) override {
    // The mutex is held through the whole join, the wait for the join lock included, so Close and
    // status calls wait until Up returns.
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("sim node is closed");
    if (device_) return StatusLocked();
    auto info = os::Stat(folder_);
    if (!info || info->type != os::FileType::kDir) {
      // The control server of the simulation is its folder: without one nothing answers.
      return base::Errorf("dial sim control %s: connection refused", folder_);
    }
    // Held until Up returns, so that reading the devices, choosing a name and address and writing
    // the record are one step for all processes. Without it two nodes could both find "web" free.
    ControlLock join = TRY(ControlLock::Take(folder_, stop));
    TRY(os::MkdirAll(DevicesDir(folder_), 0700));
    std::vector<SimDevice> devices = TRY(ReadDevices(folder_));

    std::optional<SimDevice> device;
    if (!config_.InMemoryState) {
      // A stored id counts only if its record still exists; otherwise the node joins as a new
      // device and needs its key. A device that is found comes back without a key check.
      if (auto id = StoredID()) {
        for (const SimDevice& d : devices) {
          if (d.ID == *id) device = d;
        }
      }
    }
    if (device) {
      // Locking before any change keeps the record of a device that runs in another process from
      // being rewritten here.
      TRY(HoldLock(device->ID));
      // The comparison is with the requested name, because the given one may carry a suffix: a
      // node that asked for "web" and got "web-1" has not changed its request. The address stays
      // the same either way.
      if (device->Requested != config_.Hostname || device->Tags != config_.AdvertiseTags) {
        device->Requested = config_.Hostname;
        device->Name = FreeName(devices, config_.Hostname, device->ID);
        device->Tags = config_.AdvertiseTags;
        TRY(WriteRecord(*device));
      }
    } else {
      // Checked before the new device gets a lock file or a record, so a refused key leaves
      // neither behind.
      TRY(CheckKey());
      SimDevice fresh{.ID = base::RandomHex(8),
                      .Name = FreeName(devices, config_.Hostname, ""),
                      .Requested = config_.Hostname,
                      .Address = FreeAddress(devices),
                      .Tags = config_.AdvertiseTags,
                      .Ephemeral = config_.Ephemeral};
      // The lock comes before the record: a reader never finds the record of a running
      // device without its lock held.
      TRY(HoldLock(fresh.ID));
      TRY(WriteRecord(fresh));
      // Stored after the record, so the state file does not name a device that was never
      // registered.
      if (!config_.InMemoryState) TRY(StoreID(fresh.ID));
      device = std::move(fresh);
    }
    // The other methods take a set device_ to mean the node is up, so it is set only once lock and
    // record are in place.
    device_ = std::move(device);
    if (config_.UserLog) {
      config_.UserLog(base::Sprintf("joined the loopback tailnet %s as %s (%s)", folder_,
                                    device_->Name, device_->Address));
    }
    return StatusLocked();
  }

  base::Result<> StartBackground() override { return base::Ok(); }

  base::Result<os::UniqueFd> Dial(std::stop_token stop, const std::string& network,
                                  const std::string& address) override {
    if (network != "tcp" && network != "tcp4") {
      return base::Errorf("dial %s %s: unsupported network", network, address);
    }
    std::string own = TRY(OwnAddress());
    HostPort target = TRY(SplitHostPort(address));
    std::vector<SimDevice> devices = TRY(ReadDevices(folder_));
    const SimDevice* peer = Resolve(devices, target.host);
    if (peer == nullptr) {
      if (IsIPv4(target.host)) {
        return base::Errorf("dial tcp %s: no tailnet device has this address", address);
      }
      return base::Errorf("dial tcp %s: lookup %s: no such host", address, target.host);
    }
    // The connection leaves from this node's own address, which is what lets the listener's WhoIs
    // tell who is calling.
    return os::DialTCP(peer->Address, target.port, own, stop, kConnectLimit);
  }

  base::Result<os::UniqueFd> Listen(const std::string& network,
                                    const std::string& address) override {
    if (network != "tcp" && network != "tcp4") {
      return base::Errorf("listen %s %s: unsupported network", network, address);
    }
    std::string own = TRY(OwnAddress());
    HostPort at = TRY(SplitHostPort(address));
    if (!at.host.empty() && at.host != own) {
      return base::Errorf("listen tcp %s: not an address of this tailnet node", address);
    }
    // An empty host such as in ":7070" means this node's address and not every interface, so
    // several nodes on one machine can listen on the same port.
    return os::ListenTCP(own, at.port);
  }

  base::Result<std::optional<PeerDevice>> WhoIs(std::stop_token,
                                                const std::string& address) override {
    // Only the host part identifies the caller; the port of an incoming connection does not
    // matter.
    std::string host = HostOf(address);
    std::vector<SimDevice> devices = TRY(ReadDevices(folder_));
    for (const SimDevice& d : devices) {
      if (d.Address == host) return std::optional<PeerDevice>(PeerDevice{FullName(d), d.Tags});
    }
    return base::Errorf("whois %s: no tailnet device has this address", address);
  }

  base::Result<NodeStatus> StatusWithoutPeers(std::stop_token) override {
    std::lock_guard lock(mu_);
    return StatusLocked();
  }

  base::Result<> Logout(std::stop_token) override {
    std::lock_guard lock(mu_);
    if (!device_) return base::Ok();
    // The state in memory is cleared only after the files are gone, so a logout that fails partway
    // can be called again: files already removed count as success.
    TRY(RemoveIfPresent(RecordPath(folder_, device_->ID)));
    TRY(RemoveIfPresent(LockPath(folder_, device_->ID)));
    // Without the state file the next Up cannot take the old device back and has to join with a
    // key.
    if (!config_.InMemoryState) TRY(RemoveIfPresent(StatePath()));
    if (config_.UserLog) config_.UserLog(base::Sprintf("logged %s out", device_->Name));
    device_.reset();
    lock_fd_.Reset();
    logged_out_ = true;
    return base::Ok();
  }

  base::Result<> Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    // Set before the removal, so a second Close returns success even when the first reported an
    // error.
    closed_ = true;
    base::Result<> result = base::Ok();
    // A persistent device keeps its files and only loses its lock. If removal fails here, the
    // released lock still lets a later reader clean up.
    if (device_ && device_->Ephemeral) {
      // An ephemeral device leaves with its node.
      result = RemoveIfPresent(RecordPath(folder_, device_->ID));
      if (result) result = RemoveIfPresent(LockPath(folder_, device_->ID));
    }
    device_.reset();
    lock_fd_.Reset();
    return result;
  }

 private:
  // The caller must hold mu_. The device is looked at first, so a node that joined again after a
  // logout reports "Running" although logged_out_ stays set.
  NodeStatus StatusLocked() const {
    if (device_) return NodeStatus{RecordOf(*device_), "Running"};
    if (closed_) return NodeStatus{std::nullopt, "Stopped"};
    return NodeStatus{std::nullopt, logged_out_ ? "NeedsLogin" : "NoState"};
  }

  // Returns a copy, so Dial and Listen do their slow work without holding mu_.
  base::Result<std::string> OwnAddress() {
    std::lock_guard lock(mu_);
    if (!device_) return base::Error("sim node is not up");
    return device_->Address;
  }

  base::Result<> CheckKey() const {
    if (config_.AuthKey.empty()) {
      return base::Error("unauthorized: no auth key to join the tailnet with");
    }
    auto text = os::ReadFile(KeyPath(folder_, config_.AuthKey));
    if (!text) {
      if (base::IsNotExist(text.error())) {
        return base::Error("invalid authkey: this control folder does not accept the key");
      }
      return text.error();
    }
    // An empty key file means the key is accepted with no end; otherwise the file must give a
    // readable expiry time.
    if (base::TrimASCII(*text).empty()) return base::Ok();
    auto doc = base::json::Parse(*text);
    if (!doc || !doc->is_object() || !doc->contains("expires") || !(*doc)["expires"].is_string()) {
      return base::Errorf("sim control: unreadable key record for this key");
    }
    auto expires = base::ParseRFC3339((*doc)["expires"].get<std::string>());
    if (!expires) return base::Errorf("sim control: key record: %w", expires.error());
    // The expiry moment itself already counts as expired.
    if (base::Time::Now() >= *expires) return base::Error("auth key expired");
    return base::Ok();
  }

  base::Result<> HoldLock(const std::string& id) {
    os::UniqueFd fd = TRY(os::OpenWrite(LockPath(folder_, id), 0600));
    if (!TRY(os::TryLockFile(fd.get()))) {
      return base::Errorf("sim device %s is already running in another process", id);
    }
    // Kept open until Logout or Close. The system also drops the lock when the process dies, which
    // is how others learn that the device ended.
    lock_fd_ = std::move(fd);
    return base::Ok();
  }

  // Readers do not take the join lock, so the record has to be replaced whole for them never to
  // see half of one.
  base::Result<> WriteRecord(const SimDevice& d) const {
    return workspace::AtomicWriteFile(RecordPath(folder_, d.ID), DeviceJSON(d), 0600, 0700);
  }

  std::string StatePath() const { return config_.Dir + "/" + std::string(kStateFile); }

  std::optional<std::string> StoredID() const {
    auto text = os::ReadFile(StatePath());
    if (!text) return std::nullopt;
    auto doc = base::json::Parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    // The id belongs to one control folder; a node folder used with another one joins there as a
    // new device.
    if (doc->value("control", "") != folder_) return std::nullopt;
    std::string id = doc->value("id", "");
    if (id.empty()) return std::nullopt;
    return id;
  }

  base::Result<> StoreID(const std::string& id) const {
    ordered_json doc = {{"control", folder_}, {"id", id}};
    return workspace::AtomicWriteFile(
        StatePath(), base::json::Write(doc, {.indent = 2, .trailing_newline = true}), 0600, 0700);
  }

  // Both are const after construction, which is why they are read without the mutex.
  const std::string folder_;
  const NodeConfig config_;
  std::mutex mu_;  // over everything below
  std::optional<SimDevice> device_;
  os::UniqueFd lock_fd_;
  bool closed_ = false;
  bool logged_out_ = false;
};

}  // namespace

bool IsSimControl(std::string_view control_url) {
  return control_url.starts_with(kSimScheme);
}

base::Result<> SimAcceptAuthKey(const std::string& folder, const std::string& auth_key,
                                std::optional<base::Time> expires) {
  // Stays empty when there is no expiry, which CheckKey reads as a key without end. Accepting the
  // same key again replaces its earlier expiry.
  std::string content;
  if (expires) {
    ordered_json doc = {{"expires", base::FormatRFC3339(*expires)}};
    content = base::json::Write(doc, {.trailing_newline = true});
  }
  return workspace::AtomicWriteFile(KeyPath(folder, auth_key), content, 0600, 0700);
}

base::Result<std::vector<SimDevice>> SimDevices(const std::string& folder) {
  return ReadDevices(folder);
}

std::unique_ptr<EmbeddedNode> NewSimNode(std::string folder, NodeConfig config) {
  return std::make_unique<SimNode>(std::move(folder), std::move(config));
}

}  // namespace palvero::tailnet
