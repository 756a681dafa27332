/*
 * Implements the host and the opener in ways that need no Finder: recording calls in memory,
 * printing them as lines, or handing links to xdg-open. Each object guards its state or its output
 * with its own mutex, because calls may come from several threads. The recording classes append to
 * histories and return copies, so a result stays valid while new calls arrive. The openers call
 * done after releasing their mutex.
 */
#include "vorn/finder_sync/host.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

// POSIX leaves this declaration to the program; it hands the child this process's environment.
extern char** environ;

namespace vorn::finder_sync {

void RecordingHost::setDirectoryURLs(const std::set<std::string>& folders) {
  std::lock_guard g(mutex_);
  directories_.push_back(folders);
}

void RecordingHost::setBadgeImage(const Image&, const std::string& label, const std::string& identifier) {
  std::lock_guard g(mutex_);
  registered_.push_back(identifier + "=" + label);
}

// Appends rather than overwrites, so badgeHistory shows each change in order and badgeOf has to
// search from the end.
void RecordingHost::setBadgeIdentifier(const std::string& identifier, const std::string& url) {
  std::lock_guard g(mutex_);
  badges_.emplace_back(identifier, url);
}

std::vector<std::string> RecordingHost::selectedItemURLs() {
  std::lock_guard g(mutex_);
  return selected_;
}

std::optional<std::string> RecordingHost::targetedURL() {
  std::lock_guard g(mutex_);
  return targeted_;
}

// Replaces both values under one lock, so no reader meets the new selection before the old target
// is gone.
void RecordingHost::choose(std::vector<std::string> selected, std::optional<std::string> targeted) {
  std::lock_guard g(mutex_);
  selected_ = std::move(selected);
  targeted_ = std::move(targeted);
}

// An empty set can mean that nothing was ever set or that the last set was empty; directoryHistory
// tells them apart.
std::set<std::string> RecordingHost::directories() const {
  std::lock_guard g(mutex_);
  return directories_.empty() ? std::set<std::string>{} : directories_.back();
}

std::vector<std::set<std::string>> RecordingHost::directoryHistory() const {
  std::lock_guard g(mutex_);
  return directories_;
}

std::vector<std::string> RecordingHost::registeredBadges() const {
  std::lock_guard g(mutex_);
  return registered_;
}

std::optional<std::string> RecordingHost::badgeOf(const std::string& url) const {
  std::lock_guard g(mutex_);
  // The newest match wins. An empty string means the badge was cleared, nullopt that none was ever
  // set. URLs are compared as spelled, so "/V/a" and "/V/a/" differ.
  for (auto it = badges_.rbegin(); it != badges_.rend(); ++it) {
    if (it->second == url) return it->first;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RecordingHost::badgeHistory() const {
  std::lock_guard g(mutex_);
  return badges_;
}

void PrintingHost::setDirectoryURLs(const std::set<std::string>& folders) {
  std::lock_guard g(mutex_);
  // The line is made by several writes; the lock keeps another call to this host from landing
  // inside it.
  std::fprintf(out_, "observing");
  if (folders.empty()) std::fprintf(out_, " nothing");
  for (const auto& f : folders) std::fprintf(out_, " %s", f.c_str());
  std::fprintf(out_, "\n");
  std::fflush(out_);
}

void PrintingHost::setBadgeImage(const Image&, const std::string& label, const std::string& identifier) {
  std::lock_guard g(mutex_);
  std::fprintf(out_, "badge image %s: %s\n", identifier.c_str(), label.c_str());
  std::fflush(out_);
}

void PrintingHost::setBadgeIdentifier(const std::string& identifier, const std::string& url) {
  std::lock_guard g(mutex_);
  // The "-" keeps the URL in the third field when a badge is cleared.
  std::fprintf(out_, "badge %s %s\n", identifier.empty() ? "-" : identifier.c_str(), url.c_str());
  std::fflush(out_);
}

void RecordingOpener::open(const std::string& link, bool activate,
                           std::function<void(const std::optional<std::string>&)> done) {
  // The error is copied out so that done, which runs before open returns, can call this opener
  // again without deadlock.
  std::optional<std::string> error;
  {
    std::lock_guard g(mutex_);
    opened_.push_back({link, activate});
    error = error_;
  }
  if (done) done(error);
}

std::vector<RecordingOpener::Opened> RecordingOpener::opened() const {
  std::lock_guard g(mutex_);
  return opened_;
}

// The setting holds for all later opens until it is changed; nullopt makes them succeed again.
void RecordingOpener::failWith(std::optional<std::string> error) {
  std::lock_guard g(mutex_);
  error_ = std::move(error);
}

void SystemOpener::open(const std::string& link, bool activate,
                        std::function<void(const std::optional<std::string>&)> done) {
  {
    std::lock_guard g(mutex_);
    std::fprintf(out_, "open %s%s\n", link.c_str(), activate ? " (to the front)" : "");
    std::fflush(out_);
  }
  // With xdg-open turned off, printing the link counts as success and done runs at once on the
  // caller's thread.
  if (!xdg_) {
    if (done) done(std::nullopt);
    return;
  }
  // The link is one argument of xdg-open, never a shell's text; the wait runs on a thread of its
  // own, as a Mac's completion runs later on a system thread.
  std::thread([link, done = std::move(done)] {
    std::string program = "xdg-open";
    std::string argument = link;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    std::optional<std::string> error;
    // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
    if (const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0) {
      error = std::string("cannot start xdg-open: ") + std::strerror(rc);
    } else {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A child ended by a signal has no exit status, so WIFEXITED must be tested first.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) error = "xdg-open could not open the link";
    }
    // Runs on the detached thread, which nobody joins, so done must own everything it uses.
    if (done) done(error);
  }).detach();
}

}  // namespace vorn::finder_sync
