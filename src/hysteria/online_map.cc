/*
 * Stores a count per id as a vector of string_view pairs sorted by id, with the id text held in
 * blocks the map owns. Keep copies each id into the last block and starts a new one when it is
 * full; blocks are freed only with the map, so every view stays valid. insert_or_assign and find
 * keep and use that order through binary search. The Builder gathers entries into a heap-held map
 * and sorts and dedupes them once, in Finish.
 */
#include "hysteria/online_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelto {
namespace {

// Least size of a block; an id longer than this gets a block of exactly its own size.
constexpr size_t kBlockBytes = 64 * 1024;

bool IdBefore(const Hysteria2OnlineMap::value_type& entry, std::string_view id) {
  return entry.first < id;
}

}  // namespace

Hysteria2OnlineMap::Hysteria2OnlineMap(std::initializer_list<value_type> entries) {
  Builder builder;
  for (const value_type& entry : entries) builder.Add(entry.first, entry.second);
  *this = std::move(builder).Finish();
}

Hysteria2OnlineMap::Hysteria2OnlineMap(const Hysteria2OnlineMap& other) {
  size_t id_bytes = 0;
  for (const value_type& entry : other.entries_) id_bytes += entry.first.size();
  // Makes the first block Keep allocates large enough for every id of the source, so the copy's
  // text takes one allocation.
  next_block_ = id_bytes;
  entries_.reserve(other.entries_.size());
  for (const value_type& entry : other.entries_) entries_.emplace_back(Keep(entry.first), entry.second);
}

Hysteria2OnlineMap& Hysteria2OnlineMap::operator=(const Hysteria2OnlineMap& other) {
  if (this != &other) *this = Hysteria2OnlineMap(other);
  return *this;
}

std::string_view Hysteria2OnlineMap::Keep(std::string_view id) {
  // Empty ids use no block space and point at a static literal.
  if (id.empty()) return std::string_view("", 0);
  if (blocks_.empty() || id.size() > block_size_ - block_used_) {
    // Example: with next_block_ at 0, a 10-byte id gets a 65536-byte block and a 70000-byte id a
    // 70000-byte one; a reserved size counts for one block only.
    block_size_ = std::max({id.size(), next_block_, kBlockBytes});
    block_used_ = 0;
    next_block_ = 0;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
  }
  char* at = blocks_.back().get() + block_used_;
  std::memcpy(at, id.data(), id.size());
  block_used_ += id.size();
  return std::string_view(at, id.size());
}

void Hysteria2OnlineMap::insert_or_assign(std::string_view id, int64_t count) {
  // Ids that arrive in increasing order are appended without a search or any shifting of entries.
  if (entries_.empty() || entries_.back().first < id) {
    entries_.emplace_back(Keep(id), count);
    return;
  }
  auto place = std::lower_bound(entries_.begin(), entries_.end(), id, IdBefore);
  // An id already present keeps its stored text; only the count changes.
  if (place != entries_.end() && place->first == id) {
    place->second = count;
    return;
  }
  entries_.emplace(place, Keep(id), count);
}

Hysteria2OnlineMap::const_iterator Hysteria2OnlineMap::find(std::string_view id) const {
  auto place = std::lower_bound(entries_.begin(), entries_.end(), id, IdBefore);
  return place != entries_.end() && place->first == id ? place : entries_.end();
}

int64_t Hysteria2OnlineMap::at(std::string_view id) const {
  auto place = find(id);
  if (place == end()) throw std::out_of_range("Hysteria2OnlineMap::at: no such id");
  return place->second;
}

Hysteria2OnlineMap::Builder::Builder() : map_(std::make_unique<Hysteria2OnlineMap>()) {}

void Hysteria2OnlineMap::Builder::Reserve(size_t entries, size_t id_bytes) {
  entries_.reserve(entries);
  if (map_->blocks_.empty()) map_->next_block_ = id_bytes;
}

void Hysteria2OnlineMap::Builder::Add(std::string_view id, int64_t count) {
  // A repeated id also clears sorted_, so that Finish removes the duplicate.
  if (sorted_ && !entries_.empty() && !(entries_.back().first < id)) sorted_ = false;
  entries_.emplace_back(map_->Keep(id), count);
}

Hysteria2OnlineMap Hysteria2OnlineMap::Builder::Finish() && {
  if (!sorted_) {
    // Equal ids keep the order they came in; the last of each run stays.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    auto kept = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      auto next = std::next(it);
      // Example: after sorting, (a,2) (b,1) (b,3) keeps (a,2) and (b,3), the last entry of each
      // run.
      if (next != entries_.end() && next->first == it->first) continue;
      *kept++ = *it;
    }
    entries_.erase(kept, entries_.end());
  }
  map_->entries_ = std::move(entries_);
  // The ids point into blocks held through unique_ptr, so moving the map out leaves them valid.
  Hysteria2OnlineMap map = std::move(*map_);
  return map;
}

}  // namespace kelto
