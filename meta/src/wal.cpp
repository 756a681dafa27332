/*
 * Maps log records, the entries that wrap them and the stored rows to CBOR, and records and
 * entries to JSON as well. Each kind has a field description, the tagged descriptions gather these
 * into families, and the Codec functions pass them to the generic readers and writers. For
 * storage, encode puts an entry in a map beside a format version. On the way back, decode parses
 * the row once, reads the version, then reads the same root again with the matching envelope,
 * turning a version 1 record into a local entry. Its failures come back as a WalError.
 */
#include "vorn/meta/wal.h"

#include <utility>

#include "vorn/base/try.h"

namespace vorn::codec {
namespace {

using meta::WalRecord;
using meta::Xattrs;
using R = WalRecord;

// Extended attributes inside a record: a map from name to a byte array (a sequence of integers,
// never a byte string). A name given twice keeps the later value.
struct XattrMap {
  static void write(CborWriter& w, const Xattrs& x) {
    w.map(x.size());
    for (const auto& [name, value] : x) {
      w.text(name);
      write_byte_seq(w, value);
    }
  }
  static void write(JsonWriter& w, const Xattrs& x) {
    w.begin_object();
    for (const auto& [name, value] : x) {
      w.key(name);
      write_byte_seq(w, value);
    }
    w.end_object();
  }
  static Result<Xattrs> read(Val v, Ctx ctx) {
    // Tags are stripped before the kind is tested, so a tagged map still counts as a map.
    v = skip_tags(v, ctx);
    if (v.kind() != Kind::Map) return std::unexpected(invalid_type(v, ctx, "a map"));
    Xattrs out;
    Val k = v.first();
    // Keys and values lie in turn: k.after() is the value of k, and the value's own after() is the
    // next key. An empty map never enters the loop, so its k goes unused.
    for (std::uint32_t i = 0; i < v.size(); ++i) {
      VORN_TRY(auto name, read_text(k, ctx));
      VORN_TRY(auto bytes, read_byte_seq(k.after(), ctx));
      // Assigning is what lets the later of two equal names win: {"a": [1], "a": [2]} ends as a =
      // [2]. A plain insert would keep the first.
      out.insert_or_assign(std::string(name), std::move(bytes));
      k = k.after().after();
    }
    return out;
  }
};

// An optional byte array: null when absent (a removal), else a sequence of integers.
struct OptionalBytes {
  using T = std::optional<std::vector<std::uint8_t>>;
  static void write(CborWriter& w, const T& b) {
    // The test is for presence, not length: an empty but present value goes out as a sequence, so
    // it is not mistaken for a removal.
    if (b) write_byte_seq(w, *b);
    else w.null();
  }
  static void write(JsonWriter& w, const T& b) {
    if (b) write_byte_seq(w, *b);
    else w.null();
  }
  static Result<T> read(Val v, Ctx ctx) {
    // Null has to be caught before read_byte_seq, which expects a sequence. The look through tags
    // is for this test alone; v itself is passed on unchanged.
    if (skip_tags(v, ctx).is_null()) return T{};
    VORN_TRY(auto r, read_byte_seq(v, ctx));
    return T(std::move(r));
  }
};

// The quoted field names, here and in the descriptions below, are part of the encoded form.
// Renaming a member is harmless, but changing its string changes both what is written and what is
// recognised in rows already stored.
constexpr auto create_folder = describe_struct<R::CreateFolder>(
    "struct variant WalRecord::CreateFolder", field("id", &R::CreateFolder::id),
    field("parent", &R::CreateFolder::parent), field("name", &R::CreateFolder::name),
    field("at_ms", &R::CreateFolder::at_ms));
constexpr auto create_file = describe_struct<R::CreateFile>(
    "struct variant WalRecord::CreateFile", field("id", &R::CreateFile::id), field("parent", &R::CreateFile::parent),
    field("name", &R::CreateFile::name), field("at_ms", &R::CreateFile::at_ms));
// Attributes go through XattrMap to get their byte-sequence form. An empty set is omitted on
// writing, and Absent::Anywhere is the other half of that rule: without it such a record could not
// be read back.
constexpr auto restore = describe_struct<R::Restore>(
    "struct variant WalRecord::Restore", field("id", &R::Restore::id), field("parent", &R::Restore::parent),
    field("name", &R::Restore::name), field("version", &R::Restore::version), field("state", &R::Restore::state),
    field("at_ms", &R::Restore::at_ms),
    field_via<XattrMap>("xattrs", &R::Restore::xattrs, Absent::Anywhere, WriteAs::OmitIfEmpty));
constexpr auto create_symlink = describe_struct<R::CreateSymlink>(
    "struct variant WalRecord::CreateSymlink", field("id", &R::CreateSymlink::id),
    field("parent", &R::CreateSymlink::parent), field("name", &R::CreateSymlink::name),
    field("target", &R::CreateSymlink::target), field("at_ms", &R::CreateSymlink::at_ms));
// base may be omitted on writing, so its absence has to be accepted on reading. In the branch
// record below, base has no such options and belongs to every record.
constexpr auto set_content = describe_struct<R::SetContent>(
    "struct variant WalRecord::SetContent", field("file", &R::SetContent::file),
    field("version", &R::SetContent::version), field("state", &R::SetContent::state),
    field("at_ms", &R::SetContent::at_ms),
    field("base", &R::SetContent::base, Absent::Anywhere, WriteAs::OmitIfEmpty));
constexpr auto branch = describe_struct<R::Branch>(
    "struct variant WalRecord::Branch", field("file", &R::Branch::file), field("version", &R::Branch::version),
    field("state", &R::Branch::state), field("base", &R::Branch::base), field("device", &R::Branch::device),
    field("who", &R::Branch::who, Absent::Anywhere, WriteAs::OmitIfNone), field("at_ms", &R::Branch::at_ms));
constexpr auto drop_branch = describe_struct<R::DropBranch>(
    "struct variant WalRecord::DropBranch", field("file", &R::DropBranch::file),
    field("version", &R::DropBranch::version), field("at_ms", &R::DropBranch::at_ms));
constexpr auto set_content_state = describe_struct<R::SetContentState>(
    "struct variant WalRecord::SetContentState", field("file", &R::SetContentState::file),
    field("version", &R::SetContentState::version), field("state", &R::SetContentState::state),
    field("at_ms", &R::SetContentState::at_ms));
constexpr auto rename = describe_struct<R::Rename>(
    "struct variant WalRecord::Rename", field("id", &R::Rename::id), field("new_parent", &R::Rename::new_parent),
    field("new_name", &R::Rename::new_name), field("at_ms", &R::Rename::at_ms));
constexpr auto unlink = describe_struct<R::Unlink>("struct variant WalRecord::Unlink", field("id", &R::Unlink::id),
                                                   field("at_ms", &R::Unlink::at_ms));
// No omit rule is given for value, so removing an attribute is written as an explicit null.
constexpr auto set_xattr = describe_struct<R::SetXattr>(
    "struct variant WalRecord::SetXattr", field("id", &R::SetXattr::id), field("name", &R::SetXattr::name),
    field_via<OptionalBytes>("value", &R::SetXattr::value, Absent::MapOnly), field("at_ms", &R::SetXattr::at_ms));
// Either time may be missing from a map independently of the other, so a record can carry just one
// of them.
constexpr auto set_times = describe_struct<R::SetTimes>(
    "struct variant WalRecord::SetTimes", field("id", &R::SetTimes::id),
    field("modified_ms", &R::SetTimes::modified_ms, Absent::MapOnly),
    field("created_ms", &R::SetTimes::created_ms, Absent::MapOnly), field("at_ms", &R::SetTimes::at_ms));
constexpr auto set_mode = describe_struct<R::SetMode>("struct variant WalRecord::SetMode", field("id", &R::SetMode::id),
                                                      field("mode", &R::SetMode::mode),
                                                      field("at_ms", &R::SetMode::at_ms));

// The record family: "op" names the kind, one description per kind in the variant's order.
constexpr auto record_desc = describe_tagged(
    "op", "internally tagged enum WalRecord", &WalRecord::v, WalRecord::kind_names, TagRules{.name_scalars_in_full = true},
    create_folder, create_file, restore, create_symlink, set_content, branch, drop_branch, set_content_state, rename,
    unlink, set_xattr, set_times, set_mode);

// ---- Log entries -------------------------------------------------------------------------------

using meta::wal::Entry;
using E = Entry;

constexpr auto entry_local =
    describe_struct<E::Local>("struct variant Entry::Local", field("record", &E::Local::record));
constexpr auto entry_remote = describe_struct<E::Remote>(
    "struct variant Entry::Remote", field("gseq", &E::Remote::gseq), field("device", &E::Remote::device),
    field("local_seq", &E::Remote::local_seq), field("record", &E::Remote::record));
constexpr auto entry_rewrite = describe_struct<E::Rewrite>(
    "struct variant Entry::Rewrite", field("local_seq", &E::Rewrite::local_seq), field("record", &E::Rewrite::record));
// This kind carries no record, just the sequence number, so code handling entries cannot assume a
// record is there.
constexpr auto entry_dropped =
    describe_struct<E::Dropped>("struct variant Entry::Dropped", field("local_seq", &E::Dropped::local_seq));
// The descriptions must follow the order of the alternatives in Entry::v and of kind_names. The
// entry's tag is "kind" while the record nested inside it is tagged "op", so the two levels stay
// distinct.
constexpr auto entry_desc =
    describe_tagged("kind", "internally tagged enum Entry", &Entry::v, Entry::kind_names,
                    TagRules{.name_scalars_in_full = true}, entry_local, entry_remote, entry_rewrite, entry_dropped);

// The row's head, read first to choose the envelope; then the envelope of each format.
struct Head {
  std::uint16_t v = 0;
};
struct EnvelopeV1 {
  WalRecord record;
};
struct Envelope {
  std::uint16_t v = 0;
  Entry entry;
};
// Lists v alone although decode applies it to the whole row, so it relies on read_struct passing
// over keys it does not know, such as "entry" or "record". The version 1 description relies on the
// same for "v".
constexpr auto head_desc = describe_struct<Head>("struct Head", field("v", &Head::v));
constexpr auto v1_desc = describe_struct<EnvelopeV1>("struct EnvelopeV1", field("record", &EnvelopeV1::record));
constexpr auto v2_desc =
    describe_struct<Envelope>("struct Envelope", field("v", &Envelope::v), field("entry", &Envelope::entry));

using meta::GlobalRecord;
// Has the same four fields as a remote entry, but is a plain struct with no "kind" tag, so the two
// encodings are not interchangeable.
constexpr auto global_desc = describe_struct<GlobalRecord>(
    "struct GlobalRecord", field("gseq", &GlobalRecord::gseq), field("device", &GlobalRecord::device),
    field("local_seq", &GlobalRecord::local_seq), field("record", &GlobalRecord::record));

}  // namespace

void Codec<WalRecord>::write(CborWriter& w, const WalRecord& r) { write_tagged_record(w, r, record_desc); }
void Codec<WalRecord>::write(JsonWriter& w, const WalRecord& r) { write_tagged_record(w, r, record_desc); }
Result<WalRecord> Codec<WalRecord>::read(Val v, Ctx ctx) { return read_tagged_record(v, ctx, record_desc); }

void Codec<Entry>::write(CborWriter& w, const Entry& e) { write_tagged_record(w, e, entry_desc); }
void Codec<Entry>::write(JsonWriter& w, const Entry& e) { write_tagged_record(w, e, entry_desc); }
Result<Entry> Codec<Entry>::read(Val v, Ctx ctx) { return read_tagged_record(v, ctx, entry_desc); }

void Codec<GlobalRecord>::write(CborWriter& w, const GlobalRecord& g) { write_struct(w, g, global_desc); }
void Codec<GlobalRecord>::write(JsonWriter& w, const GlobalRecord& g) { write_struct(w, g, global_desc); }
Result<GlobalRecord> Codec<GlobalRecord>::read(Val v, Ctx ctx) { return read_struct(v, ctx, global_desc); }

}  // namespace vorn::codec

