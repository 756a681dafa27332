/*
 * Turns a JSON request header into a typed Request and back, and prints a Request for people. Each
 * operation type lists its fields as descriptors of name, member and presence, and the reader,
 * writer and debug printer all walk that list, picking an overload by the member's type. Reading
 * goes from text to tape, splits off seq and op, and then calls the reader for that op through a
 * table. The seq is not part of Request: it travels beside it on reading and is passed in on
 * writing.
 */
#include "vorn/fskit/request.h"

#include <limits>
#include <utility>

#include "vorn/base/quote.h"
#include "vorn/codec/json.h"
#include "vorn/codec/record.h"

namespace vorn::fskit {

namespace {

using codec::Ctx;
using codec::Error;
using codec::Format;
using codec::Kind;
using codec::Result;
using codec::Val;

// The request's own fields are read as a record taken in whole (the op named inside it), which
// is where a policy may also be given as a one-key map.
constexpr Ctx field_ctx{Format::Json, true};
// Used for the outer object and its seq, which are read before the op is known.
constexpr Ctx header_ctx{Format::Json, false};

// These overloads are chosen by member type inside read_op. A new field type needs one here,
// declared above that template so that lookup finds it, and matching ones for write_value and
// debug_value.
Result<void> read_value(Val v, std::uint64_t& out) {
  VORN_TRY(out, codec::read_uint(v, field_ctx, std::numeric_limits<std::uint64_t>::max(), "u64"));
  return {};
}
Result<void> read_value(Val v, std::uint32_t& out) {
  // The limit is what makes the cast below lossless: 4294967295 is accepted and 4294967296
  // refused.
  VORN_TRY(auto n, codec::read_uint(v, field_ctx, std::numeric_limits<std::uint32_t>::max(), "u32"));
  out = static_cast<std::uint32_t>(n);
  return {};
}
Result<void> read_value(Val v, bool& out) {
  VORN_TRY(out, codec::read_bool(v, field_ctx));
  return {};
}
Result<void> read_value(Val v, std::string& out) {
  VORN_TRY(auto s, codec::read_text(v, field_ctx));
  // The text is copied into the field's own string because the tape is local to read_header or
  // read_request and is gone once they return.
  out.assign(s);
  return {};
}
Result<void> read_value(Val v, Secret& out) {
  VORN_TRY(auto s, codec::read_text(v, field_ctx));
  out = Secret(std::string(s));
  return {};
}
Result<void> read_value(Val v, std::optional<std::uint64_t>& out) {
  VORN_TRY(out, codec::Codec<std::optional<std::uint64_t>>::read(v, field_ctx));
  return {};
}
Result<void> read_value(Val v, std::vector<std::uint64_t>& out) {
  VORN_TRY(codec::expect_array(v, field_ctx));
  // Lists of ids run to thousands: a plain unsigned element is taken straight off the tape, and
  // only anything else goes through the general reader, for its refusal text.
  const std::uint32_t count = v.size();
  // Sized once up front, then filled by index. If an element is refused, the vector stays partly
  // filled, but read_op drops the whole operation.
  out.resize(count);
  Val e = v.first();
  for (std::uint32_t i = 0; i < count; ++i, e = e.after()) {
    const codec::Item& item = e.item();
    if (item.kind == Kind::Uint) [[likely]] {
      out[i] = item.u;
      continue;
    }
    VORN_TRY(out[i], codec::read_uint(e, field_ctx, std::numeric_limits<std::uint64_t>::max(), "u64"));
  }
  return {};
}
Result<void> read_value(Val v, XattrPolicy& out) {
  VORN_TRY(auto i, codec::read_unit_enum(v, field_ctx, xattr_policy_names.data(), xattr_policy_names.size()));
  // The position of the name becomes the enum value, so xattr_policy_names must keep the order of
  // XattrPolicy.
  out = static_cast<XattrPolicy>(i);
  return {};
}

// An error found once the whole header object was taken in stands at the object's end.
Error at_end(const Error& e, Val root) { return Error(e.message(), e.kind()).at(root); }

using Pairs = std::vector<std::pair<Val, Val>>;

// Fills one operation type from the fields left after seq and op are taken out. Every header field
// is compared with every descriptor. A name that matches none is passed over without an error, and
// for an operation without descriptors all fields are ignored.
template <class T>
Result<ops::Op> read_op(Val root, const Pairs& fields) {
  T out{};
  constexpr auto descs = T::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(descs)>;
  if constexpr (n > 0) {
    // One flag per descriptor, serving both the duplicate check and the search for missing fields.
    std::array<bool, n> seen{};
    for (const auto& [key, value] : fields) {
      const std::string_view name = key.text();
      std::optional<Error> failed;
      std::size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  // The index has to advance before the early return, or the descriptors after a
                  // mismatch would use the wrong seen flag. The comma fold runs left to right, so
                  // the first descriptor gets 0, the second 1, and so on.
                  const std::size_t at = i++;
                  if (failed || f.name != name) return;
                  if (seen[at]) {
                    failed = codec::duplicate_field(f.name);
                    return;
                  }
                  seen[at] = true;
                  auto r = read_value(value, out.*(f.member));
                  if (!r) failed = std::move(r.error());
                }(),
                ...);
          },
          descs);
      // Fields are handled in header order, so the first bad one in the text decides the error.
      if (failed) return std::unexpected(at_end(*failed, root));
    }
    std::optional<std::string_view> missing;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::size_t at = i++;
                // Only the first required field that is absent, in descriptor order, is named.
                // Other absent fields keep the value that T{} gave them.
                if (!missing && !seen[at] && f.presence == ops::Presence::Required) missing = f.name;
              }(),
              ...);
        },
        descs);
    if (missing) return std::unexpected(codec::missing_field(*missing).at(root));
  } else {
    (void)root, (void)fields;
  }
  return ops::Op(std::move(out));
}

