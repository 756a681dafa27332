// Gitignore rules, matched the way git matches them against paths below one root: standard
// syntax, case-sensitive, every pattern anchored at the volume root ("/" + the relative path).
//
// Rules come from other devices (the drive's root .gitignore), so they are compiled to RE2 and
// matched as one set: the time per path stays linear in its length whatever the patterns, with no
// backtracking. The last rule that matches decides, so a later "!" line re-includes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vorn::engine {

class IgnoreRules;

class IgnoreRulesBuilder {
 public:
  // Adds one pattern line; false (and nothing added) for a line that holds no rule (empty, a
  // comment) or that is malformed (an unclosed "[", a trailing lone backslash).
  bool add_line(std::string_view line);
  // Compiles what was added; the RE2 error's text when the set does not build.
  [[nodiscard]] std::expected<IgnoreRules, std::string> build() const;
  std::size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    std::string regex;
    bool negated = false;
    bool dir_only = false;
  };
  std::vector<Rule> rules_;
  friend class IgnoreRules;
};

class IgnoreRules {
 public:
  IgnoreRules();  // matches nothing
  IgnoreRules(IgnoreRules&&) noexcept;
  IgnoreRules& operator=(IgnoreRules&&) noexcept;
  ~IgnoreRules();

  // Whether the path (relative to the root, components joined with "/", no leading "/") or one
  // of its parent folders is ignored; the path itself is a folder when `is_dir` says so, its
  // parents always are. The empty path (the root) never is.
  bool matches(std::string_view path, bool is_dir) const;
  // The rules' own answer for exactly this path, parents not considered.
  bool matches_here(std::string_view path, bool is_dir) const;
  std::size_t size() const;

 private:
  struct Compiled;
  explicit IgnoreRules(std::unique_ptr<Compiled> c);
  std::unique_ptr<Compiled> c_;
  friend class IgnoreRulesBuilder;
};

namespace ignore {

// The lines of a .gitignore text as rules see them: split at line feeds, one carriage return
// before a line feed dropped, trailing white space removed (a space escaped with a backslash
// stays), empty lines and "#" comments left out.
std::vector<std::string> rule_lines(std::string_view text);

// A gitignore pattern (without "!" or a trailing "/" handling) as an RE2 expression over
// "/"-rooted paths, or none when the pattern is malformed.
std::optional<std::string> pattern_regex(std::string_view pattern, bool anchored);

}  // namespace ignore

}  // namespace vorn::engine