namespace vorn::meta::wal {

std::string WalError::text() const {
  // The last branch takes Decode by elimination, so a new alternative needs its own test before
  // it. An entry with version 3 reads "entry format version 3 is not supported (up to 2)".
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, UnsupportedVersion>)
          return "entry format version " + std::to_string(e.found) + " is not supported (up to " +
                 std::to_string(format_version) + ")";
        else if constexpr (std::is_same_v<T, Encode>)
          return "encoding entry: " + e.cause;
        else
          return "decoding entry: " + e.cause.message();
      },
      v);
}

std::optional<std::string> WalError::cause() const {
  if (auto* e = std::get_if<Encode>(&v)) return e->cause;
  if (auto* d = std::get_if<Decode>(&v)) return d->cause.message();
  // An unsupported version has no underlying error; text() already says everything about it.
  return std::nullopt;
}

std::vector<std::uint8_t> encode(const Entry& entry) {
  std::vector<std::uint8_t> out;
  // A starting capacity to save reallocations, not a limit; longer entries grow the buffer.
  out.reserve(256);
  codec::CborWriter w(out);
  // {"v": 2, "entry": entry}
  w.map(2);
  w.text("v");
  // Raising format_version also needs a new branch in decode, which compares with literal numbers
  // and would otherwise refuse the rows written here.
  w.uint(format_version);
  w.text("entry");
  codec::Codec<Entry>::write(w, entry);
  return out;
}

