// Reading request headers: the 55 operations by name and index, defaults, optional values,
// policies, and the exact refusal texts with their positions; writing a request back reads equal.
#include "vorn/fskit/request.h"

#include <gtest/gtest.h>

namespace vorn::fskit {
namespace {

// Turns either outcome into one string, so a header that is refused by surprise shows its reason
// in the failed comparison.
std::string read_debug(std::string_view header) {
  auto r = read_request(header);
  if (!r) return "error: " + r.error();
  return debug(*r);
}

TEST(Request, ReadsEachOperationByNameAndByIndex) {
  // An operation may be sent as its index, so its place in the list is part of the protocol. The
  // count and three fixed places guard against an insertion or a reordering.
  ASSERT_EQ(op_names.size(), 55u);
  EXPECT_EQ(op_names[0], "hello");
  EXPECT_EQ(op_names[2], "getattr");
  EXPECT_EQ(op_names[54], "prove");
  for (std::size_t i = 0; i < op_count; ++i) {
    // Fields every operation could need; each takes what it names and skips the rest.
    const std::string fields =
        R"("name":"n","id":3,"from_dir":2,"from_name":"a","to_dir":2,"to_name":"b","offset":0,"len":1,)"
        R"("size":1,"mode":420,"policy":"any","target":"t","version":"v","at_ms":1,"keep":"both","file":"f",)"
        R"("path":"p","ids":[1],"on":true,"online":true,"paused":true,"token":"s","repair":false,"apply":false,)"
        R"("nonce":"x","proof":"y")";
    // export_unsent names a folder on this Mac, not an item.
    const std::string own = op_names[i] == "export_unsent" ? R"("dir":"/tmp/out",)" : R"("dir":2,)";
    // The two headers differ only in how they name the operation, for example `"op":"getattr"` and
    // `"op":2`, and must give equal requests.
    const std::string by_name = R"({"seq":1,"op":")" + std::string(op_names[i]) + R"(",)" + own + fields + "}";
    const std::string by_index = R"({"seq":1,"op":)" + std::to_string(i) + "," + own + fields + "}";
    auto a = read_request(by_name);
    auto b = read_request(by_index);
    ASSERT_TRUE(a.has_value()) << op_names[i] << ": " << a.error();
    ASSERT_TRUE(b.has_value()) << op_names[i] << ": " << b.error();
    // The request's own index has to match the place in op_names, so both must keep the same
    // order.
    EXPECT_EQ(a->index(), i);
    EXPECT_EQ(*a, *b);
    // Written back, it reads the same.
    auto again = read_request(write_request(9, *a));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *a);
  }
}

TEST(Request, FieldsDefaultsAndOptionalValues) {
  struct Case {
    std::string header;
    std::string debug;
  };
  // The rows show several rules. Keys may come in any order, and unknown keys are skipped with
  // whatever they hold, as is a known key the operation does not use: hello accepts a text as
  // `id`. A missing `wait` means true, while `ledger`, `dry_run` and `evict` default to false. For
  // `since`, null and absence are the same. A policy may be a string or a map with one key and a
  // null value. Lists keep duplicates and their order, and numbers reach the top of their type,
  // here 4294967295 for u32 and 18446744073709551615 for u64.
  const std::vector<Case> cases = {
      {R"({"seq":1,"op":"getattr","id":5,"whatever":[1,{"x":null}]})", "Getattr { id: 5 }"},
      {R"({"op":2,"id":5,"seq":1})", "Getattr { id: 5 }"},
      {R"({"seq":1,"op":"hello","id":"ignored","more":1})", "Hello"},
      {R"({"seq":1,"op":"flush","id":5})", "Flush { id: 5, wait: true }"},
      {R"({"seq":1,"op":"sync"})", "Sync { wait: true }"},
      {R"({"seq":1,"op":"stats"})", "Stats { ledger: false }"},
      {R"({"seq":1,"op":"restore_at","id":5,"at_ms":9})", "RestoreAt { id: 5, at_ms: 9, dry_run: false }"},
      {R"({"seq":1,"op":"changes","since":null})", "Changes { since: None }"},
      {R"({"seq":1,"op":"changes"})", "Changes { since: None }"},
      {R"({"seq":1,"op":"changes","since":4})", "Changes { since: Some(4) }"},
      {R"({"seq":1,"op":"setxattr","id":5,"name":"a","policy":"must_create"})",
       R"(Setxattr { id: 5, name: "a", policy: MustCreate })"},
      {R"({"seq":1,"op":"setxattr","id":5,"name":"a","policy":{"must_replace":null}})",
       R"(Setxattr { id: 5, name: "a", policy: MustReplace })"},
      {R"({"seq":1,"op":"pin","ids":[],"on":true})", "Pin { ids: [], on: true, evict: false }"},
      {R"({"seq":1,"op":"set_mode","id":5,"mode":4294967295})", "SetMode { id: 5, mode: 4294967295 }"},
      {R"({"seq":1,"op":"set_times","id":5,"created_ms":3})",
       "SetTimes { id: 5, modified_ms: None, created_ms: Some(3) }"},
      {R"({"seq":1,"op":"lookup","dir":2,"name":"a\"b\\c\n"})", R"(Lookup { dir: 2, name: "a\"b\\c\n" })"},
      {R"({"seq":1,"op":"set_token","token":"hunter2"})", "SetToken { token: \u2026 }"},
      {R"({"seq":1,"op":"uploads_cancel"})", "UploadsCancel { id: None }"},
      {R"({"seq":1,"op":"item_states","ids":[1,1,18446744073709551615]})",
       "ItemStates { ids: [1, 1, 18446744073709551615] }"},
      {" {\"seq\":1,\"op\":\"statfs\"} \n", "Statfs"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_debug(c.header), c.debug) << c.header;
}

TEST(Request, RefusalTextsAndPositions) {
  // Repeats the operation names in protocol order, so a new operation has to be added here as
  // well.
  const std::string ops_list =
      "one of `hello`, `lookup`, `getattr`, `readdir`, `mkdir`, `create`, `rename`, `unlink`, `read`, `write`, "
      "`truncate`, `set_mode`, `set_times`, `flush`, `sync`, `statfs`, `stats`, `getxattr`, `setxattr`, "
      "`removexattr`, `listxattr`, `symlink`, `readlink`, `history`, `read_version`, `restore_version`, "
      "`restore_at`, `trash`, `conflicts`, `settle_branch`, `undelete`, `changes`, `clear_cache`, `resolve`, "
      "`item_states`, `dir_states`, `state_changes`, `pin`, `pins`, `free_up_space`, `pin_status`, `uploads`, "
      "`uploads_cancel`, `uploads_retry`, `connectivity`, `pause`, `eject`, `mount`, `set_token`, `set_limits`, "
      "`export_unsent`, `verify`, `reseal`, `authenticate`, `prove`";
  struct Case {
    std::string header;
    std::string error;
  };
  // Columns count from 1, and where an error is reported depends on who finds it. A repeated `seq`
  // or `op` is reported at the closing quote of the second key, and a bad `seq` at the end of its
  // value. Errors in the operation or its fields appear at the end of the header: in
  // `{"seq":1,"op":55}` the number ends at column 16 but the error names 17, the closing brace.
  // When several fields are missing, the first one is named: rename without from_dir and from_name
  // reports from_dir. An integer out of range is an invalid value, a fraction an invalid type.
  const std::vector<Case> cases = {
      {R"({"seq":1,"op":"Getattr","id":2})", "unknown variant `Getattr`, expected " + ops_list + " at line 1 column 31"},
      {R"({"seq":1,"op":55})", "invalid value: integer `55`, expected variant index 0 <= i < 55 at line 1 column 17"},
      {R"({"seq":1,"op":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 17"},
      {R"({"seq":1,"op":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 19"},
      {R"({"seq":1,"op":"hello","seq":2})", "duplicate field `seq` at line 1 column 27"},
      {R"({"seq":1,"op":"hello","op":"hello"})", "duplicate field `op` at line 1 column 35"},
      {R"({"op":"hello"})", "missing field `seq` at line 1 column 14"},
      {R"({"seq":7})", "missing field `op` at line 1 column 9"},
      {R"({"seq":1,"op":"getattr"})", "missing field `id` at line 1 column 24"},
      {R"({"seq":1,"op":"rename","to_dir":2})", "missing field `from_dir` at line 1 column 34"},
      {R"({"seq":1,"op":"pin_status"})", "missing field `id` at line 1 column 27"},
      {R"({"seq":1,"op":"setxattr","id":2,"name":"a"})", "missing field `policy` at line 1 column 43"},
      {R"({"seq":1,"op":"getattr","id":2,"id":3})", "duplicate field `id` at line 1 column 38"},
      {R"({"seq":1,"op":"read","id":2,"offset":-1,"len":1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"seq":1,"op":"read","id":2,"offset":1.5,"len":1})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
      {R"({"seq":1,"op":"set_mode","id":2,"mode":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"seq":1,"op":"flush","id":2,"wait":null})", "invalid type: unit value, expected a boolean at line 1 column 41"},
      {R"({"seq":1,"op":"lookup","dir":2,"name":3})", "invalid type: integer `3`, expected a string at line 1 column 40"},
      {R"({"seq":1,"op":"pin","ids":{},"on":true})", "invalid type: map, expected a sequence at line 1 column 39"},
      {R"({"seq":1,"op":"changes","since":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 36"},
      {R"({"seq":1,"op":"setxattr","id":2,"name":"a","policy":"sometimes"})",
       "unknown variant `sometimes`, expected one of `any`, `must_create`, `must_replace` at line 1 column 64"},
      {R"({"seq":1,"op":"setxattr","id":2,"name":"a","policy":1})",
       "invalid type: integer `1`, expected string or map at line 1 column 54"},
      {R"({"seq":1,"op":"setxattr","id":2,"name":"a","policy":{"any":null,"x":null}})",
       "invalid value: map, expected map with a single key at line 1 column 74"},
      {R"({"seq":"1","op":"hello"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"seq":1,"op":"hello"} x)", "trailing characters at line 1 column 24"},
      {R"([1])", "invalid type: sequence, expected struct RequestHeader at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.header);
    // Must stop the test here, since error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value()) << c.header;
    EXPECT_EQ(r.error(), c.error) << c.header;
  }
  // Not JSON at all: the reader's own syntax text.
  EXPECT_FALSE(read_request("not json").has_value());
}

TEST(Request, TheTokenNeverShowsInTheDebugForm) {
  // The debug form is searched for just the beginning of this token, so showing part of it would
  // fail too.
  auto r = read_request(R"({"seq":1,"op":"set_token","token":"very-secret-token"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(debug(*r).find("very-secret"), std::string::npos);
}

}  // namespace
}  // namespace vorn::fskit
