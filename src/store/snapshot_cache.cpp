/*
 * Shares one built package per workspace among callers and answers identifier, inbox, activity and
 * reply-byte questions from it. Get finds the workspace's entry, tests it under the entry's lock
 * and, when it is not current, builds under a separate build lock, so quick checks need not wait
 * for a slow build. The finished value is handed out as a shared pointer to const, so a caller can
 * go on using a package after the entry has moved to a newer one.
 */
#include "store/snapshot_cache.h"

#include "store/store.h"

namespace palvero::store {
namespace {

constexpr std::string_view kInboxPrefix = "inbox/";

}  // namespace

std::string CachedPackage::ViewID(std::string_view agent) const {
  if (owners.find(agent) == owners.end()) return shared_id;
  if (state_) return state_->ViewID(agent);
  return snapshot::ComputeViewID(package.Files, agent);
}

std::optional<std::string> CachedPackage::ViewIDAsBuilt(std::string_view agent) const {
  // shared_id was fixed when this package was built, so it needs no check against a file set that
  // has since moved on.
  if (owners.find(agent) == owners.end()) return shared_id;
  if (state_) return state_->ViewIDAsBuilt(agent);
  return snapshot::ComputeViewID(package.Files, agent);
}

bool CachedPackage::HasInbox(std::string_view agent) const {
  return inboxes_.find(agent) != inboxes_.end();
}

std::string CachedPackage::RecordedActivity(
    std::string_view agent, const std::function<base::Result<ActivityMap>()>& read_all,
    const std::function<std::string()>& read_one) const {
  // A read_all that returns an error still completes the call, so it is not tried again for this
  // package; activities_ stays empty and later calls go to read_one.
  std::call_once(activities_once_, [&] {
    if (auto all = read_all()) activities_ = std::move(*all);
  });
  if (activities_) {
    auto it = activities_->find(agent);
    // An agent missing from a successful read has no activity; read_one is not asked.
    return it == activities_->end() ? std::string() : it->second;
  }
  return read_one();
}

std::shared_ptr<const std::string> CachedPackage::ReplyBytes(const Encoder& encode) const {
  std::lock_guard lock(bytes_mu_);
  if (auto held = bytes_.lock()) return held;
  auto made = std::make_shared<const std::string>(encode(package));
  bytes_ = made;
  return made;
}

std::shared_ptr<const CachedPackage> SnapshotCache::CurrentLocked(Entry& e,
                                                                  uint64_t generation) const {
  // The limit itself is already too old: with 1000 ms, an age of 999 is reused and an age of 1000
  // is not.
  if (!e.value || e.generation != generation || now_() - e.built >= reuse_) return nullptr;
  return e.value;
}

base::Result<std::shared_ptr<const CachedPackage>> SnapshotCache::Get(Store& store,
                                                                      std::string_view workspace,
                                                                      const Builder& build) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(workspace);
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(workspace), std::make_shared<Entry>()).first;
    }
    e = it->second;
  }
  // Read before the build: a change during the build gives a newer generation, so the
  // result is not taken for current afterwards.
  const uint64_t generation = store.waits().ChangeGeneration(workspace);
  {
    std::lock_guard lock(e->mu);
    if (auto hit = CurrentLocked(*e, generation)) return hit;
  }
  std::lock_guard building(e->build_mu);
  // Another caller may have built while this one waited: its build read the generation
  // before it began, so it is current when no change came since.
  const uint64_t latest = store.waits().ChangeGeneration(workspace);
  {
    std::lock_guard lock(e->mu);
    if (auto hit = CurrentLocked(*e, latest)) return hit;
  }
  // Age counts from before the build, so a file edited while a slow build runs is not hidden for
  // longer than the limit.
  const Clock::time_point started = now_();
  auto built = build();
  if (!built) return std::move(built).error();
  auto value = std::make_shared<CachedPackage>();
  if (built->state) {
    const SnapshotState& state = *built->state;
    value->package.Workspace = state.workspace;
    value->package.SnapshotID = state.snapshot_id;
    value->shared_id = state.shared_id;
    value->owners = state.owners;
    value->inboxes_ = state.inboxes;
    value->state_ = std::move(built->state);
  } else {
    value->package = std::move(built->package);
    value->shared_id = snapshot::ComputeSharedID(value->package.Files);
  }
  for (const snapshot::File& f : value->package.Files) {
    auto [owner, personal] = snapshot::personal(f.Path);
    if (!personal) continue;
    // The size test asks for something after the owner: "inbox/plain" has 11 characters, 6 + 5,
    // and gives an owner but no inbox, while "inbox/builder/01.md" has 19, more than 6 + 7.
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
  DropStale(e.get());
  return std::shared_ptr<const CachedPackage>(std::move(value));
}

void SnapshotCache::DropStale(const Entry* keep) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  for (auto& [name, e] : entries_) {
    if (e.get() == keep) continue;
    // A package past the reuse limit is never handed out again; only its memory is left.
    std::unique_lock held(e->mu, std::try_to_lock);
    // An entry whose lock is taken is passed over, so this sweep does not wait while it holds mu_;
    // a later build's sweep can free it.
    if (held && e->value && now - e->built >= reuse_) e->value.reset();
  }
}

}  // namespace palvero::store
