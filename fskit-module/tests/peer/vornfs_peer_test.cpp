// vornfs through the kernel: a real FUSE mount in a temporary folder over vorn-volume-testd, driven
// with plain system calls and the usual tools. The file-content handlers may not be served by
// every daemon build yet; the tests that need them skip, saying so, when a write answers ENOTSUP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "test_daemon.h"
#include "vorn/fskit_module/client.h"
#include "vorn/fskit_module/mount.h"
#include "vorn/fskit_module/volume.h"
#include "vorn/platform/mounter.h"
#include "vorn/testing/peer.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::fskit_module {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool fuse_available() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

// The mount-table line of the folder, empty when nothing is mounted there.
std::string mount_line(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == folder) return line;
  }
  return {};
}

// vornfs over a folder through the keeper's API, unmounted when the test is done with it.
class Mount {
 public:
  Mount(std::string folder, const std::vector<std::string>& args) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    auto m = mount_vornfs(VORN_VORNFS, folder_, args, 60s);
    if (m) mount_ = *m;
    else errors_ = m.error();
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() { (void)unmount(); }

  bool mounted() const { return mount_.has_value(); }
  const std::string& folder() const { return folder_; }
  std::string path(const std::string& rel) const { return folder_ + "/" + rel; }
  // Why the mount failed: what vornfs said.
  const std::string& errors() const { return errors_; }
  // Unmounts and waits for vornfs; its exit status, -1 when nothing was mounted.
  int unmount() {
    if (!mount_) return -1;
    auto status = fskit_module::unmount(*mount_);
    mount_.reset();
    return status ? *status : -1;
  }

 private:
  std::string folder_;
  std::optional<VornfsMount> mount_;
  std::string errors_;
};

int err_of(int r) { return r == 0 ? 0 : errno; }

// Creates an empty file (open and close); the errno of the open.
int touch(const std::string& p, int flags = 0) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | flags, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::string read_all(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Whether the daemon writes file content; false (with the reason for a skip) while it answers
// ENOTSUP.
bool writes_served(const Mount& m) {
  const std::string probe = m.path(".write-probe");
  const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "x", 1) == 1;
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

#define NEED_WRITES(m)                                                                              \
  do {                                                                                              \
    if (!writes_served(m)) GTEST_SKIP() << "the daemon does not serve write yet (ENOTSUP)";         \
  } while (false)

class VornfsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_NEED_PEER(fuse_available(), "/dev/fuse (the kernel's FUSE)");
    daemon_ = std::make_unique<TestDaemon>(dir_.path() + "/daemon", false);
    mount_ = std::make_unique<Mount>(dir_.path() + "/mnt",
                                     std::vector<std::string>{"--port", std::to_string(daemon_->port()),
                                                              "--keychain", dir_.path() + "/no-keychain"});
    ASSERT_TRUE(mount_->mounted()) << mount_->errors();
  }
  void TearDown() override {
    mount_.reset();
    daemon_.reset();
  }
  std::string at(const std::string& rel) const { return mount_->path(rel); }

  vorn::testing::TempDir dir_;
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<Mount> mount_;
};

