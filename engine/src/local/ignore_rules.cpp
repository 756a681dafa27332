/*
 * Turns .gitignore-style lines into regular expressions and decides whether a path is ignored. The
 * builder parses each line into a rule, and build loads the rules into two RE2 sets, one for
 * folders and one for files. A lookup puts a slash before the path, gathers the rules that match
 * and lets the last of them decide. Parent folders are tested before the path itself, so an
 * ignored folder settles everything below it.
 */
#include "vorn/engine/ignore_rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <optional>

#include "vorn/base/utf8.h"

namespace vorn::engine {

namespace ignore {

namespace {

// Escapes ASCII punctuation so that a dot or plus stands for itself. Bytes from 0x80 up pass
// through unescaped, which keeps a multi-byte UTF-8 character in one piece.
void quote_into(std::string& out, char c) {
  const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '/' || static_cast<unsigned char>(c) >= 0x80;
  if (!plain) out.push_back('\\');
  out.push_back(c);
}

// One character of a bracket expression, escaped for an RE2 class.
void class_char_into(std::string& out, char c) {
  if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') out.push_back('\\');
  out.push_back(c);
}

// The only names accepted between [: and :]. Another name rejects the whole pattern.
constexpr std::string_view posix_classes[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                              "lower", "print", "punct", "space", "upper", "xdigit"};

// A bracket expression starting at p[i] == '['; the index after its ']' or none when unclosed.
std::optional<std::size_t> bracket_into(std::string& out, std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  bool negated = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negated = true;
    ++j;
  }
  std::string body;
  bool first = true;
  while (j < p.size()) {
    char c = p[j];
    // A closing bracket in first place is a literal, so []a] matches either a bracket or an a.
    if (c == ']' && !first) break;
    first = false;
    if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const auto end = p.find(":]", j + 2);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view name = p.substr(j + 2, end - (j + 2));
      if (std::find(std::begin(posix_classes), std::end(posix_classes), name) == std::end(posix_classes)) {
        return std::nullopt;
      }
      body += "[:";
      body += name;
      body += ":]";
      j = end + 2;
      continue;
    }
    if (c == '\\') {
      if (j + 1 >= p.size()) return std::nullopt;
      c = p[++j];
    }
    // A range keeps its dash; anything else is a literal.
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      char hi = p[j + 2];
      std::size_t next = j + 3;
      // The upper end may be escaped as well, which takes up one more character of the pattern.
      if (hi == '\\') {
        if (j + 3 >= p.size()) return std::nullopt;
        hi = p[j + 3];
        next = j + 4;
      }
      if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(c)) {
        // An empty range matches nothing in git; keep the class valid and empty of that range.
        j = next;
        continue;
      }
      class_char_into(body, c);
      body.push_back('-');
      class_char_into(body, hi);
      j = next;
      continue;
    }
    class_char_into(body, c);
    ++j;
  }
  if (j >= p.size()) return std::nullopt;  // unclosed
  if (negated) {
    // The slash is excluded too, so that [!a] cannot match across a folder boundary.
    out += "[^/";
    out += body;
    out += ']';
  } else if (body.empty()) {
    // The body is empty when it held nothing but reversed ranges, as in [z-a], and an empty pair
    // of brackets would not be a valid class.
    out += "[^\\x00-\\x{10FFFF}]";  // matches nothing
  } else {
    out += '[';
    out += body;
    out += ']';
  }
  return j + 1;
}

}  // namespace

std::optional<std::string> pattern_regex(std::string_view p, bool anchored) {
  std::string out = anchored ? "/" : "(?:.*/)?";
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      quote_into(out, p[i + 1]);
      i += 2;
    } else if (c == '*') {
      std::size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      const bool two = j - i >= 2;
      const bool starts_component = i == 0 || p[i - 1] == '/';
      if (two && starts_component && j < p.size() && p[j] == '/') {
        out += "(?:.*/)?";  // "**/": any number of folders, none included
        i = j + 1;
      } else if (two && starts_component && j == p.size()) {
        out += ".*";  // "/**" at the end: everything inside
        i = j;
      } else {
        out += "[^/]*";
        i = j;
      }
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      auto next = bracket_into(out, p, i);
      if (!next) return std::nullopt;
      i = *next;
    } else {
      quote_into(out, c);
      ++i;
    }
  }
  return out;
}

// Text that ends without a newline still yields its last line. Empty text, or the piece after a
// final newline, makes an empty line that is dropped below.
std::vector<std::string> rule_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing white space goes, except a space kept by a backslash before it.
    std::size_t keep = line.size();
    while (keep > 0) {
      const unsigned char ch = static_cast<unsigned char>(line[keep - 1]);
      // Only ASCII white space is trimmed; a byte of a longer UTF-8 character ends the trimming.
      if (ch >= 0x80 || !base::utf8::is_white_space(ch)) break;
      std::size_t slashes = 0;
      while (keep - 1 > slashes && line[keep - 2 - slashes] == '\\') ++slashes;
      // An odd run of backslashes means the last one escapes the space. With one backslash the
      // space stays; with two they escape each other and the space goes.
      if (slashes % 2 == 1) break;
      --keep;
    }
    line = line.substr(0, keep);
    if (!line.empty() && line.front() != '#') lines.emplace_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace ignore