using OpReader = Result<ops::Op> (*)(Val, const Pairs&);

template <std::size_t... I>
constexpr std::array<OpReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_op<std::variant_alternative_t<I, ops::Op>>...};
}
// One reader per alternative of ops::Op, in variant order. The index found in op_names is used
// here directly, so that list must have the same order, or a request would be read as a different
// operation.
constexpr auto op_readers = make_readers(std::make_index_sequence<op_count>{});

// Works in two passes: the first takes out seq, the second finds op among the rest. The op may
// therefore stand anywhere in the object, even after its own fields. A bad seq is reported before
// any trouble with op.
Result<Request> read_from(Val root) {
  if (root.kind() != Kind::Map) return std::unexpected(codec::invalid_type(root, header_ctx, "struct RequestHeader"));
  bool have_seq = false;
  Pairs rest;
  rest.reserve(root.size());
  Val k = root.first();
  for (std::uint32_t i = 0; i < root.size(); ++i) {
    const Val value = k.after();
    if (k.text() == "seq") {
      if (have_seq) return std::unexpected(codec::duplicate_field("seq").at(k));
      // The number is only checked here and then dropped; read_header gets its value from
      // read_seq.
      VORN_TRY(codec::read_uint(value, header_ctx, std::numeric_limits<std::uint64_t>::max(), "u64"));
      have_seq = true;
    } else {
      rest.emplace_back(k, value);
    }
    k = value.after();
  }
  if (!have_seq) return std::unexpected(codec::missing_field("seq").at(root));
  std::optional<Val> tag;
  Pairs fields;
  fields.reserve(rest.size());
  for (const auto& [key, value] : rest) {
    if (key.text() == "op") {
      // Errors about op are placed at the root, whereas a second seq is placed at its own key.
      if (tag) return std::unexpected(codec::duplicate_field("op").at(root));
      tag = value;
    } else {
      fields.emplace_back(key, value);
    }
  }
  if (!tag) return std::unexpected(codec::missing_field("op").at(root));
  auto index = codec::variant_index(*tag, field_ctx, op_names.data(), op_names.size(), "variant identifier", true);
  if (!index) return std::unexpected(at_end(index.error(), root));
  VORN_TRY(auto op, op_readers[*index](root, fields));
  return Request{std::move(op)};
}