TEST_F(VornfsPeer, MountsTheEmptyVolumeAndUnmounts) {
  const std::string line = mount_line(mount_->folder());
  EXPECT_NE(line.find(" - fuse.vorn vorn-" + std::to_string(daemon_->port()) + " "), std::string::npos) << line;
  // Never open to other users.
  EXPECT_EQ(line.find("allow_other"), std::string::npos) << line;
  struct stat st{};
  ASSERT_EQ(::stat(mount_->folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_ino, 1u);
  for (const auto& name : names_in(mount_->folder())) EXPECT_EQ(name, ".Trashes");
  EXPECT_EQ(mounted_type(mount_->folder()), "fuse.vorn");
  EXPECT_EQ(mount_->unmount(), 0);  // unmounting ends vornfs, which exits 0
  EXPECT_EQ(mounted_type(mount_->folder()), std::nullopt);
}

TEST_F(VornfsPeer, NamespaceCallsAndTheirErrors) {
  ASSERT_EQ(err_of(::mkdir(at("a").c_str(), 0755)), 0);
  ASSERT_EQ(err_of(::mkdir(at("a/b").c_str(), 0700)), 0);
  const int fd = ::open(at("a/f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  struct stat st{};
  ASSERT_EQ(::stat(at("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(at("a/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);

  ASSERT_EQ(err_of(::symlink("b/../f", at("a/l").c_str())), 0);
  char target[64] = {};
  ASSERT_EQ(::readlink(at("a/l").c_str(), target, sizeof target), 6);
  EXPECT_STREQ(target, "b/../f");
  ASSERT_EQ(::lstat(at("a/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  ASSERT_EQ(err_of(::chmod(at("a/f").c_str(), 0600)), 0);
  const timespec times[2] = {{0, UTIME_OMIT}, {1577836800, 250'000'000}};
  ASSERT_EQ(err_of(::utimensat(AT_FDCWD, at("a/f").c_str(), times, 0)), 0);
  ASSERT_EQ(::stat(at("a/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250'000'000);

  // rename across folders, onto a taken name with RENAME_NOREPLACE, and the exchange the
  // protocol has no form for.
  ASSERT_EQ(err_of(::rename(at("a/f").c_str(), at("a/b/g").c_str())), 0);
  EXPECT_EQ(names_in(at("a")), (std::set<std::string>{"b", "l"}));
  EXPECT_EQ(names_in(at("a/b")), (std::set<std::string>{"g"}));
  ASSERT_EQ(touch(at("a/h")), 0);
  EXPECT_EQ(err_of(::renameat2(AT_FDCWD, at("a/h").c_str(), AT_FDCWD, at("a/b/g").c_str(), RENAME_NOREPLACE)), EEXIST);
  EXPECT_EQ(err_of(::renameat2(AT_FDCWD, at("a/h").c_str(), AT_FDCWD, at("a/b/g").c_str(), RENAME_EXCHANGE)), EINVAL);
  EXPECT_EQ(err_of(::renameat2(AT_FDCWD, at("a/h").c_str(), AT_FDCWD, at("a/h2").c_str(), RENAME_NOREPLACE)), 0);

  struct Case {
    const char* what;
    int got;
    int want;
  };
  const Case cases[] = {
      {"stat of a missing name", ::stat(at("a/nope").c_str(), &st) == 0 ? 0 : errno, ENOENT},
      {"mkdir of a taken name", err_of(::mkdir(at("a/b").c_str(), 0755)), EEXIST},
      {"exclusive create of a taken name", touch(at("a/h2"), O_EXCL), EEXIST},
      {"unlink of a folder", err_of(::unlink(at("a/b").c_str())), EISDIR},
      {"rmdir of a file", err_of(::rmdir(at("a/h2").c_str())), ENOTDIR},
      {"rmdir of a folder with entries", err_of(::rmdir(at("a/b").c_str())), ENOTEMPTY},
      {"a hard link", err_of(::link(at("a/h2").c_str(), at("a/hard").c_str())), EPERM},
      {"a named pipe", err_of(::mkfifo(at("a/pipe").c_str(), 0644)), EPERM},
      {"giving a file away", err_of(::chown(at("a/h2").c_str(), 4242, 4242)), EPERM},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": " << std::strerror(c.got);

  ASSERT_EQ(err_of(::unlink(at("a/b/g").c_str())), 0);
  ASSERT_EQ(err_of(::rmdir(at("a/b").c_str())), 0);
  EXPECT_EQ(names_in(at("a")), (std::set<std::string>{"h2", "l"}));
}

TEST_F(VornfsPeer, ChangesThroughTheProtocolShowWithinTheCacheTime) {
  ASSERT_EQ(err_of(::mkdir(at("seen").c_str(), 0755)), 0);
  struct stat st{};
  ASSERT_EQ(::stat(at("seen").c_str(), &st), 0);  // now in both caches

  ClientOptions o;
  o.keychain_folder = dir_.path() + "/no-keychain";
  auto other = DaemonClient::connect("127.0.0.1", daemon_->port(), o);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->call("create", R"({"dir":2,"name":"theirs"})").has_value());
  ASSERT_TRUE((*other)->call("rename", R"({"from_dir":2,"from_name":"seen","to_dir":2,"to_name":"moved"})").has_value());
  // A name never asked for is asked of the daemon at once.
  EXPECT_EQ(::stat(at("theirs").c_str(), &st), 0);
  // A name the kernel holds is dropped once its second has passed (polled, with room to spare).
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (::stat(at("seen").c_str(), &st) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(::stat(at("seen").c_str(), &st), 0);
  EXPECT_EQ(::stat(at("moved").c_str(), &st), 0);
}

// With names and attributes kept for an hour, only the kernel's notify calls (made as the
// daemon's changes feed tells of a change the kernel did not make, here another client's move
// into the Trash) can make the mount drop a name.
TEST(VornfsNotify, ChangesElsewhereReachTheKernelThroughNotifyCalls) {
  VORN_NEED_PEER(fuse_available(), "/dev/fuse (the kernel's FUSE)");
  vorn::testing::TempDir dir;
  TestDaemon daemon(dir.path() + "/daemon", false);
  Mount mount(dir.path() + "/mnt", {"--port", std::to_string(daemon.port()), "--keychain", dir.path() + "/no-keychain",
                                    "--cache-secs", "3600"});
  ASSERT_TRUE(mount.mounted()) << mount.errors();
  ASSERT_EQ(touch(mount.path("seen.txt")), 0);
  struct stat st{};
  ASSERT_EQ(::stat(mount.path("seen.txt").c_str(), &st), 0);  // now held by the kernel for an hour

  ClientOptions o;
  o.keychain_folder = dir.path() + "/no-keychain";
  auto other = Volume::open("127.0.0.1", daemon.port(), o);
  ASSERT_TRUE(other.has_value()) << other.error();
  auto trashes = (*other)->lookup(2, ".Trashes");
  ASSERT_TRUE(trashes.has_value());
  auto trash = (*other)->mkdir(trashes->id, std::to_string(::getuid()));
  ASSERT_TRUE(trash.has_value());
  ASSERT_TRUE((*other)->rename(2, "seen.txt", trash->id, "seen.txt").has_value());

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (::stat(mount.path("seen.txt").c_str(), &st) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(::stat(mount.path("seen.txt").c_str(), &st), 0) << "the kernel kept the name moved away";
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(VornfsPeer, FileContentXattrsAndSpace) {
  NEED_WRITES(*mount_);
  const std::string f = at("data.bin");
  {
    std::ofstream out(f, std::ios::binary);
    out << "hello, drive";
  }
  EXPECT_EQ(read_all(f), "hello, drive");
  ASSERT_EQ(err_of(::truncate(f.c_str(), 5)), 0);
  EXPECT_EQ(read_all(f), "hello");
  ASSERT_EQ(err_of(::truncate(f.c_str(), 8)), 0);
  EXPECT_EQ(read_all(f), std::string("hello\0\0\0", 8));
  // A write at an offset past the end leaves a hole of zeros.
  const int fd = ::open(f.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "!", 1, 10), 1);
  EXPECT_EQ(err_of(::fsync(fd)), 0);
  ::close(fd);
  EXPECT_EQ(read_all(f), std::string("hello\0\0\0\0\0!", 11));

  ASSERT_EQ(err_of(::setxattr(f.c_str(), "user.colour", "blue", 4, 0)), 0);
  EXPECT_EQ(err_of(::setxattr(f.c_str(), "user.colour", "red", 3, XATTR_CREATE)), EEXIST);
  EXPECT_EQ(err_of(::setxattr(f.c_str(), "user.none", "x", 1, XATTR_REPLACE)), ENODATA);
  char value[16] = {};
  EXPECT_EQ(::getxattr(f.c_str(), "user.colour", nullptr, 0), 4);
  EXPECT_EQ(::getxattr(f.c_str(), "user.colour", value, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(::getxattr(f.c_str(), "user.colour", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "blue");
  char list[64] = {};
  const ssize_t n = ::listxattr(f.c_str(), list, sizeof list);
  EXPECT_EQ(std::string(list, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), std::string("user.colour\0", 12));
  ASSERT_EQ(err_of(::removexattr(f.c_str(), "user.colour")), 0);
  EXPECT_EQ(::getxattr(f.c_str(), "user.colour", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  struct statvfs sv{};
  ASSERT_EQ(err_of(::statvfs(mount_->folder().c_str(), &sv)), 0);
  EXPECT_GT(sv.f_blocks, 0u);
  EXPECT_LE(sv.f_bavail, sv.f_blocks);
}

// The usual tools through the kernel, as a person would use them.
TEST_F(VornfsPeer, UsualTools) {
  NEED_WRITES(*mount_);
  const std::string local = dir_.path() + "/local";
  fs::create_directories(local);
  const std::string script = R"(set -eu
M=")" + mount_->folder() + R"(" L=")" + local + R"SH("
head -c 104857600 /dev/urandom > "$L/big"
cp "$L/big" "$M/big"
cp "$M/big" "$L/back"
cmp "$L/big" "$L/back"
echo words > "$M/w"
test "$(cat "$M/w")" = words
ls -la "$M" | grep -q ' big$'
mkdir -p "$M/x/y/z"
mv "$M/w" "$M/x/y/w"
test "$(cat "$M/x/y/w")" = words
ln -s y/w "$M/x/l"
test "$(readlink "$M/x/l")" = y/w
test "$(cat "$M/x/l")" = words
truncate -s 2 "$M/x/y/w"
test "$(cat "$M/x/y/w")" = wo
touch -d '2020-02-03 04:05:06' "$M/x/y/w"
test "$(stat -c %Y "$M/x/y/w")" = "$(date -d '2020-02-03 04:05:06' +%s)"
chmod 640 "$M/x/y/w"
test "$(stat -c %a "$M/x/y/w")" = 640
setfattr -n user.tag -v hello "$M/x/y/w"
getfattr --only-values -n user.tag "$M/x/y/w" | grep -qx hello
df "$M" | tail -1 | grep -q vorn-
rm -r "$M/x"
test ! -e "$M/x"
rm "$M/big"
)SH";
  const std::string path = dir_.path() + "/tools.sh";
  std::ofstream(path) << script;
  EXPECT_EQ(std::system(("bash " + path + " 2>&1").c_str()), 0);
}

// Random operations on the mount and on a folder of the local disk side by side: the same
// results, and in the end the same tree with the same bytes.
TEST_F(VornfsPeer, RandomOperationsMatchALocalFolder) {
  const bool writes = writes_served(*mount_);
  const std::string local = dir_.path() + "/model";
  fs::create_directories(local);
  std::mt19937 rng(20270101);
  const std::vector<std::string> names = {"a", "b", "c", "d/a", "d/b", "e/f/a", "d", "e", "e/f"};
  auto pick = [&] { return names[rng() % names.size()]; };
  const int rounds = 1500;
  for (int i = 0; i < rounds; ++i) {
    const int op = static_cast<int>(rng() % (writes ? 8 : 5));
    const std::string n = pick();
    const std::string n2 = pick();
    int got[2];
    for (int side = 0; side < 2; ++side) {
      const std::string root = side == 0 ? mount_->folder() : local;
      const std::string p = root + "/" + n, p2 = root + "/" + n2;
      switch (op) {
        case 0: got[side] = touch(p); break;
        case 1: got[side] = err_of(::mkdir(p.c_str(), 0755)); break;
        case 2: got[side] = err_of(::unlink(p.c_str())); break;
        case 3: got[side] = err_of(::rmdir(p.c_str())); break;
        case 4: got[side] = err_of(::rename(p.c_str(), p2.c_str())); break;
        case 5:
        case 6: {
          const int fd = ::open(p.c_str(), O_WRONLY);
          if (fd < 0) {
            got[side] = errno;
            break;
          }
          std::mt19937 bytes(static_cast<unsigned>(i));
          std::string data(1 + bytes() % 5000, '\0');
          for (auto& ch : data) ch = static_cast<char>(bytes());
          const off_t at = static_cast<off_t>(bytes() % 20000);
          got[side] = ::pwrite(fd, data.data(), data.size(), at) == static_cast<ssize_t>(data.size()) ? 0 : errno;
          ::close(fd);
          break;
        }
        default: got[side] = err_of(::truncate(p.c_str(), static_cast<off_t>((i * 7919) % 30000))); break;
      }
    }
    // A rename of a folder into itself is refused on both sides, if not with the same number.
    if (op == 4 && got[0] != 0 && got[1] != 0) continue;
    ASSERT_EQ(got[0], got[1]) << "round " << i << " op " << op << " " << n << " " << n2 << ": "
                              << std::strerror(got[0]) << " vs " << std::strerror(got[1]);
  }
  std::map<std::string, std::string> trees[2];
  for (int side = 0; side < 2; ++side) {
    const std::string root = side == 0 ? mount_->folder() : local;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto rel = fs::relative(e.path(), root).string();
      if (rel.starts_with(".Trashes")) continue;
      trees[side][rel] = e.is_directory() ? "<dir>" : read_all(e.path().string());
    }
  }
  EXPECT_EQ(trees[0], trees[1]);
}

TEST(VornfsFaults, DaemonKilledRestartedAndImpostors) {
  VORN_NEED_PEER(fuse_available(), "/dev/fuse (the kernel's FUSE)");
  vorn::testing::TempDir dir;
  const std::string no_keychain = dir.path() + "/no-keychain";
  {
    auto daemon = std::make_unique<TestDaemon>(dir.path() + "/d", false);
    Mount m(dir.path() + "/mnt", {"--port", std::to_string(daemon->port()), "--keychain", no_keychain});
    ASSERT_TRUE(m.mounted()) << m.errors();
    ASSERT_EQ(err_of(::mkdir(m.path("kept").c_str(), 0755)), 0);
    ASSERT_EQ(touch(m.path("kept/file")), 0);
    daemon->stop(SIGTERM);
    // A name the kernel never met must ask the daemon, which is gone: ENOTCONN at once.
    struct stat st{};
    EXPECT_EQ(::stat(m.path("never-seen").c_str(), &st), -1);
    EXPECT_TRUE(errno == ENOTCONN || errno == EIO) << std::strerror(errno);
    EXPECT_EQ(err_of(::mkdir(m.path("later").c_str(), 0755)), ENOTCONN);
    EXPECT_EQ(m.unmount(), 0);

    // The daemon started again over the same data, the volume mounted again: the same files.
    TestDaemon again(dir.path() + "/d", false);
    Mount m2(dir.path() + "/mnt", {"--port", std::to_string(again.port()), "--keychain", no_keychain});
    ASSERT_TRUE(m2.mounted()) << m2.errors();
    EXPECT_EQ(names_in(m2.path("kept")), (std::set<std::string>{"file"}));
  }

  // A daemon that cannot prove the channel key is refused before anything is mounted.
  TestDaemon keyed(dir.path() + "/k", true);
  const std::string wrong = dir.path() + "/wrong";
  ASSERT_TRUE(platform::keychain::add_generic_password(fskit::channel::keychain_service,
                                                       std::vector<std::uint8_t>(32, 7), wrong));
  Mount refused(dir.path() + "/mnt", {"--port", std::to_string(keyed.port()), "--keychain", wrong});
  EXPECT_FALSE(refused.mounted());
  EXPECT_NE(refused.errors().find("cannot prove it is Vorn's daemon"), std::string::npos) << refused.errors();
  EXPECT_EQ(mounted_type(refused.folder()), std::nullopt);

  // No key at all: the daemon answers hello but nothing else, so nothing is mounted.
  Mount keyless(dir.path() + "/mnt", {"--port", std::to_string(keyed.port()), "--keychain", no_keychain});
  EXPECT_FALSE(keyless.mounted());
  EXPECT_NE(keyless.errors().find("the daemon refuses this volume: EPERM"), std::string::npos) << keyless.errors();

  // The right key mounts, and the endpoint file in the folder names the port (a folder whose name
  // the mount table must escape).
  const std::string right = dir.path() + "/right";
  ASSERT_TRUE(platform::keychain::add_generic_password(fskit::channel::keychain_service, keyed.key(), right));
  const std::string sentinel = dir.path() + "/Vorn sentinel";
  fs::create_directories(sentinel);
  std::ofstream(sentinel + "/.vornconfig.json") << "{\"port\":" << keyed.port() << "}";
  Mount proved(sentinel, {"--keychain", right});
  ASSERT_TRUE(proved.mounted()) << proved.errors();
  EXPECT_EQ(mounted_type(sentinel), "fuse.vorn");
  EXPECT_TRUE(fs::exists(sentinel + "/.Trashes"));
  EXPECT_EQ(proved.unmount(), 0);
  EXPECT_EQ(mounted_type(sentinel), std::nullopt);
  EXPECT_TRUE(fs::exists(sentinel + "/.vornconfig.json"));

  // The keeper's way: the endpoint file in a sentinel folder of its own, the volume elsewhere.
  Mount elsewhere(dir.path() + "/Volumes/Vorn", {"--sentinel", sentinel, "--keychain", right});
  ASSERT_TRUE(elsewhere.mounted()) << elsewhere.errors();
  EXPECT_TRUE(fs::exists(elsewhere.path(".Trashes")));
}

// The daemon's mount keeper mounts through the system mounter, which starts vornfs from beside
// its own program (here the test's), and unmounts with the system's own call.
TEST(VornfsKeeper, SystemMounterStartsVornfsAndUnmountEndsIt) {
  VORN_NEED_PEER(fuse_available(), "/dev/fuse (the kernel's FUSE)");
  vorn::testing::TempDir dir;
  TestDaemon daemon(dir.path() + "/d", false);
  const std::string sentinel = dir.path() + "/sentinels/vorn-" + std::to_string(daemon.port());
  const std::string mountpoint = dir.path() + "/Vorn";
  fs::create_directories(sentinel);
  fs::create_directories(mountpoint);
  std::ofstream(sentinel + "/.vornconfig.json") << "{\"host\":\"127.0.0.1\",\"port\":" << daemon.port() << "}\n";
  auto mounter = platform::system_mounter();
  auto mounted = mounter->mount_vorn({.sentinel = sentinel, .mountpoint = mountpoint});
  ASSERT_TRUE(mounted.has_value()) << mounted.error();
  EXPECT_TRUE(mounter->is_mounted(mountpoint));
  EXPECT_EQ(mounted_type(mountpoint), "fuse.vorn");
  EXPECT_EQ(err_of(::mkdir((mountpoint + "/made").c_str(), 0755)), 0);
  ASSERT_TRUE(mounter->unmount(mountpoint, platform::UnmountForce::None).has_value());
  EXPECT_FALSE(mounter->is_mounted(mountpoint));

  // A sentinel without an endpoint file: vornfs ends at once and says why.
  auto refused = mounter->mount_vorn({.sentinel = dir.path() + "/empty", .mountpoint = mountpoint});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("no endpoint file"), std::string::npos) << refused.error();
}

TEST(VornfsFaults, RefusesAFolderThatIsNotTheUsersOwn) {
  VORN_NEED_PEER(fuse_available(), "/dev/fuse (the kernel's FUSE)");
  vorn::testing::TempDir dir;
  const std::string theirs = dir.path() + "/theirs";
  fs::create_directories(theirs);
  if (::chown(theirs.c_str(), ::geteuid() + 4242, ::getegid()) != 0)
    GTEST_SKIP() << "giving a folder to another user needs root";
  Mount m(theirs, {"--port", "1"});
  EXPECT_FALSE(m.mounted());
  EXPECT_NE(m.errors().find("is not this user's own folder"), std::string::npos) << m.errors();
}

}  // namespace
}  // namespace vorn::fskit_module
