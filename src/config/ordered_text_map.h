// A small map from text to text that keeps its keys in insertion order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trel {

/// Map from text to text iterated in the order keys were first inserted. Replacing a
/// value keeps the key's place; removing a key and setting it again moves it to the end.
class OrderedTextMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  /// True when `key` is present.
  bool contains(std::string_view key) const { return find(key) != entries_.end(); }

  /// The value of `key`, or nothing.
  std::optional<std::string> get(std::string_view key) const {
    auto it = find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  /// Sets `key` to `value`, keeping the key's place when it is present, else appending it.
  void set(std::string_view key, std::string value) {
    auto it = findMutable(key);
    if (it != entries_.end()) {
      it->second = std::move(value);
    } else {
      entries_.emplace_back(std::string(key), std::move(value));
    }
  }

  /// Adds `key` only when it is absent; true when it was added.
  bool setIfAbsent(std::string_view key, std::string value) {
    if (contains(key)) return false;
    entries_.emplace_back(std::string(key), std::move(value));
    return true;
  }

  /// Removes `key`; true when it was present.
  bool remove(std::string_view key) {
    auto it = findMutable(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  /// Number of keys.
  std::size_t size() const { return entries_.size(); }
  /// True when there is no key.
  bool empty() const { return entries_.empty(); }
  /// Entries in insertion order.
  const_iterator begin() const { return entries_.begin(); }
  /// End of the entries.
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const OrderedTextMap&, const OrderedTextMap&) = default;

 private:
  const_iterator find(std::string_view key) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  }
  std::vector<Entry>::iterator findMutable(std::string_view key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  }

  std::vector<Entry> entries_;
};

}  // namespace trel
