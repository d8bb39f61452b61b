// Keys → values, kept in the order each key was first put; the order in
// which the members of a reply come out. Putting a known key again changes
// its value in its place.
//
// Invariant: every key is in `entries_` once, and `position_` holds its place
// there and nothing else. Only the functions below change the two, so they
// stay in step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellumark {

template <typename Value>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, Value>;

  bool contains(std::string_view key) const { return position_.find(key) != position_.end(); }

  // The value of `key`; an unknown key is put last with a Value{}.
  Value& operator[](std::string_view key) { return *find_or_add(key).first; }

  // The same, with whether the key was new.
  std::pair<Value*, bool> find_or_add(std::string_view key) {
    auto it = position_.find(key);
    if (it != position_.end()) return {&entries_[it->second].second, false};
    position_.emplace(std::string(key), entries_.size());
    return {&entries_.emplace_back(std::string(key), Value{}).second, true};
  }

  // Makes room for `count` entries in all.
  void reserve(size_t count) {
    entries_.reserve(count);
    position_.reserve(count);
  }

  const std::vector<Entry>& entries() const { return entries_; }

  // Drops every entry whose key `keep` turns down; the rest keep their order.
  template <typename Keep>
  void keep_if(const Keep& keep) {
    OrderedMap kept;
    for (Entry& entry : entries_) {
      if (keep(entry.first)) kept[entry.first] = std::move(entry.second);
    }
    *this = std::move(kept);
  }

  // Puts the entries from place `first` on in the order of `places`, one for
  // each of them, lowest first; ties and the entries before `first` keep
  // their order.
  void order_from(size_t first, const std::vector<size_t>& places) {
    std::vector<size_t> order(places.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return places[a] < places[b]; });
    std::vector<Entry> tail;
    tail.reserve(order.size());
    for (size_t k : order) tail.push_back(std::move(entries_[first + k]));
    for (size_t k = 0; k < tail.size(); ++k) {
      position_[tail[k].first] = first + k;
      entries_[first + k] = std::move(tail[k]);
    }
  }

  // The entries in order, leaving the map empty.
  std::vector<Entry> take() {
    position_.clear();
    return std::exchange(entries_, {});
  }

 private:
  // Lets a string_view find a key without building a string.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> position_;
};

}  // namespace vellumark
