// The helper as a real process on a temporary socket and parent folder, called by its own program
// as two users (setpriv) and by raw sockets. Needs root, as the helper does: chown, setpriv and
// the tmpfs mounted for the "still mounted" cases are real.
#include "vorn/mount_helper/helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn/base/endian.h"
#include "vorn/mount_helper/wire.h"
#include "vorn/testing/temp_dir.h"

// POSIX leaves this declaration to the program; spawn() passes it on so that a child gets this
// process's environment.
extern char** environ;

namespace vorn::mount_helper {
namespace {

namespace fs = std::filesystem;
using vorn::testing::TempDir;

// One program plays both parts: with --parent it serves, with --prepare or --remove it is the
// client. Its path is also what the helper is told to allow.
const std::string program = VORN_MOUNT_HELPER_PROGRAM;

struct User {
  std::uint32_t uid;
  std::uint32_t gid;
};
// The two users differ in uid and gid, so a check on either tells them apart. The expected log
// lines below spell out "uid 1001", so this number cannot change alone.
constexpr User alice{1001, 1001};
constexpr User bob{1002, 1002};

// A file that cannot be opened reads as "", so the log may be asked for before the helper has
// created it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The status is the exit code, 128 plus the signal number for a program that was killed, or -1 for
// one that did not start.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts `argv` with its standard output and error going to files; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens these files as its descriptors 1 and 2 before the program starts. O_TRUNC
  // drops what an earlier run left under the same names.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the call. The cast is there because
  // posix_spawn takes pointers to non-const char, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave the pid unspecified, so a failure resets it
  // to -1. It does not search PATH, so the first argument has to be a path.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs `argv` to its end, its output kept in files of `dir`.
Ran run(const std::vector<std::string>& argv, const TempDir& dir) {
  // Every run in a folder writes to the same two files, so two runs sharing a `dir` must not
  // overlap.
  const std::string out = dir / "run.out";
  const std::string err = dir / "run.err";
  Ran ran;
  const pid_t pid = spawn(argv, out, err);
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program that calls exit(1) gives 1; one killed by SIGKILL, signal 9, gives 137. A crash
    // therefore cannot pass for the plain failure status 1 that the tests expect.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Read only after waitpid, when the program has finished writing. The text is copied into the
  // result, so the next run may overwrite the files.
  ran.out = read_file(out);
  ran.err = read_file(err);
  return ran;
}

// setpriv changes the ids and then executes the program in its own process, so the helper sees the
// new uid on the connection and the exit status is the program's own. --clear-groups drops the
// supplementary groups inherited from root.
std::vector<std::string> as(User u, std::vector<std::string> argv) {
  std::vector<std::string> full{"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                "--regid=" + std::to_string(u.gid), "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string this_program() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length. A failure
  // gives "".
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The helper running on a socket and a parent folder of a temporary folder that every user may
// enter; stopped with SIGTERM at the end.
class Helper {
 public:
  explicit Helper(std::vector<std::string> extra = {}) {
    ::chmod(root_.path().c_str(), 0755);
    ::mkdir(parent.c_str(), 0755);
    // The listed program is the one client() runs. `extra` goes at the end and may hold another
    // --allow, as the tests that connect from their own process need.
    std::vector<std::string> argv{program, "--socket", socket, "--parent", parent, "--allow", program};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Only standard error goes to the log file that log() and new_log() read; standard output is
    // kept apart in helper.out.
    pid_ = spawn(argv, root_ / "helper.out", log_path);
    // Ready once it says so; a helper that died says why in its log.
    while (pid_ > 0 && log().find("mount helper listening") == std::string::npos) {
      int status = 0;
      // WNOHANG makes this a poll: it returns the pid only once the helper has ended. That call
      // also reaps it, so pid_ goes back to -1; running() then reports false and the destructor
      // does not signal a pid that is no longer ours.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A copy would hold the same pid, and two destructors would then signal and wait for one
  // process.
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting here means the helper has ended before the members are destroyed, and the
      // temporary folder with its socket and log goes with them.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool running() const { return pid_ > 0; }
  std::string log() const { return read_file(log_path); }
  // The log written since the last call.
  std::string new_log() {
    // `seen_` counts the bytes already handed out. The min keeps substr from throwing should the
    // file be shorter than that count. Calling this and ignoring the result skips everything
    // logged so far.
    const std::string all = log();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  // Runs the program as a client under the ids of `u` and waits for it. Its output lands in
  // run.out and run.err of the helper's folder, beside the helper's own log.
  Ran client(User u, std::vector<std::string> args) {
    std::vector<std::string> argv{program, "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(as(u, argv), root_);
  }
  const TempDir& root() const { return root_; }

 private:
  // Declared before the three paths, which are built from it: members are initialised in order of
  // declaration, whatever their access. The constructor's body starts the helper only after all of
  // them are set.
  TempDir root_;
  pid_t pid_ = -1;
  std::size_t seen_ = 0;

 public:
  const std::string parent = root_ / "Volumes";
  const std::string socket = root_ / "helper.sock";
  const std::string log_path = root_ / "helper.log";
};

// A tmpfs of `owner`'s mounted on a folder until the end of the scope (the folder then shows the
// volume's root, as a mounted drive does).
struct Mounted {
  // Owns one mount. The folder must exist beforehand, and `ok` has to be checked, since a failed
  // mount leaves the plain folder in view.
  std::string at;
  bool ok = false;
  Mounted(std::string path, User owner) : at(std::move(path)) {
    // The uid, gid and mode options apply to the volume's root, so the path still looks like a
    // 0700 folder of the owner's while the volume covers it.
    const std::string options =
        "size=1m,mode=0700,uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
    ok = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mounted() {
    // Only a mount that was made is undone. MNT_DETACH takes it out of the tree at once even if
    // something still uses it, so the folder beneath can be deleted afterwards.
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Gives the device number of what is visible at the path. A mounted volume's root has another
// number than the parent folder, which is how the test sees that the mount is still there.
dev_t fs_device(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_dev;
}

// The umask can take bits off mkdir's mode, so chmod sets the exact one. A failed ASSERT leaves
// only this function: the failure is recorded, but the calling test goes on.
void make_folder(const std::string& path, User owner, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would not end the test. The do-while makes it one statement that takes a semicolon.
#define VORN_NEED_ROOT()                                                                  \
  do {                                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's tests run as root, as it does"; \
  } while (false)

// What stands at <parent>/Drive before a call.
enum class Before { Nothing, AliceFolder, AliceFolderWithFile, AliceFolderMounted, BobFolder, File, LinkToFolder };
// What must stand there after it.
enum class After { NewAliceFolder, AliceFolderWithFile, AliceFolderMounted, BobFolder, File, Link, Nothing, AsBefore };

// One row: the state to build, the call to make, and what must hold afterwards. An empty `out`
// means nothing is printed, as for a removal that succeeds; an empty `err` also stands for exit
// status 0.
struct Call {
  const char* what;
  Before before;
  User who;
  const char* op;   // "--prepare" or "--remove"
  std::string arg;  // "{P}" stands for the parent folder
  std::string out;  // the path printed on success
  std::string err;  // the error text; "" when the call succeeds
  After after;
  // Each entry is a part of one log line. The number of lines and their order must match too, so
  // the default empty list says that nothing but the accepted connection is logged.
  std::vector<std::string> logged = {};  // what the helper logs for the call beside accepting it
};

// One helper process serves all the rows in turn. Each row clears and rebuilds Drive, calls the
// client as the row's user, then compares exit status, output, what stands on disk and what was
// logged.
TEST(Helper, PreparesAndRemovesMountPointsForEachCaller) {
  VORN_NEED_ROOT();
  Helper helper;
  ASSERT_TRUE(helper.running()) << helper.log();
  const std::string P = helper.parent;
  const std::string drive = P + "/Drive";
  // Lies beside the parent folder and not in it. It is the target of the symbolic link and of the
  // path that climbs out with "..".
  const std::string elsewhere = helper.root() / "elsewhere";
  make_folder(elsewhere, alice, 0755);

  // One character over the limit of 64 that the name rule allows.
  const std::string long_name(65, 'n');
  const Call calls[] = {
      {"a new name", Before::Nothing, alice, "--prepare", "Drive", "{P}/Drive", "", After::NewAliceFolder,
       {"prepared {P}/Drive for uid 1001"}},
      {"the caller's stale empty folder is made afresh", Before::AliceFolder, alice, "--prepare", "Drive",
       "{P}/Drive", "", After::NewAliceFolder,
       {"cleared a stale mountpoint at {P}/Drive", "prepared {P}/Drive for uid 1001"}},
      {"the caller's folder that is not empty is kept", Before::AliceFolderWithFile, alice, "--prepare", "Drive",
       "{P}/Drive", "", After::AliceFolderWithFile},
      {"the caller's folder with a volume on it is kept", Before::AliceFolderMounted, alice, "--prepare", "Drive",
       "{P}/Drive", "", After::AliceFolderMounted},
      {"another user's folder", Before::BobFolder, alice, "--prepare", "Drive", "",
       "{P}/Drive exists and belongs to another user", After::BobFolder},
      {"a file", Before::File, alice, "--prepare", "Drive", "", "{P}/Drive exists and is not a directory",
       After::File},
      {"a link to a folder", Before::LinkToFolder, alice, "--prepare", "Drive", "",
       "{P}/Drive exists and is not a directory", After::Link},
      {"a slash inside the name", Before::Nothing, alice, "--prepare", "Drive/x", "",
       "refusing to create a mountpoint named \"Drive/x\"", After::Nothing},
      {"a hidden name", Before::Nothing, alice, "--prepare", ".hidden", "",
       "refusing to create a mountpoint named \".hidden\"", After::Nothing},
      {"dot dot", Before::Nothing, alice, "--prepare", "..", "", "refusing to create a mountpoint named \"..\"",
       After::Nothing},
      {"an empty name", Before::Nothing, alice, "--prepare", "", "", "refusing to create a mountpoint named \"\"",
       After::Nothing},
      {"65 characters", Before::Nothing, alice, "--prepare", long_name, "",
       "refusing to create a mountpoint named \"" + long_name + "\"", After::Nothing},
      {"a control character is quoted", Before::Nothing, alice, "--prepare", "a\x1b/b", "",
       "refusing to create a mountpoint named \"a\\u{1b}/b\"", After::Nothing},

      {"the caller's empty folder", Before::AliceFolder, alice, "--remove", "{P}/Drive", "", "", After::Nothing,
       {"removed {P}/Drive"}},
      {"a path that does not exist", Before::Nothing, alice, "--remove", "{P}/Drive", "", "", After::Nothing},
      {"another user's folder", Before::BobFolder, alice, "--remove", "{P}/Drive", "",
       "refusing to remove {P}/Drive: not the caller's directory", After::BobFolder},
      {"a file of the caller's", Before::File, alice, "--remove", "{P}/Drive", "",
       "refusing to remove {P}/Drive: not the caller's directory", After::File},
      {"through a link to the caller's folder", Before::LinkToFolder, alice, "--remove", "{P}/Drive", "",
       "refusing to remove {P}/Drive: not the caller's directory", After::Link},
      {"a folder that is not empty", Before::AliceFolderWithFile, alice, "--remove", "{P}/Drive", "",
       "rmdir {P}/Drive: Directory not empty", After::AliceFolderWithFile},
      {"a folder with a volume on it", Before::AliceFolderMounted, alice, "--remove", "{P}/Drive", "",
       "refusing to remove {P}/Drive: a filesystem is mounted there", After::AliceFolderMounted},
      {"outside the parent", Before::Nothing, alice, "--remove", "/etc", "",
       "refusing to remove \"/etc\": not a mountpoint name under {P}", After::Nothing},
      {"the parent itself", Before::Nothing, alice, "--remove", "{P}/", "",
       "refusing to remove \"{P}/\": not a mountpoint name under {P}", After::Nothing},
      {"a trailing slash", Before::AliceFolder, alice, "--remove", "{P}/Drive/", "",
       "refusing to remove \"{P}/Drive/\": not a mountpoint name under {P}", After::AsBefore},
      {"a folder deeper down", Before::AliceFolder, alice, "--remove", "{P}/Drive/b", "",
       "refusing to remove \"{P}/Drive/b\": not a mountpoint name under {P}", After::AsBefore},
      {"a path that climbs out", Before::Nothing, alice, "--remove", "{P}/../elsewhere", "",
       "refusing to remove \"{P}/../elsewhere\": not a mountpoint name under {P}", After::Nothing},
      // The other user's own calls, so ownership follows the caller and not the first user.
      {"bob's own folder, as bob", Before::BobFolder, bob, "--remove", "{P}/Drive", "", "", After::Nothing,
       {"removed {P}/Drive"}},
  };

  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.op) + " " + c.what);
    // Volumes are unmounted by now, because `mounted` of the previous row was destroyed at the end
    // of its pass. If Drive is a link, remove_all deletes the link and leaves its target alone.
    fs::remove_all(drive);
    // Declared outside the switch so that the volume stays mounted through the call and all the
    // checks of this row, not just to the end of its case.
    std::optional<Mounted> mounted;
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::AliceFolder:
        make_folder(drive, alice, 0700);
        break;
      case Before::AliceFolderWithFile:
        make_folder(drive, alice, 0700);
        std::ofstream(drive + "/kept") << "x";
        break;
      case Before::AliceFolderMounted:
        make_folder(drive, alice, 0700);
        mounted.emplace(drive, alice);
        ASSERT_TRUE(mounted->ok) << "mounting a tmpfs: " << std::strerror(errno);
        break;
      case Before::BobFolder:
        make_folder(drive, bob, 0700);
        break;
      case Before::File:
        std::ofstream(drive) << "x";
        // The file is given to alice, so its owner cannot be the reason for the refusal; that
        // leaves its type.
        ASSERT_EQ(::chown(drive.c_str(), alice.uid, alice.gid), 0);
        break;
      case Before::LinkToFolder:
        ASSERT_EQ(::symlink(elsewhere.c_str(), drive.c_str()), 0);
        // lchown changes the link itself, where chown would follow it. Link and target are then
        // both alice's, so a refusal shows that the link was not followed.
        ASSERT_EQ(::lchown(drive.c_str(), alice.uid, alice.gid), 0);
        break;
    }
    // Taken before the call for the AsBefore check, which compares inode numbers. Where nothing
    // stands at the path, lstat fails and this is not used.
    struct stat before {};
    ::lstat(drive.c_str(), &before);
    // Drops what was logged up to here, so that the read after the call holds only this row's
    // lines.
    helper.new_log();

    // "{P}" is filled in here because the temporary folder's path is known only at run time. With
    // the parent at /tmp/t/Volumes, "{P}/Drive" becomes "/tmp/t/Volumes/Drive".
    const Ran ran = helper.client(c.who, {c.op, replaced(c.arg, "{P}", P)});
    const std::string err = replaced(c.err, "{P}", P);
    // Whole texts are compared, so extra output fails the row. On success standard error must be
    // empty; on failure it holds the error text and a newline.
    EXPECT_EQ(ran.status, err.empty() ? 0 : 1);
    EXPECT_EQ(ran.out, c.out.empty() ? "" : replaced(c.out, "{P}", P) + "\n");
    EXPECT_EQ(ran.err, err.empty() ? "" : err + "\n");

    struct stat st {};
    // lstat does not follow links, so a link left at the path is judged as a link and not as the
    // folder behind it.
    const bool exists = ::lstat(drive.c_str(), &st) == 0;
    switch (c.after) {
      case After::NewAliceFolder:
        ASSERT_TRUE(exists);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, alice.uid);
        EXPECT_EQ(st.st_gid, alice.gid);
        // The fixtures are made with mode 0700, so 0755 shows that this folder was made by the
        // helper. For the stale folder that is the proof that it was replaced and not merely kept.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        break;
      case After::AliceFolderWithFile:
        ASSERT_TRUE(exists);
        EXPECT_TRUE(fs::exists(drive + "/kept"));
        // Still the fixture's 0700: the folder was neither made anew nor given another mode.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        break;
      case After::AliceFolderMounted:
        ASSERT_TRUE(exists);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_NE(st.st_dev, fs_device(P));  // the volume is still mounted there
        break;
      case After::BobFolder:
        ASSERT_TRUE(exists);
        EXPECT_EQ(st.st_uid, bob.uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        break;
      case After::File:
        ASSERT_TRUE(exists);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        break;
      case After::Link:
        ASSERT_TRUE(exists);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // The folder behind the link must have survived as well.
        EXPECT_TRUE(fs::is_directory(elsewhere));
        break;
      case After::Nothing:
        EXPECT_FALSE(exists);
        break;
      case After::AsBefore:
        ASSERT_TRUE(exists);
        // The same inode number stands for the same folder, where a mere existence check would
        // also accept one that was removed and created again.
        EXPECT_EQ(st.st_ino, before.st_ino);
        break;
    }

    // A failure is its reply alone: beside accepting the connection, nothing is logged for it.
    std::istringstream lines(helper.new_log());
    std::vector<std::string> logged;
    for (std::string line; std::getline(lines, line);)
      if (line.find("accepted a connection from uid " + std::to_string(c.who.uid)) == std::string::npos)
        logged.push_back(line);
    // Fatal, because the loop below uses one index for both lists and needs them to be equally
    // long.
    ASSERT_EQ(logged.size(), c.logged.size()) << (logged.empty() ? "" : logged.front());
    for (std::size_t i = 0; i < logged.size(); ++i)
      EXPECT_NE(logged[i].find(replaced(c.logged[i], "{P}", P)), std::string::npos) << logged[i];
  }
  fs::remove_all(drive);
}

// The parent is removed after the helper has started, so it is the mkdir of the call itself that
// fails. The system's message has to reach the client's standard error unchanged.
TEST(Helper, APrepareOverAMissingParentIsTheMkdirError) {
  VORN_NEED_ROOT();
  Helper helper;
  ASSERT_TRUE(helper.running()) << helper.log();
  // rmdir takes only an empty folder, which the parent still is, as no call has been made yet.
  ASSERT_EQ(::rmdir(helper.parent.c_str()), 0);
  const Ran ran = helper.client(alice, {"--prepare", "Drive"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "mkdir " + helper.parent + "/Drive: No such file or directory\n");
  // Nothing to remove where nothing is.
  EXPECT_EQ(helper.client(alice, {"--remove", helper.parent + "/Drive"}).status, 0);
}

TEST(Helper, RefusesACallerWhoseProgramIsNotListed) {
  VORN_NEED_ROOT();
  Helper helper;
  ASSERT_TRUE(helper.running()) << helper.log();
  // The same program under another path is not the listed one.
  const std::string copy = helper.root() / "other-program";
  fs::copy_file(program, copy);
  ::chmod(copy.c_str(), 0755);
  helper.new_log();
  // Built by hand because client() would run the listed program. Caller, socket and arguments are
  // otherwise as in a call that succeeds, which leaves the program's path as the difference.
  const Ran ran = run(as(alice, {copy, "--socket", helper.socket, "--prepare", "Drive"}), helper.root());
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "refusing a caller that is not one of the programs this service serves\n");
  EXPECT_FALSE(fs::exists(helper.parent + "/Drive"));
  // Taken once into a variable, since a second new_log() would no longer return these lines. The
  // refusal must be logged with the caller's uid, and no acceptance beside it.
  const std::string log = helper.new_log();
  EXPECT_NE(log.find("refused a connection from uid 1001"), std::string::npos) << log;
  EXPECT_EQ(log.find("accepted a connection"), std::string::npos) << log;
}

// A raw connection from this test process (which the helper lists too): sends `bytes`, ends its
// side, and gives back everything the helper sent before it closed.
std::string exchange_raw(const std::string& socket_path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Not "", which stands for a connection closed without a reply; a failed connect must not pass
    // for that.
    return "<no connection>";
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The result of the send above is ignored because the helper may close before it has read
  // everything, as with a header over the limit. MSG_NOSIGNAL keeps that from killing the test
  // with SIGPIPE.
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the helper's close. An error, such as a reset, ends the loop as well, and in both
    // cases what arrived so far is returned.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// Eight bytes: the header's length, then the payload's, each 32 bits in little-endian order.
// prefix(100, 0) is 64 00 00 00 00 00 00 00 in hex. The lengths are taken as given, so a test can
// announce more than it sends.
std::string prefix(std::uint32_t header_len, std::uint32_t payload_len) {
  std::string p(8, '\0');
  base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(p.data()), header_len);
  base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(p.data()) + 4, payload_len);
  return p;
}
// A well-formed message, its lengths taken from the parts. frame("not json") has 16 bytes: the
// prefix with header length 8, then the 8 characters.
std::string frame(std::string_view header, std::string_view payload = {}) {
  return prefix(static_cast<std::uint32_t>(header.size()), static_cast<std::uint32_t>(payload.size())) +
         std::string(header) + std::string(payload);
}

// Bytes come straight from this process, so it has to be allowed by its own path.
TEST(Helper, AnswersOrDropsAPeerThatSendsGarbageAndKeepsServing) {
  VORN_NEED_ROOT();
  Helper helper({"--allow", this_program(), "--request-timeout-ms", "2000"});
  ASSERT_TRUE(helper.running()) << helper.log();

  struct Case {
    const char* what;
    std::string sent;
    std::string reply_starts;  // the reply header's start; "" when the connection closes without one
  };
  // Spaces only: the length just passes the limit, and the text then fails as JSON. A reply to it
  // shows that the limit itself is still accepted, while one byte more gets the connection closed.
  const std::string exact(max_request_part_bytes, ' ');
  // Two outcomes for bad input: a complete message within the limits gets an error reply, while
  // one that is too long or cut short gets none. The three-byte string is given its length because
  // a plain literal would end at its first NUL.
  const Case cases[] = {
      {"a header that is not JSON", frame("not json"), R"({"error":"bad request: )"},
      {"an empty header", frame(""), R"({"error":"bad request: )"},
      {"an unknown operation", frame(R"({"op":"mount"})"), R"({"error":"bad request: )"},
      {"a header of exactly the limit", frame(exact), R"({"error":"bad request: )"},
      {"a header one past the limit", prefix(max_request_part_bytes + 1, 0) + exact + " ", ""},
      {"a header of 4 GiB", prefix(0xffffffffu, 0), ""},
      {"a payload past the limit", prefix(2, max_request_part_bytes + 1) + "{}", ""},
      {"a stream that ends inside the prefix", std::string("\x05\x00\x00", 3), ""},
      {"a stream that ends inside the header", prefix(100, 0) + "{\"op\"", ""},
      {"a stream that ends inside the payload", prefix(2, 10) + "{}abc", ""},
      {"nothing at all", "", ""},
      {"a request with a payload, which is ignored",
       frame(R"({"op":"prepareMountpointWithName","name":"Raw"})", "ignored"),
       R"({"path":")" + helper.parent + "/Raw\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = exchange_raw(helper.socket, c.sent);
    if (c.reply_starts.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // Without the eight bytes of the prefix the two lengths below could not be read.
      ASSERT_GE(got.size(), 8u);
      const auto* p = reinterpret_cast<const std::uint8_t*>(got.data());
      const auto header_len = base::load_le<std::uint32_t>(p);
      EXPECT_EQ(base::load_le<std::uint32_t>(p + 4), 0u);
      // Prefix and header make up everything received, so exactly one reply came and nothing
      // followed it.
      ASSERT_EQ(got.size(), 8u + header_len);
      EXPECT_TRUE(got.substr(8).starts_with(c.reply_starts)) << got.substr(8);
    }
    // Whatever the last peer did, the next caller is served.
    fs::remove_all(helper.parent + "/Next");
    const Ran next = helper.client(alice, {"--prepare", "Next"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, helper.parent + "/Next\n");
  }
}

// The silent connection stays open while another client is served, so a helper that handled its
// peers strictly one after the other would keep that client waiting for the time-out.
TEST(Helper, ASilentPeerHoldsUpNobodyAndIsClosedAtItsTimeOut) {
  VORN_NEED_ROOT();
  Helper helper({"--allow", this_program(), "--request-timeout-ms", "300"});
  ASSERT_TRUE(helper.running()) << helper.log();
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, helper.socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Half a request, and then nothing: the helper serves others meanwhile.
  const std::string half = prefix(100, 0) + "{";
  // The prefix announces a header of 100 bytes and one byte follows, so the helper is left waiting
  // for the other 99.
  ASSERT_EQ(::send(silent, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  const Ran other = helper.client(alice, {"--prepare", "Drive"});
  EXPECT_EQ(other.status, 0) << other.err;
  // The helper closes the silent one without a reply (this read waits for that).
  char byte = 0;
  // Zero means the connection was closed with nothing sent. A reply would give 1 and an error -1.
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);
}

// Needs no root: no helper is started and the client runs under the current user. The message ends
// in the system's reason, so only its start is compared.
TEST(Helper, AClientWithoutAHelperSaysSo) {
  TempDir dir;
  const std::string socket = dir / "nothing.sock";
  const Ran ran = run({program, "--socket", socket, "--prepare", "Drive"}, dir);
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("cannot reach the mount helper at " + socket + ": ")) << ran.err;
}

TEST(Helper, ASecondHelperOnTheSameSocketDoesNotStart) {
  VORN_NEED_ROOT();
  Helper helper;
  ASSERT_TRUE(helper.running()) << helper.log();
  // run() waits for the program to end, so the second helper has to give up by itself. Its
  // messages go to run.err and leave the first one's log untouched.
  const Ran second = run({program, "--socket", helper.socket, "--parent", helper.parent}, helper.root());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another mount helper is serving at " + helper.socket), std::string::npos)
      << second.err;
  // The first still serves.
  EXPECT_EQ(helper.client(alice, {"--prepare", "Drive"}).status, 0);
}

}  // namespace
}  // namespace vorn::mount_helper