std::expected<Entry, WalError> decode(std::span<const std::uint8_t> row) {
  using codec::Ctx;
  const Ctx direct{codec::Format::Cbor, false};
  auto fail = [](codec::Error e) { return std::unexpected(WalError{WalError::Decode{std::move(e)}}); };
  // Values read from the root refer to this tape, so it has to stay alive through both reads
  // below.
  codec::Tape tape;
  if (auto p = codec::parse_cbor(row, tape); !p) return fail(std::move(p.error()));
  // The version is read by itself first because the rest of the row differs by format: "record" in
  // version 1, "entry" in version 2.
  auto head = codec::read_struct(tape.root(), direct, codec::head_desc);
  if (!head) return fail(std::move(head.error()));
  if (head->v == 1) {
    auto v1 = codec::read_struct(tape.root(), direct, codec::v1_desc);
    if (!v1) return fail(std::move(v1.error()));
    // Version 1 rows hold a bare record with no entry kind, so callers see them as local entries
    // and need no case for the old format.
    return Entry{Entry::Local{std::move(v1->record)}};
  }
  if (head->v == 2) {
    auto v2 = codec::read_struct(tape.root(), direct, codec::v2_desc);
    if (!v2) return fail(std::move(v2.error()));
    // The entry is a member of a local result and would be copied without the explicit move.
    return std::move(v2->entry);
  }
  // Reached when the head was readable but its number is neither 1 nor 2, for example 0 or 3. It
  // is reported apart from Decode so that callers can tell another format from a malformed row.
  return std::unexpected(WalError{WalError::UnsupportedVersion{head->v}});
}

}  // namespace vorn::meta::wal
