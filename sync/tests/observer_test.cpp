// Which changes each pulled record tells the engine, against the mirror before it.
#include "vorn/sync/observer.h"

#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::sync {
namespace {

using meta::NodeId;
using R = meta::WalRecord;

// Builds a mirror holding folder F with file f in it, then asks changes_of what a single record
// would change there. The records are never applied to the mirror, so each case starts from the
// same tree: the unlink still finds f in F although an earlier case renames it.
TEST(ChangesOf, EachKindNamesWhatItChanged) {
  meta::Tree mirror = meta::Tree::make(1);
  // The third id is never put in the mirror. A rename of f names the old place and the new one; a
  // rename of this id can name only the new one, and its unlink names no place at all.
  const NodeId folder = NodeId::make(), file = NodeId::make(), unknown = NodeId::make();
  ASSERT_TRUE(mirror.apply(R{R::CreateFolder{folder, NodeId::ROOT, "F", 1}}));
  ASSERT_TRUE(mirror.apply(R{R::CreateFile{file, folder, "f", 1}}));
  const auto v = meta::testing::version_of({'A'});
  using C = RemoteChange;
  struct Case {
    R record;
    std::vector<RemoteChange> changes;
  } cases[] = {
      {R{R::CreateFolder{unknown, folder, "n", 1}}, {C::named("n", folder, unknown)}},
      {R{R::CreateSymlink{unknown, folder, "l", "t", 1}}, {C::named("l", folder, unknown)}},
      {R{R::SetContent{file, v, model::WriteState::RecordDurable, 1, meta::Base::unknown()}}, {C::attributes(file)}},
      {R{R::DropBranch{file, v.id, 1}}, {C::attributes(file)}},
      {R{R::SetTimes{file, 1, 2, 3}}, {C::attributes(file)}},
      {R{R::Rename{file, NodeId::ROOT, "g", 1}},
       {C::attributes(file), C::named("f", folder, file), C::named("g", NodeId::ROOT, file)}},
      {R{R::Rename{unknown, NodeId::ROOT, "g", 1}}, {C::attributes(unknown), C::named("g", NodeId::ROOT, unknown)}},
      {R{R::Unlink{file, 1}}, {C::attributes(file), C::named("f", folder, file)}},
      {R{R::Unlink{unknown, 1}}, {C::attributes(unknown)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(observer::changes_of(mirror, meta::GlobalRecord{1, meta::DeviceId::make(), 1, c.record}), c.changes)
        << c.record.kind_name();
}

}  // namespace
}  // namespace vorn::sync
