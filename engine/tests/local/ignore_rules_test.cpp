// The matcher against git itself: every answer is checked with `git check-ignore --no-index` over
// the same rules and the same files and folders on disk, with no global or system config.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "vorn/engine/ignore_rules.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

struct Probe {
  std::string path;
  bool is_dir = false;
};

struct Case {
  std::string name;
  std::string gitignore;  // the file as written
  std::vector<Probe> probes;
};

// Paths that git reports as ignored, or none when git is missing.
std::optional<std::set<std::string>> git_ignored(const std::filesystem::path& repo, const std::string& gitignore,
                                                 const std::vector<Probe>& probes) {
  std::filesystem::create_directories(repo);
  std::ofstream(repo / ".gitignore", std::ios::binary) << gitignore;
  for (const auto& p : probes) {
    if (p.is_dir) {
      std::filesystem::create_directories(repo / p.path);
    } else {
      std::filesystem::create_directories((repo / p.path).parent_path());
      std::ofstream(repo / p.path) << "x";
    }
  }
  std::ofstream list(repo / ".probes");
  for (const auto& p : probes) list << p.path << "\n";
  list.close();
  const std::string cmd = "cd '" + repo.string() +
                          "' && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git init -q . "
                          "> /dev/null 2>&1 && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                          "git -c core.quotepath=off check-ignore --no-index --stdin < .probes 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::set<std::string> out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.insert(line);
  }
  const int rc = ::pclose(f);
  if (WIFEXITED(rc) && WEXITSTATUS(rc) > 1) return std::nullopt;  // 1 means nothing ignored
  return out;
}

IgnoreRules build(const std::string& gitignore) {
  IgnoreRulesBuilder b;
  for (const auto& line : ignore::rule_lines(gitignore)) b.add_line(line);
  auto r = b.build();
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : IgnoreRules();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"plain name at any depth", "foo\n", {{"foo"}, {"a/foo"}, {"a/b/foo", true}, {"afoo"}, {"foo.txt"}}},
      {"leading slash anchors", "/foo\n", {{"foo"}, {"a/foo"}}},
      {"middle slash anchors", "a/b\n", {{"a/b"}, {"x/a/b"}, {"a/bc"}}},
      {"an anchored folder takes its contents", "d/e\n", {{"d/e", true}, {"d/e/f"}, {"x/d/e/f"}}},
      {"folder only", "build/\n", {{"build", true}, {"build/out.o"}, {"src/build", true}, {"other/build"}}},
      {"folder only is not a file", "logs/\n", {{"logs"}, {"x/logs"}}},
      {"star stays in a component", "*.o\n", {{"a.o"}, {"d/b.o"}, {"a.o.txt"}, {"o"}}},
      {"question mark", "a?c\n", {{"abc"}, {"ac"}, {"abbc"}, {"x/azc"}}},
      {"classes", "[ab]x\n[!c]y\n[0-9]z\n", {{"ax"}, {"cx"}, {"dy"}, {"cy"}, {"5z"}, {"qz"}}},
      {"leading double star", "**/cache\n", {{"cache"}, {"a/cache"}, {"a/b/cache", true}, {"xcache"}}},
      {"trailing double star", "out/**\n", {{"out", true}, {"out/a"}, {"out/c/b"}, {"x/out/a"}}},
      {"middle double star", "a/**/b\n", {{"a/b"}, {"a/x/b"}, {"a/x/y/b"}, {"ab"}, {"c/a/b"}}},
      {"double star inside a name", "a**b\n", {{"ab"}, {"axxb"}, {"a/b"}}},
      {"negation re-includes", "*.log\n!keep.log\n", {{"a.log"}, {"keep.log"}, {"d/keep.log"}}},
      {"later line wins", "!x\nx\n", {{"x"}}},
      {"no re-include below an ignored folder", "tmp/\n!tmp/keep\n", {{"tmp", true}, {"tmp/keep"}}},
      {"comments and blank lines", "# foo\n\n  \nbar\n", {{"# foo"}, {"foo"}, {"bar"}}},
      {"escaped hash and bang", "\\#tag\n\\!bang\n", {{"#tag"}, {"!bang"}}},
      {"trailing spaces are dropped", "sp   \n", {{"sp"}, {"sp   "}}},
      {"an escaped trailing space stays", "tail\\ \n", {{"tail "}, {"tail"}}},
      {"carriage returns", "cr\r\nlf\n", {{"cr"}, {"lf"}}},
      {"escaped star", "st\\*r\n", {{"st*r"}, {"star"}}},
      {"dots and pluses are literal", "a.b+c\n", {{"a.b+c"}, {"aXb+c"}, {"a.bbc"}}},
      {"star alone", "*\n!important\n", {{"x"}, {"d", true}, {"important"}}},
      {"non-ascii names", "caf\xc3\xa9\n", {{"caf\xc3\xa9"}, {"cafe"}}},
      {"case matters", "Makefile\n", {{"Makefile"}, {"makefile"}}},
  };
  return all;
}

TEST(IgnoreRules, AgreesWithGitCheckIgnore) {
  vorn::testing::TempDir tmp;
  int n = 0;
  for (const auto& c : cases()) {
    const auto repo = std::filesystem::path(tmp.path()) / std::to_string(n++);
    auto git = git_ignored(repo, c.gitignore, c.probes);
    if (!git) GTEST_SKIP() << "git check-ignore is not available";
    const IgnoreRules rules = build(c.gitignore);
    for (const auto& p : c.probes) {
      EXPECT_EQ(rules.matches(p.path, p.is_dir), git->contains(p.path))
          << c.name << ": " << p.path << (p.is_dir ? " (folder)" : "");
    }
  }
}

TEST(IgnoreRules, NothingIsIgnoredWithoutRulesAndTheRootNever) {
  IgnoreRules none;
  EXPECT_FALSE(none.matches("a", false));
  EXPECT_EQ(none.size(), 0u);
  const IgnoreRules all = build("*\n");
  EXPECT_FALSE(all.matches("", true));
  EXPECT_TRUE(all.matches("a", false));
}

TEST(IgnoreRules, MalformedLinesAreRefusedAndCounted) {
  struct Line {
    std::string text;
    bool accepted;
  };
  const Line lines[] = {
      {"ok", true},       {"", false},      {"# note", false}, {"[abc", false}, {"back\\", false},
      {"/", false},       {"!", false},     {"a[[:alpha:]]", true}, {"[[:nope:]]", false}, {"dir/", true},
  };
  IgnoreRulesBuilder b;
  for (const auto& l : lines) EXPECT_EQ(b.add_line(l.text), l.accepted) << l.text;
  auto r = b.build();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
}

TEST(IgnoreRules, RuleLinesSplitTrimAndSkip) {
  EXPECT_EQ(ignore::rule_lines("a\r\n b \n#c\n\n\\#d\ne\\ \nlast"),
            (std::vector<std::string>{"a", " b", "\\#d", "e\\ ", "last"}));
  EXPECT_EQ(ignore::rule_lines(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::engine
