#include "store/snapshot_cache.h"

#include "store/store.h"

namespace palvero::store {
namespace {

constexpr std::string_view kInboxPrefix = "inbox/";

}  // namespace

std::string cachedPackage::viewID(std::string_view agent) const {
  if (owners.find(agent) == owners.end()) return sharedID;
  return snapshot::ComputeViewID(package.Files, agent);
}

bool cachedPackage::hasInbox(std::string_view agent) const {
  return inboxes_.find(agent) != inboxes_.end();
}

std::string cachedPackage::recordedActivity(
    std::string_view agent, const std::function<base::Result<activityMap>()>& readAll,
    const std::function<std::string()>& readOne) const {
  {
    std::lock_guard lock(mu_);
    if (!activities_read_) {
      // Under the lock: the checks that wake together wait for the one read.
      activities_read_ = true;
      if (auto all = readAll()) activities_ = std::move(*all);
    }
    if (activities_) {
      auto it = activities_->find(agent);
      return it == activities_->end() ? std::string() : it->second;
    }
  }
  return readOne();
}

std::shared_ptr<const cachedPackage> snapshotCache::currentLocked(entry& e,
                                                                  uint64_t generation) const {
  if (!e.value || e.generation != generation || now_() - e.built >= reuse_) return nullptr;
  return e.value;
}

base::Result<std::shared_ptr<const cachedPackage>> snapshotCache::get(Store& store,
                                                                      std::string_view workspace,
                                                                      const Builder& build) {
  std::shared_ptr<entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(workspace);
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(workspace), std::make_shared<entry>()).first;
    }
    e = it->second;
  }
  // Read before the build: a change during the build gives a newer generation, so the
  // result is not taken for current afterwards.
  const uint64_t generation = store.waits().changeGeneration(workspace);
  {
    std::lock_guard lock(e->mu);
    if (auto hit = currentLocked(*e, generation)) return hit;
  }
  std::lock_guard building(e->build_mu);
  // Another caller may have built while this one waited: its build read the generation
  // before it began, so it is current when no change came since.
  const uint64_t latest = store.waits().changeGeneration(workspace);
  {
    std::lock_guard lock(e->mu);
    if (auto hit = currentLocked(*e, latest)) return hit;
  }
  const Clock::time_point started = now_();
  auto pkg = build();
  if (!pkg) return std::move(pkg).error();
  auto value = std::make_shared<cachedPackage>();
  value->package = std::move(*pkg);
  value->sharedID = snapshot::ComputeSharedID(value->package.Files);
  for (const snapshot::File& f : value->package.Files) {
    auto [owner, personal] = snapshot::personal(f.Path);
    if (!personal) continue;
    if (f.Path.starts_with(kInboxPrefix) && f.Path.size() > kInboxPrefix.size() + owner.size()) {
      value->inboxes_.insert(owner);
    }
    value->owners.insert(std::move(owner));
  }
  {
    std::lock_guard lock(e->mu);
    e->generation = latest;
    e->built = started;
    e->value = value;
  }
  dropStale(e.get());
  return std::shared_ptr<const cachedPackage>(std::move(value));
}

void snapshotCache::dropStale(const entry* keep) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  for (auto& [name, e] : entries_) {
    if (e.get() == keep) continue;
    // A package past the reuse limit is never handed out again; only its memory is left.
    std::unique_lock held(e->mu, std::try_to_lock);
    if (held && e->value && now - e->built >= reuse_) e->value.reset();
  }
}

}  // namespace palvero::store
