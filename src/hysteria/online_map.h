// File: hysteria/online_map.h
//
// Devices online per user (auth id), as Hysteria2's /online reports them; a
// missing id means none. During a reconnect storm a map of tens of thousands
// of users is read, searched and dropped many times a second, so it is kept
// flat: the ids in a few blocks of text, the entries in one array sorted by
// id. A map is a handful of allocations, a lookup a binary search.
//
// Reads like a std::map<std::string_view, int64_t>: find(), at(),
// contains(), size(), iteration in id order over (id, count) pairs. The
// ids point into the map's own text and live as long as the map; a move
// keeps them where they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto {

class Hysteria2OnlineMap {
 public:
  using value_type = std::pair<std::string_view, int64_t>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  Hysteria2OnlineMap() = default;
  Hysteria2OnlineMap(std::initializer_list<value_type> entries);
  Hysteria2OnlineMap(const Hysteria2OnlineMap& other);
  Hysteria2OnlineMap& operator=(const Hysteria2OnlineMap& other);
  Hysteria2OnlineMap(Hysteria2OnlineMap&&) noexcept = default;
  Hysteria2OnlineMap& operator=(Hysteria2OnlineMap&&) noexcept = default;

  // Sets the count of `id`, adding it if it is missing. Ids that come in
  // order are added at the end; another one moves the entries after it.
  void insert_or_assign(std::string_view id, int64_t count);

  const_iterator find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != end(); }
  // Throws std::out_of_range for a missing id.
  int64_t at(std::string_view id) const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const Hysteria2OnlineMap& a, const Hysteria2OnlineMap& b) {
    return a.entries_ == b.entries_;
  }

  // Reads a whole answer: entries in any order, a later one of an id
  // replacing an earlier one, sorted once at the end (an answer already in
  // order, as Hysteria2 writes it, is only checked).
  class Builder {
   public:
    Builder();
    // The text of the ids to come, if known, so that it is one block.
    void Reserve(size_t entries, size_t id_bytes);
    void Add(std::string_view id, int64_t count);
    Hysteria2OnlineMap Finish() &&;

   private:
    std::vector<value_type> entries_;
    bool sorted_ = true;
    std::unique_ptr<Hysteria2OnlineMap> map_;  // a map cannot be held by value within its own class
  };

 private:
  // A copy of `id` in the map's own text.
  std::string_view Keep(std::string_view id);

  std::vector<value_type> entries_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_size_ = 0;  // of the last block
  size_t block_used_ = 0;  // of the last block
  size_t next_block_ = 0;  // the least size of the next block
};

}  // namespace kelto
