// The repositories of a state file (the health book's, the run ledger's),
// found by name and address: those tracked now, in the order first tracked,
// and those the file held that no entry tracks (yet), in file order, kept
// so that the file does not forget them. Finding one costs the logarithm of
// their number, so that tracking ten thousand stays quick.
//
// Threads: none of its own; its owner's lock guards it.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::app {

template <typename Facts>
class RepoIndex {
 public:
  using Key = std::pair<std::string, std::string>;  // name and address

  // One repository read from the file; a later twin of a name and address
  // is dropped, as only the first was ever used.
  void add_untracked(Key key, Facts facts) {
    if (untracked_at_.count(key)) return;
    untracked_at_.emplace(std::move(key), untracked_.insert(untracked_.end(), std::move(facts)));
  }
  void clear_untracked() {
    untracked_.clear();
    untracked_at_.clear();
  }

  // The tracked repository of `key`; one the file held is tracked from now
  // on, and one it did not is made by `make(key)`. `added` is set when it
  // was not tracked before.
  template <typename Make>
  Facts& track(Key key, Make make, bool& added) {
    added = false;
    if (auto it = tracked_at_.find(key); it != tracked_at_.end()) return tracked_[it->second];
    added = true;
    if (auto it = untracked_at_.find(key); it != untracked_at_.end()) {
      tracked_.push_back(std::move(*it->second));
      untracked_.erase(it->second);
      untracked_at_.erase(it);
    } else {
      tracked_.push_back(make(key));
    }
    tracked_at_.emplace(std::move(key), tracked_.size() - 1);
    return tracked_.back();
  }

  // The tracked repository of `key`, or none.
  const Facts* find(const Key& key) const {
    auto it = tracked_at_.find(key);
    return it == tracked_at_.end() ? nullptr : &tracked_[it->second];
  }

  const std::vector<Facts>& tracked() const { return tracked_; }
  const std::list<Facts>& untracked() const { return untracked_; }

 private:
  std::vector<Facts> tracked_;
  std::map<Key, std::size_t> tracked_at_;  // index into tracked_
  std::list<Facts> untracked_;
  std::map<Key, typename std::list<Facts>::iterator> untracked_at_;
};

}  // namespace vandrel::app