// The error is turned into text here, while the tape needed to work out its position still exists.
std::expected<Request, std::string> read_tape(const codec::Tape& tape) {
  auto r = read_from(tape.root());
  if (!r) return std::unexpected(codec::positioned(std::move(r.error()), tape).text());
  return std::move(*r);
}

// ---- writing ----

void write_value(codec::JsonWriter& w, std::uint64_t v) { w.uint(v); }
void write_value(codec::JsonWriter& w, std::uint32_t v) { w.uint(v); }
void write_value(codec::JsonWriter& w, bool v) { w.boolean(v); }
void write_value(codec::JsonWriter& w, const std::string& v) { w.text(v); }
// The real text is written, since the reader at the other end needs it. The debug form prints
// secret_debug in its place.
void write_value(codec::JsonWriter& w, const Secret& v) { w.text(v.expose()); }
// An empty optional is written as null, so its key is still present in the header.
void write_value(codec::JsonWriter& w, const std::optional<std::uint64_t>& v) {
  if (v) w.uint(*v);
  else w.null();
}
void write_value(codec::JsonWriter& w, const std::vector<std::uint64_t>& v) {
  w.begin_array();
  for (auto x : v) w.uint(x);
  w.end_array();
}
void write_value(codec::JsonWriter& w, XattrPolicy v) { w.text(xattr_policy_names[static_cast<std::size_t>(v)]); }

// ---- debug form ----

void debug_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void debug_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void debug_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug_value(std::string& out, const std::string& v) { out += base::debug_quoted(v); }
void debug_value(std::string& out, const Secret&) { out += secret_debug; }
void debug_value(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v) out += "Some(" + std::to_string(*v) + ")";
  else out += "None";
}
void debug_value(std::string& out, const std::vector<std::uint64_t>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  out += ']';
}
void debug_value(std::string& out, XattrPolicy v) {
  // Indexed by the enum value, so a new policy needs an entry here in the same position.
  static constexpr std::array<std::string_view, 3> names = {"Any", "MustCreate", "MustReplace"};
  out += names[static_cast<std::size_t>(v)];
}

}  // namespace

// The two results are independent. A valid seq of 7 beside an unknown op gives 7 together with the
// error text, so the caller can address its refusal. Text that does not parse as JSON gives no
// seq, only the parser's message.
HeaderReading read_header(std::string_view header) {
  codec::Tape tape;
  auto parsed = codec::parse_json(header, tape);
  if (!parsed) return {std::nullopt, std::unexpected(parsed.error().text())};
  return {read_seq(tape), read_tape(tape)};
}

// For callers that have no use for the seq value. A header without a seq is still refused, because
// read_from demands one.
std::expected<Request, std::string> read_request(std::string_view header) {
  codec::Tape tape;
  auto parsed = codec::parse_json(header, tape);
  if (!parsed) return std::unexpected(parsed.error().text());
  return read_tape(tape);
}

// Writes seq, then op, then every field in descriptor order, including optional ones still at
// their defaults. The names come from the same descriptors that read_op compares with, so the two
// sides agree on spelling.
std::string write_request(std::uint64_t seq, const Request& request) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("seq");
  w.uint(seq);
  w.key("op");
  w.text(request.name());
  std::visit(
      [&](const auto& op) {
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    w.key(f.name);
                    write_value(w, op.*(f.member));
                  }(),
                  ...);
            },
            std::decay_t<decltype(op)>::fields());
      },
      request.op);
  w.end_object();
  return out;
}

// Prints the variant name followed by its fields, in the pattern Name { a: 1, b: Some(2) }. An
// operation without fields is printed as the bare name, with no braces.
std::string debug(const Request& request) {
  std::string out;
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        out += T::variant;
        constexpr auto descs = T::fields();
        if constexpr (std::tuple_size_v<decltype(descs)> > 0) {
          out += " { ";
          bool first = true;
          std::apply(
              [&](const auto&... f) {
                (
                    [&] {
                      if (!first) out += ", ";
                      first = false;
                      out += f.name;
                      out += ": ";
                      debug_value(out, op.*(f.member));
                    }(),
                    ...);
              },
              descs);
          out += " }";
        }
      },
      request.op);
  return out;
}

}  // namespace vorn::fskit
