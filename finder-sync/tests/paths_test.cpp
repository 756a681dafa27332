/*
 * Tables of inputs and results fix how paths are cleaned, split, joined and compared.
 * standardizedPath gives the form without a trailing slash, and the splitting and containment
 * cases are written in that form. Joining a parent and a last name restores the path, except at
 * the root.
 */
#include "vorn/finder_sync/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::finder_sync {
namespace {

TEST(StandardizedPath, Table) {
  // In "/a/b/../../..", the first two ".." remove b and a, and the third finds nothing left and
  // stays at "/". An empty path gives the root too.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/", "/"},
      {"", "/"},
      {"/Volumes/Drive", "/Volumes/Drive"},
      {"/Volumes/Drive/", "/Volumes/Drive"},          // no trailing slash
      {"//Volumes///Drive//a", "/Volumes/Drive/a"},   // repeated slashes collapse
      {"/Volumes/./Drive/.", "/Volumes/Drive"},
      {"/Volumes/Drive/a/../b", "/Volumes/Drive/b"},
      {"/a/b/../../..", "/"},                         // ".." never climbs above the root
      {"/../a", "/a"},
      {"/a/..b/c..", "/a/..b/c.."},                   // only whole components are special
      {"/a/.../b", "/a/.../b"},
      {"/Volumes/Drive/R\u00e9sum\u00e9 \u2014 draft", "/Volumes/Drive/R\u00e9sum\u00e9 \u2014 draft"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(standardizedPath(in), want) << in;
}

TEST(PathParts, ParentLastAndChild) {
  struct Case {
    std::string path, parent, last;
  };
  // The root is its own parent and has an empty last name, so a loop that climbs by parentPath
  // must stop at "/".
  const std::vector<Case> cases{
      {"/", "/", ""},
      {"/a", "/", "a"},
      {"/a/b", "/a", "b"},
      {"/Volumes/Drive/x y.txt", "/Volumes/Drive", "x y.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
    EXPECT_EQ(lastComponent(c.path), c.last) << c.path;
    // A child of its parent is the path again (the root has no parent of its own).
    if (c.path != "/") {
      EXPECT_EQ(childPath(c.parent, c.last), c.path) << c.path;
    }
  }
  EXPECT_EQ(childPath("/", "a"), "/a");
  // A slash is added only when the parent does not already end in one.
  EXPECT_EQ(childPath("/a/", "b"), "/a/b");
}

TEST(PathBelow, WithinAndStrictlyBelow) {
  struct Case {
    std::string path, root;
    bool within, below;
  };
  // The two answers differ only where path and root are equal. "/Volumes/Drive2" begins with the
  // root's text, but the next character is "2" rather than a slash, so it lies outside.
  const std::vector<Case> cases{
      {"/Volumes/Drive", "/Volumes/Drive", true, false},
      {"/Volumes/Drive/a", "/Volumes/Drive", true, true},
      {"/Volumes/Drive/a/b", "/Volumes/Drive", true, true},
      {"/Volumes/Drive2", "/Volumes/Drive", false, false},  // a longer name is no child
      {"/Volumes/Driv", "/Volumes/Drive", false, false},
      {"/Volumes", "/Volumes/Drive", false, false},
      {"/a", "/", true, true},
      {"/", "/", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
    EXPECT_EQ(pathBelow(c.path, c.root), c.below) << c.path << " below " << c.root;
  }
}

}  // namespace
}  // namespace vorn::finder_sync
