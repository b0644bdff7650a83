#include "hysteria/online_map.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using Entries = std::vector<std::pair<std::string, int64_t>>;

Entries EntriesOf(const Hysteria2OnlineMap& online) {
  Entries entries;
  for (const auto& [id, count] : online) entries.emplace_back(std::string(id), count);
  return entries;
}

TEST(Hysteria2OnlineMapTest, KeepsOneCountPerIdInIdOrder) {
  struct Case {
    const char* name;
    Entries added;  // in this order
    Entries expected;
  } cases[] = {
      {"nothing", {}, {}},
      {"in order", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"out of order", {{"c", 3}, {"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"an id again: the last count", {{"b", 1}, {"a", 7}, {"b", 2}, {"b", 3}}, {{"a", 7}, {"b", 3}}},
      {"the empty id", {{"x", 1}, {"", 4}}, {{"", 4}, {"x", 1}}},
      {"ids that are prefixes", {{"ab", 2}, {"a", 1}, {"abc", 3}}, {{"a", 1}, {"ab", 2}, {"abc", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hysteria2OnlineMap one_by_one;
    Hysteria2OnlineMap::Builder builder;
    for (const auto& [id, count] : c.added) {
      one_by_one.insert_or_assign(id, count);
      builder.Add(id, count);
    }
    const Hysteria2OnlineMap built = std::move(builder).Finish();
    EXPECT_EQ(EntriesOf(one_by_one), c.expected);
    EXPECT_EQ(EntriesOf(built), c.expected);
    EXPECT_EQ(one_by_one, built);
    for (const auto& [id, count] : c.expected) {
      ASSERT_NE(built.find(id), built.end()) << id;
      EXPECT_EQ(built.find(id)->second, count);
      EXPECT_EQ(built.at(id), count);
    }
    EXPECT_EQ(built.find("missing"), built.end());
    EXPECT_FALSE(built.contains("missing"));
    EXPECT_THROW(built.at("missing"), std::out_of_range);
  }
}

// The ids point into the map's own text: a copy has its own, a move takes
// it along, and neither depends on the text it was given.
TEST(Hysteria2OnlineMapTest, IdsLiveAsLongAsTheirMap) {
  Hysteria2OnlineMap copy;
  Hysteria2OnlineMap moved;
  {
    Hysteria2OnlineMap original;
    std::string id;
    // More text than one block, so that the ids span several.
    for (int i = 0; i < 20'000; ++i) {
      id = "user-" + std::to_string(100'000 + i);
      original.insert_or_assign(id, i % 4);
      id.assign(id.size(), '?');  // the caller's text changes after the call
    }
    copy = original;
    moved = std::move(original);
  }
  ASSERT_EQ(copy.size(), 20'000u);
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(copy.at("user-100000"), 0);
  EXPECT_EQ(moved.at("user-119999"), 3);
  Hysteria2OnlineMap small{{"b", 2}, {"a", 1}};
  Hysteria2OnlineMap assigned;
  assigned = small;
  small.insert_or_assign("c", 3);
  EXPECT_EQ(EntriesOf(assigned), (Entries{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(EntriesOf(small), (Entries{{"a", 1}, {"b", 2}, {"c", 3}}));
}

}  // namespace
}  // namespace kelto
