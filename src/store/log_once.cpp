/*
 * Remembers a limited number of problems, in a set for lookup and a queue for their age, both
 * changed under one lock.
 */
#include "store/log_once.h"

namespace palvero::store {

bool LogOnce::First(std::string_view workspace, std::string_view entry, std::string_view problem) {
  std::string key;
  key.reserve(workspace.size() + entry.size() + problem.size() + 2);
  // The NUL between the parts keeps "a" + "bc" apart from "ab" + "c".
  key.append(workspace).append(1, '\0').append(entry).append(1, '\0').append(problem);
  std::lock_guard lock(mu_);
  if (!seen_.insert(key).second) return false;
  order_.push_back(std::move(key));
  while (order_.size() > limit_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

size_t LogOnce::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace palvero::store
