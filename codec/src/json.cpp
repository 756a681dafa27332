#include "vorn/codec/json.h"

#include "vorn/base/check.h"
#include "vorn/base/utf8.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <string>
#include <vector>

namespace vorn::codec {

// ---- Writer ----------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
  VORN_CHECK(base::utf8::valid(s), "JSON writer given text that is not UTF-8");
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out.append(esc);
    } else {
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void JsonWriter::value_start() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    const std::uint64_t bit = 1ull << (depth_ - 1);
    if (filled_ & bit) out().push_back(',');
    filled_ |= bit;
  }
}

void JsonWriter::open(char c) {
  value_start();
  out().push_back(c);
  // One bit per level in `filled_`: nesting past it would lose commas, so it is a hard stop.
  VORN_CHECK(depth_ < max_depth, "JSON writer nested past 64 levels");
  ++depth_;
  filled_ &= ~(1ull << (depth_ - 1));
}

void JsonWriter::close(char c) {
  out().push_back(c);
  --depth_;
}

void JsonWriter::key(std::string_view k) {
  value_start();
  append_json_string(out(), k);
  out().push_back(':');
  after_key_ = true;
}

void JsonWriter::uint(std::uint64_t v) {
  value_start();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out().append(buf, r.ptr);
}

void JsonWriter::text(std::string_view s) {
  value_start();
  append_json_string(out(), s);
}

void JsonWriter::boolean(bool b) {
  value_start();
  out().append(b ? "true" : "false");
}

void JsonWriter::null() {
  value_start();
  out().append("null");
}

// ---- Parser ----------------------------------------------------------------------------------

namespace {

namespace bj = boost::json;

struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  TapeBuilder builder;
  std::vector<std::uint32_t> open;
  std::string scratch;

  Handler(Tape& tape, std::string_view input) : builder(tape, Format::Json, input) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool begin(Kind k) {
    Item it;
    it.kind = k;
    open.push_back(builder.push(it));
    return true;
  }
  bool end(std::size_t n) {
    std::uint32_t at = open.back();
    open.pop_back();
    builder.set_size(at, static_cast<std::uint32_t>(n));
    builder.close(at);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return begin(Kind::Array); }
  bool on_array_end(std::size_t n, bj::error_code&) { return end(n); }
  bool on_object_begin(bj::error_code&) { return begin(Kind::Map); }
  bool on_object_end(std::size_t n, bj::error_code&) { return end(n); }
  bool string_part(bj::string_view s) {
    scratch.append(s.data(), s.size());
    return true;
  }
  bool string_done(bj::string_view s) {
    Item it;
    it.kind = Kind::Text;
    if (scratch.empty()) {
      it.p = builder.keep(std::string_view(s.data(), s.size()));
      it.size = static_cast<std::uint32_t>(s.size());
    } else {
      scratch.append(s.data(), s.size());
      it.p = builder.keep(scratch);
      it.size = static_cast<std::uint32_t>(scratch.size());
      scratch.clear();
    }
    builder.push(it);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return string_part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return string_done(s); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return string_part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return string_done(s); }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    Item it;
    if (i >= 0) {
      it.kind = Kind::Uint;
      it.u = static_cast<std::uint64_t>(i);
    } else {
      it.kind = Kind::Nint;
      it.u = ~static_cast<std::uint64_t>(i);
    }
    builder.push(it);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    Item it;
    it.kind = Kind::Uint;
    it.u = u;
    builder.push(it);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    Item it;
    it.kind = Kind::Float;
    it.f = d;
    builder.push(it);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    Item it;
    it.kind = Kind::Bool;
    it.flag = b;
    builder.push(it);
    return true;
  }
  bool on_null(bj::error_code&) {
    Item it;
    it.kind = Kind::Null;
    builder.push(it);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view input, std::size_t end) {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<std::uint64_t>(end - line_start)};
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<void> parse_json(std::string_view input, Tape& tape, JsonLimits limits) {
  if (input.size() >= 0xffffffffu) return std::unexpected(Error("input too large", ErrorKind::TooLarge));
  bj::parse_options opt;
  opt.max_depth = limits.max_depth > 0 ? limits.max_depth - 1 : 0;
  bj::basic_parser<Handler> p(opt, tape, input);
  bj::error_code ec;
  std::size_t n = p.write_some(false, input.data(), input.size(), ec);
  if (ec) {
    const bool deep = ec == bj::error::too_deep;
    std::string what = deep ? std::string("recursion limit exceeded") : ec.message();
    Error e(what, deep                            ? ErrorKind::TooDeep
                  : ec == bj::error::incomplete ? ErrorKind::Truncated
                                                : ErrorKind::Malformed);
    auto [line, col] = line_column(input, n);
    e.set_line_column(line, col == 0 ? 1 : col);
    return std::unexpected(std::move(e));
  }
  for (std::size_t i = n; i < input.size(); ++i) {
    if (!is_ws(input[i])) {
      Error e("trailing characters");
      auto [line, col] = line_column(input, i + 1);
      e.set_line_column(line, col);
      return std::unexpected(std::move(e));
    }
  }
  p.handler().builder.finish(n);
  return {};
}

std::pair<std::uint64_t, std::uint64_t> json_position_after(const Tape& tape, std::uint32_t index) {
  // Walks the text again, counting items in the order the tape holds them (keys included), to
  // find where the wanted one ends. Only refusals pay for this.
  std::string_view in = tape.input();
  std::size_t pos = 0;
  std::uint32_t count = 0;
  auto skip_ws = [&] {
    while (pos < in.size() && is_ws(in[pos])) ++pos;
  };
  auto skip_string = [&] {
    ++pos;
    while (pos < in.size() && in[pos] != '"') pos += in[pos] == '\\' ? 2u : 1u;
    ++pos;
  };
  auto skip_scalar = [&] {
    if (in[pos] == '"') return skip_string();
    while (pos < in.size() && !is_ws(in[pos]) && in[pos] != ',' && in[pos] != ']' && in[pos] != '}' &&
           in[pos] != ':')
      ++pos;
  };
  // Skips a whole value (its items counted) and tells whether the target ended inside it.
  std::size_t target_end = in.size();
  bool found = false;
  std::vector<char> stack;
  while (pos < in.size() && !found) {
    skip_ws();
    if (pos >= in.size()) break;
    char c = in[pos];
    if (c == ',' || c == ':') {
      ++pos;
      continue;
    }
    if (c == ']' || c == '}') {
      ++pos;
      stack.pop_back();
      continue;
    }
    if (count == index) {
      if (c == '[' || c == '{') {
        std::size_t depth = 0;
        while (pos < in.size()) {
          char d = in[pos];
          if (d == '"') {
            skip_string();
            continue;
          }
          ++pos;
          if (d == '[' || d == '{') ++depth;
          else if ((d == ']' || d == '}') && --depth == 0) break;
        }
      } else {
        skip_scalar();
      }
      target_end = pos;
      found = true;
      break;
    }
    ++count;
    if (c == '[' || c == '{') {
      stack.push_back(c);
      ++pos;
    } else {
      skip_scalar();
    }
  }
  return line_column(in, target_end);
}

}  // namespace vorn::codec
