/*
 * Holds the embedded files in a vector sorted by path, so that lookups, directory tests and
 * listings all start with a binary search. Listings then scan forward over the run of paths
 * sharing a directory prefix. The constructor sorts, drops repeated names and hashes each kept
 * file once; after that the tree is only read.
 */
#include "web/builtin_tree.h"

#include <algorithm>

#include <openssl/evp.h>

#include "util/crypto.h"

namespace kelto::web {
namespace {

// Compares an entry against a bare name, so std::lower_bound can search entries_ by path without
// building an Entry.
bool PathLess(const BuiltinTree::Entry& entry, std::string_view name) {
  return entry.file.path < name;
}

// "dist/assets" and "dist/assets/" both give "dist/assets/"; the root "" or
// "/" gives "".
std::string DirectoryPrefix(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // An empty prefix makes every path match starts_with, so the root covers the whole tree.
  if (name.empty()) return std::string();
  std::string prefix(name);
  prefix.push_back('/');
  return prefix;
}

}  // namespace

std::string EntityTag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Only the first 16 bytes of the digest are kept, which gives the 32 hex digits.
  return "\"" + EncodeHex(std::span<const uint8_t>(digest, std::min(length, 16u))) + "\"";
}

BuiltinTree::BuiltinTree(std::span<const BuiltinFile> files) {
  entries_.reserve(files.size());
  for (const BuiltinFile& file : files) entries_.push_back(Entry{file, std::string()});
  // A stable sort keeps files with equal paths in their input order, and std::unique keeps the
  // first of each run, so the file given first wins.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.file.path < b.file.path;
  });
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.file.path == b.file.path; }),
                 entries_.end());
  // Tags are computed after duplicates are dropped, so only kept files are hashed.
  for (Entry& entry : entries_) entry.etag = EntityTag(entry.file.bytes);
}

const BuiltinTree::Entry* BuiltinTree::Find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name, PathLess);
  if (it == entries_.end() || it->file.path != name) return nullptr;
  return &*it;
}

bool BuiltinTree::IsDirectory(std::string_view name) const {
  const std::string prefix = DirectoryPrefix(name);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), prefix, PathLess);
  // For "dist/assets" the prefix is "dist/assets/", and the first path not less than it starts
  // with it only when some file lies below. A file named exactly "dist/assets" sorts before the
  // prefix and does not count.
  return it != entries_.end() && it->file.path.starts_with(prefix);
}

std::vector<DirEntry> BuiltinTree::List(std::string_view name) const {
  const std::string prefix = DirectoryPrefix(name);
  std::vector<DirEntry> listing;
  for (auto it = std::lower_bound(entries_.begin(), entries_.end(), prefix, PathLess);
       it != entries_.end() && it->file.path.starts_with(prefix); ++it) {
    std::string_view rest = it->file.path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty()) continue;  // "dir//x": no name to list
    // Entries are sorted, so the files of one subdirectory come together.
    if (!listing.empty() && listing.back().name == element) continue;
    // A slash after the element means the element names a subdirectory, not a file.
    listing.push_back(DirEntry{std::string(element), slash != std::string_view::npos});
  }
  // Path order puts "a.js" before the directory "a" ('.' sorts before '/').
  std::sort(listing.begin(), listing.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return listing;
}

}  // namespace kelto::web
