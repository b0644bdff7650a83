// File: web/builtin_tree.h
//
// A read-only file tree carried inside the executable: the built web console
// ("dist/index.html", "dist/assets/app-3f2a.js", ...). Names are full paths
// with '/' between elements; directories are implied by the names below them.
//
//   const BuiltinTree& tree = DistTree();
//   if (const BuiltinTree::Entry* page = tree.Find("dist/index.html")) Send(page->file.bytes);
//   for (const DirEntry& entry : tree.List("dist/assets")) ...
//
// The tree refers to the files' bytes and never copies them: they must
// outlive it (static data for DistTree(); tests keep their own).
//
// Thread-safe: a constructed tree is only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::web {

struct BuiltinFile {
  std::string_view path;  // "dist/assets/app-3f2a.js"
  std::string_view bytes;
  int64_t modified_unix = 0;  // seconds since the Unix epoch
};

// One element of a directory listing.
struct DirEntry {
  std::string name;  // the last path element
  bool is_directory = false;
};

class BuiltinTree {
 public:
  struct Entry {
    BuiltinFile file;
    std::string etag;  // strong entity tag of the bytes, quoted: "\"5d41...\""
  };

  // The empty tree.
  BuiltinTree() = default;
  // A tree of `files`; the views are kept, the bytes are not copied. Each
  // file's entity tag is computed here, once. A name given twice keeps its
  // first file.
  explicit BuiltinTree(std::span<const BuiltinFile> files);

  BuiltinTree(const BuiltinTree&) = delete;
  BuiltinTree& operator=(const BuiltinTree&) = delete;

  // The file of exactly this name, or null (a directory is no file).
  const Entry* Find(std::string_view name) const;

  // True when some file lies below `name` ("dist/assets" or "dist/assets/").
  bool IsDirectory(std::string_view name) const;

  // The entries directly below the directory `name` (with or without the
  // final '/'), sorted by name; empty when it is no directory.
  std::vector<DirEntry> List(std::string_view name) const;

  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;  // sorted by path
};

// The strong entity tag of `bytes`: 32 hexadecimal digits of their SHA-256,
// in double quotes.
std::string EntityTag(std::string_view bytes);

// The console built into this executable (empty when it was built without
// one). Defined by the generated source of cmake/EmbedDist.cmake.
const BuiltinTree& DistTree();

}  // namespace kelto::web
