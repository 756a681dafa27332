/*
 * Builds the names given to files that carry a conflict or recovery note, and reads such names
 * back into their parts. A note is made from the author's cleaned label or device short form, with
 * a date or a counter where needed, and `noted` sets it in parentheses before the extension within
 * a byte limit. `conflict_note` goes the other way, so its pattern table and word order have to
 * change together with the builders. `author_of` fills the Author that the builders ask for a name
 * and a date.
 */
#include "vorn/meta/rebase_names.h"

#include "vorn/base/utf8.h"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

namespace vorn::meta::rebase {
namespace {

constexpr char32_t replacement_char = 0xFFFD;

// One character decoded from UTF-8 at `at`, which moves past it. A byte that does not start a
// well-formed sequence (overlong forms and surrogates included) decodes as U+FFFD and moves one.
char32_t next_char(std::string_view s, std::size_t& at) {
  const base::utf8::Decoded d = base::utf8::decode_at(s, at);
  // Length zero means no well-formed character starts here; stepping one byte keeps the caller's
  // loop moving.
  if (d.length == 0) {
    ++at;
    return replacement_char;
  }
  at += d.length;
  return d.code_point;
}

void put_char(std::string& out, char32_t c) { base::utf8::append(out, static_cast<std::uint32_t>(c)); }

bool is_white_space(char32_t c) { return base::utf8::is_white_space(static_cast<std::uint32_t>(c)); }

// The control characters (general category Cc).
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// False for an empty word, so what a trailing space leaves behind is not taken for a counter.
bool all_ascii_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `w` has exactly the shape of `pattern`, where '9' stands for any ASCII digit.
bool shaped(std::string_view w, std::string_view pattern) {
  if (w.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (pattern[i] == '9' ? !(w[i] >= '0' && w[i] <= '9') : w[i] != pattern[i]) return false;
  }
  return true;
}

// Splits at each single space and keeps empty words: "a  b" gives "a", "" and "b", and an empty
// text gives one empty word, so the result is never empty. The words are views into `s`, whose
// bytes must outlive them.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> words;
  for (;;) {
    const std::size_t sp = s.find(' ');
    words.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return words;
    s.remove_prefix(sp + 1);
  }
}

std::string join(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

std::string who_or_short(const Author& author) {
  if (auto who = author.who()) return *std::move(who);
  return author.device.short_form();
}

std::string padded(std::int64_t value, std::size_t digits) {
  std::string s = std::to_string(value);
  if (s.size() < digits) s.insert(0, digits - s.size(), '0');
  return s;
}

// Days since 1970-01-01 to a proleptic Gregorian (year, month, day), by 400-year eras of
// 146097 days.
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// Counts years from 1 March, so a leap day falls at the end of its year and needs no special case.
// For z = 0 the shifted value is 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives
// day 1, month 1 and year 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);                    // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // `mp` is 0 for March and 11 for February; January and February belong to the next calendar
  // year, hence the 1 added below.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

namespace names {

std::int64_t utc(std::uint64_t) { return 0; }

// Gives valid UTF-8 whatever the input, since malformed bytes come out as U+FFFD. White space is
// tested before control characters because a tab or newline is both: it has to become a space, not
// vanish and join two words.
std::string clean_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t at = 0; at < label.size();) {
    const char32_t c = next_char(label, at);
    if (c == '/' || c == ':') {
      out.push_back('-');
    } else if (is_white_space(c)) {
      out.push_back(' ');
    } else if (!is_control(c)) {
      put_char(out, c);
    }
  }
  return out;
}

std::string conflict_name(std::string_view name, const Author& author, std::uint32_t n) {
  std::string note = "conflict from " + who_or_short(author);
  // The first name has no number and n = 1 gives " 2". The sum is made in 64 bits so that the
  // largest `n` does not wrap to 0.
  if (n > 0) note += " " + std::to_string(std::uint64_t{n} + 1);
  return noted(name, note);
}

std::string recovered_name(std::string_view name, const Author& author) {
  return noted(name, "recovered from " + who_or_short(author));
}

std::string conflicted_copy_name(std::string_view name, const Author& author, std::uint64_t at_ms, std::uint32_t n) {
  std::string note = "conflicted copy ";
  if (auto who = author.who()) note += "from " + *who + " ";
  note += author.date(at_ms);
  if (n > 0) note += " " + std::to_string(std::uint64_t{n} + 1);
  return noted(name, note);
}

// The last dot starts the extension, unless it is the first character: "a.txt" becomes "a
// (note).txt", while ".profile" becomes ".profile (note)".
std::string noted(std::string_view name, std::string_view note) {
  const std::size_t dot = name.rfind('.');
  std::string suffix = " (";
  suffix.append(note);
  suffix.push_back(')');
  std::string_view stem = name;
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view ext = name.substr(dot + 1);
    // The 4 counts the space, both parentheses and the dot. The extension is split off only if at
    // least one byte is left for the stem; otherwise the whole name is the stem and may be cut.
    if (note.size() + ext.size() + 4 <= max_noted_bytes - 1) {
      suffix.push_back('.');
      suffix.append(ext);
      stem = name.substr(0, dot);
    }
  }
  // Only the stem is shortened. A suffix over the limit by itself is kept whole, with an empty
  // stem before it.
  const std::size_t room = suffix.size() > max_noted_bytes ? 0 : max_noted_bytes - suffix.size();
  if (stem.size() > room) {
    // Moves the cut back to the start of a character, so a multi-byte one is dropped whole.
    // `stem[cut]` is in range because the stem is longer than `room`.
    std::size_t cut = room;
    while (cut > 0 && is_continuation(stem[cut])) --cut;
    stem = stem.substr(0, cut);
  }
  std::string out(stem);
  out += suffix;
  return out;
}