// Returns false when the line adds no rule, whether it is blank, a comment or a pattern that
// cannot be translated.
bool IgnoreRulesBuilder::add_line(std::string_view line) {
  // Trailing spaces go unless escaped, as in a .gitignore file.
  while (!line.empty() && line.back() == ' ') {
    std::size_t slashes = 0;
    while (line.size() >= slashes + 2 && line[line.size() - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  if (line.empty() || line.front() == '#') return false;
  Rule rule;
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  // The folder slash has to go before the anchoring test below: build/ then has no slash left and
  // matches at any depth, while a/build/ keeps one and is tied to the root.
  if (!line.empty() && line.back() == '/') {
    // A trailing slash that is not escaped names folders only.
    std::size_t slashes = 0;
    while (line.size() >= slashes + 2 && line[line.size() - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
  }
  if (line.empty()) return false;
  // A slash at the start or in the middle anchors the pattern at the root.
  const bool anchored = line.find('/') != std::string_view::npos;
  // The anchored expression supplies its own leading slash.
  if (line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return false;
  auto regex = ignore::pattern_regex(line, anchored);
  if (!regex) return false;
  rule.regex = std::move(*regex);
  rules_.push_back(std::move(rule));
  return true;
}

// Both sets are anchored at both ends, so a rule must match the whole path, not a part of it. A
// default-made object has any false and its sets are not compiled, so any must be checked before
// matching.
struct IgnoreRules::Compiled {
  Compiled() : all(options(), RE2::ANCHOR_BOTH), files(options(), RE2::ANCHOR_BOTH) {}
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    // Lets the dot match a newline, which a file name may contain.
    o.set_dot_nl(true);
    o.set_max_mem(std::int64_t{256} << 20);
    return o;
  }
  RE2::Set all;    // every rule: what a folder is tested against
  RE2::Set files;  // the rules that are not for folders only
  std::vector<int> file_index;  // files' index → the rule's index
  std::vector<bool> negated;
  bool any = false;
};

std::expected<IgnoreRules, std::string> IgnoreRulesBuilder::build() const {
  auto c = std::make_unique<IgnoreRules::Compiled>();
  std::string error;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    // The number in the message counts accepted rules, not lines of the source text.
    if (c->all.Add(r.regex, &error) < 0) return std::unexpected("rule " + std::to_string(i + 1) + ": " + error);
    if (!r.dir_only) {
      if (c->files.Add(r.regex, &error) < 0) return std::unexpected("rule " + std::to_string(i + 1) + ": " + error);
      // Must go along with each Add to files, whose indexes count up from 0. With the rules a/, b,
      // c/, d the list is {1, 3}, so hit 1 in files is rule 3.
      c->file_index.push_back(static_cast<int>(i));
    }
    c->negated.push_back(r.negated);
  }
  c->any = !rules_.empty();
  if (c->any) {
    if (!c->all.Compile()) return std::unexpected(std::string("the rules are too large to compile"));
    // With folder-only rules the files set stays uncompiled; matches_here makes the same emptiness
    // check before using it.
    if (!c->file_index.empty() && !c->files.Compile()) {
      return std::unexpected(std::string("the rules are too large to compile"));
    }
  }
  return IgnoreRules(std::move(c));
}

IgnoreRules::IgnoreRules() : c_(std::make_unique<Compiled>()) {}
IgnoreRules::IgnoreRules(std::unique_ptr<Compiled> c) : c_(std::move(c)) {}
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;
IgnoreRules::~IgnoreRules() = default;

std::size_t IgnoreRules::size() const { return c_->negated.size(); }

// Tests this one path without its parents. The highest rule index among the hits wins, whatever
// order they come in: with *.log and then !keep.log, keep.log hits 0 and 1, rule 1 is negated, and
// the file is not ignored. The buffers are per thread, so calls reuse their memory without sharing
// it.
bool IgnoreRules::matches_here(std::string_view path, bool is_dir) const {
  if (!c_->any || path.empty()) return false;
  thread_local std::string rooted;
  rooted.assign(1, '/');
  rooted.append(path);
  thread_local std::vector<int> hits;
  hits.clear();
  int last = -1;
  if (is_dir) {
    if (!c_->all.Match(rooted, &hits)) return false;
    for (int h : hits) last = std::max(last, h);
  } else {
    if (c_->file_index.empty() || !c_->files.Match(rooted, &hits)) return false;
    for (int h : hits) last = std::max(last, c_->file_index[static_cast<std::size_t>(h)]);
  }
  return last >= 0 && !c_->negated[static_cast<std::size_t>(last)];
}

// For a/b/c this tests a and a/b as folders, then a/b/c with the caller's is_dir.
bool IgnoreRules::matches(std::string_view path, bool is_dir) const {
  if (!c_->any || path.empty()) return false;
  // Once a folder is ignored nothing below it can be re-included, as in git.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (matches_here(path.substr(0, slash), true)) return true;
  }
  return matches_here(path, is_dir);
}

}  // namespace vorn::engine
