/*
 * Starts the vornfs program as a child process, waits until the kernel's mount table shows its
 * mount on the folder, and later unmounts it and reaps the child. mount_vornfs polls mounted_type,
 * which reads /proc/self/mountinfo, and hands back the child's pid and folder as the handle that
 * unmount needs. The child's standard error comes back through a pipe, so an early exit can be
 * reported in its own words.
 */
#include "vorn/fskit_module/mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::fskit_module {

namespace {

constexpr auto poll_every = std::chrono::milliseconds(20);

// A mount point as mountinfo writes it: space, tab, newline and backslash as octal escapes.
std::string escaped(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char buf[5];
      // A space is 32, octal 040, so it becomes the four characters \040; the fifth byte of buf
      // holds the terminating NUL.
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads to end of file, which comes once no process holds the write end, so callers wait for the
// child's exit first.
std::string drain(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> mounted_type(const std::filesystem::path& folder) {
  std::error_code ec;
  // The kernel lists resolved paths, so a folder given through a symlink or with ".." would match
  // no line unless resolved here.
  auto canonical = std::filesystem::weakly_canonical(folder, ec);
  const std::string want = escaped(ec ? folder.string() : canonical.string());
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point != want) continue;
    // The number of optional fields before " - " varies, so the type is found from this separator
    // rather than by counting.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    found = type;  // the last line is the mount on top
  }
  return found;
}

std::expected<VornfsMount, std::string> mount_vornfs(const std::filesystem::path& program,
                                                     const std::filesystem::path& folder,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds timeout) {
  int err[2];
  // With O_CLOEXEC the started program keeps just the copy that dup2 makes as descriptor 2.
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  argv_text.push_back(folder.string());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change or go away before execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(err[0]);
    ::close(err[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (mounted_type(folder) == "fuse.vorn") {
      ::close(err[0]);
      return VornfsMount{pid, folder};
    }
    int status = 0;
    // WNOHANG gives 0 while the child runs. A failed execv also lands here: exit code 127 with
    // nothing written, hence the fallback text.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::string why = drain(err[0]);
      ::close(err[0]);
      if (why.empty()) why = "vornfs ended before the mount showed";
      return std::unexpected(why);
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      ::close(err[0]);
      return std::unexpected("the mount at " + folder.string() + " did not show in time");
    }
    std::this_thread::sleep_for(poll_every);
  }
}

std::expected<int, std::string> unmount(VornfsMount& mount) {
  if (mount.pid <= 0) return std::unexpected("nothing mounted by this handle");
  if (mounted_type(mount.folder) == "fuse.vorn" && ::umount2(mount.folder.c_str(), 0) != 0) {
    // Busy (a file open in it): detach it from the tree. Not allowed to (not root): vornfs
    // unmounts itself on SIGTERM through fusermount3.
    if (errno == EBUSY) ::umount2(mount.folder.c_str(), MNT_DETACH);
    ::kill(mount.pid, SIGTERM);
  }
  int status = 0;
  if (::waitpid(mount.pid, &status, 0) != mount.pid) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
  // The pid is reaped and may be reused, so a second unmount must stop at the check above. The
  // returned status is waitpid's raw value, not an exit code.
  mount.pid = -1;
  return status;
}

}  // namespace vorn::fskit_module