// Takes names ending in ")" or in ")" and an extension; a name that fits neither, or whose note
// does not parse, gives none.
std::optional<ConflictNote> conflict_note(std::string_view name) {
  std::string_view core;
  std::optional<std::string_view> ext;
  if (name.ends_with(')')) {
    core = name;
  } else {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name[dot - 1] != ')') return std::nullopt;
    core = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  const std::string_view inner = core.substr(0, core.size() - 1);

  struct Pattern {
    std::string_view text;
    NoteKind kind;
  };
  static constexpr Pattern patterns[] = {
      {" (conflicted copy ", NoteKind::ConflictedCopy},
      {" (conflict from ", NoteKind::ConflictFrom},
      {" (recovered from ", NoteKind::RecoveredFrom},
  };
  // The rightmost match wins, so with several notes only the last is taken off: "a (conflict from
  // X) (conflict from Y).txt" gives Y and the plain name "a (conflict from X).txt".
  const Pattern* found = nullptr;
  std::size_t at = 0;
  for (const Pattern& p : patterns) {
    const std::size_t pos = inner.rfind(p.text);
    if (pos != std::string_view::npos && (found == nullptr || pos > at)) {
      found = &p;
      at = pos;
    }
  }
  if (found == nullptr) return std::nullopt;

  ConflictNote note;
  note.kind = found->kind;
  note.plain_name = std::string(core.substr(0, at));
  if (ext) {
    note.plain_name.push_back('.');
    note.plain_name.append(*ext);
  }
  std::vector<std::string_view> words = split_spaces(inner.substr(at + found->text.size()));

  if (found->kind != NoteKind::ConflictedCopy) {
    // A lone number is kept as the author, since a counter has to follow a name.
    if (found->kind == NoteKind::ConflictFrom && words.size() > 1 && all_ascii_digits(words.back())) words.pop_back();
    std::string who = join(words);
    if (who.empty()) return std::nullopt;
    note.who = std::move(who);
    return note;
  }

  // Read from the back: an optional counter, an optional time, then the date. In "from Ana
  // 2024-05-01 2" the 2 goes first, the date is checked, and the words between "from" and the date
  // are the author.
  if (words.size() > 1 && all_ascii_digits(words.back())) words.pop_back();
  if (words.empty()) return std::nullopt;
  if (shaped(words.back(), "99.99")) {
    words.pop_back();
    if (words.empty()) return std::nullopt;
  }
  // Only the shape is checked, not whether the day exists in the calendar.
  if (!shaped(words.back(), "9999-99-99")) return std::nullopt;
  if (words.size() == 1) return note;
  if (words.size() >= 3 && words.front() == "from") {
    note.who = join(std::span<const std::string_view>(words).subspan(1, words.size() - 2));
    return note;
  }
  return std::nullopt;
}

}  // namespace names

std::optional<std::string> Author::who() const {
  if (label) {
    const std::string cleaned = names::clean_label(*label);
    std::string joined;
    // Dropping empty words trims the ends and makes each run of spaces one. `cleaned` is a named
    // variable because the words point into it.
    for (std::string_view w : split_spaces(cleaned)) {
      if (w.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined.append(w);
    }
    // Keep the first 40 characters; `joined` is valid UTF-8, so counting lead bytes counts them.
    std::size_t chars = 0;
    std::size_t end = 0;
    while (end < joined.size()) {
      if (!is_continuation(joined[end])) {
        if (chars == names::max_who_chars) break;
        ++chars;
      }
      ++end;
    }
    // The cut may fall right after a space between words, which is then trimmed too.
    joined.resize(end);
    while (!joined.empty() && joined.back() == ' ') joined.pop_back();
    if (!joined.empty()) return joined;
  }
  if (!device.uuid.is_nil()) return device.short_form();
  return std::nullopt;
}

// The UTC day is shifted by the offset, given in seconds. Each step saturates instead of wrapping,
// so a time shifted to before 1970 gives 1970-01-01.
std::string Author::date(std::uint64_t at_ms) const {
  const std::int64_t off_s = utc_offset ? utc_offset(at_ms) : 0;
  constexpr std::int64_t ms_per_s = 1000;
  std::int64_t off_ms = 0;
  if (__builtin_mul_overflow(off_s, ms_per_s, &off_ms))
    off_ms = off_s < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  std::uint64_t t = 0;
  if (off_ms >= 0) {
    if (__builtin_add_overflow(at_ms, static_cast<std::uint64_t>(off_ms), &t))
      t = std::numeric_limits<std::uint64_t>::max();
  } else {
    // The magnitude of a negative i64, INT64_MIN included, fits in a u64.
    const std::uint64_t back = ~static_cast<std::uint64_t>(off_ms) + 1;
    t = at_ms >= back ? at_ms - back : 0;
  }
  constexpr std::uint64_t ms_per_day = 86400000;
  const Civil c = civil_from_days(static_cast<std::int64_t>(t / ms_per_day));
  return padded(c.year, 4) + "-" + padded(c.month, 2) + "-" + padded(c.day, 2);
}

Author author_of(const std::optional<DeviceId>& device, const std::optional<std::string>& device_label,
                 UtcOffset utc_offset, std::optional<bool> branches) {
  Author a;
  a.label = device_label;
  // An empty offset function is replaced by UTC here.
  a.utc_offset = utc_offset ? std::move(utc_offset) : UtcOffset(names::utc);
  a.device = device.value_or(DeviceId{});
  // With `branches` unset both flags are false, so "not said" stays distinct from an explicit
  // false.
  a.keep_branches = branches == true;
  a.branches_off = branches == false;
  return a;
}

}  // namespace vorn::meta::rebase
