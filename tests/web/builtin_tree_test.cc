// The built-in file tree: exact names, implied directories and listings.
#include "web/builtin_tree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::web {
namespace {

// "name" or "name/" per entry, joined by blanks.
std::string Names(const std::vector<DirEntry>& listing) {
  std::string text;
  for (const DirEntry& entry : listing) {
    if (!text.empty()) text += " ";
    text += entry.name + (entry.is_directory ? "/" : "");
  }
  return text;
}

const BuiltinFile kFiles[] = {
    {"dist/index.html", "first", 1},
    {"dist/assets/a.js", "a", 2},
    {"dist/assets/a/deep.js", "deep", 3},
    {"dist/assets/a0.css", "a0", 4},
    {"dist/assets/b/c/d.txt", "d", 5},
    {"dist/index.html", "second", 6},  // a repeated name keeps its first file
};

TEST(BuiltinTree, FindsExactFileNamesOnly) {
  const BuiltinTree tree(kFiles);
  EXPECT_EQ(tree.size(), 5u);
  const BuiltinTree::Entry* index = tree.Find("dist/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->file.bytes, "first");
  EXPECT_EQ(index->file.modified_unix, 1);
  EXPECT_EQ(index->etag, EntityTag("first"));

  for (const char* name : {"dist/assets", "dist/assets/", "dist/index.htm", "/dist/index.html",
                           "dist/assets/a", "index.html", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tree.Find(name), nullptr);
  }
}

TEST(BuiltinTree, DirectoriesAreImpliedByTheNamesBelowThem) {
  const BuiltinTree tree(kFiles);
  for (const char* name : {"dist", "dist/", "dist/assets", "dist/assets/", "dist/assets/a",
                           "dist/assets/b/c"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(tree.IsDirectory(name));
  }
  for (const char* name : {"dist/index.html", "dist/assets/a.js", "dist/asset", "dist/assets/b/c/d",
                           "nothing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(tree.IsDirectory(name));
  }
  EXPECT_FALSE(BuiltinTree().IsDirectory("dist"));
}

TEST(BuiltinTree, ListsDirectEntriesInNameOrder) {
  const BuiltinTree tree(kFiles);
  EXPECT_EQ(Names(tree.List("dist")), "assets/ index.html");
  EXPECT_EQ(Names(tree.List("dist/assets/")), "a/ a.js a0.css b/");
  EXPECT_EQ(Names(tree.List("dist/assets/b")), "c/");
  EXPECT_EQ(Names(tree.List("dist/index.html")), "");
  EXPECT_EQ(Names(tree.List("dist/ass")), "");
}

TEST(EntityTag, QuotedAndDifferentForDifferentBytes) {
  const std::string tag = EntityTag("abc");
  // SHA-256 of "abc" starts ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(tag, "\"ba7816bf8f01cfea414140de5dae2223\"");
  EXPECT_NE(EntityTag("abd"), tag);
  EXPECT_EQ(EntityTag(""), "\"e3b0c44298fc1c149afbf4c8996fb924\"");
}

}  // namespace
}  // namespace kelto::web
