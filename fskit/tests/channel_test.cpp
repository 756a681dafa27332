// The channel key: key files, proofs, the handshake's sequences and a key made while being
// killed.
#include "vorn/fskit/channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "vorn/fskit/server.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::fskit {
namespace {

namespace fs = std::filesystem;

// The tests go from the outside in: key files on disk, then proofs computed from the key's bytes,
// then the daemon's handshake, whose progress is kept in a Proof for each connection. They share
// this one key of 64 digits, or 32 bytes; its letters make the upper-case checks mean something.
// Each file test has its own temporary folder, so no key file carries over. The handshake needs no
// engine, so its daemons are made with a null one.
const std::string key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The stream is a temporary, closed at the end of its statement, so the text is written before the
// mode changes. chmod sets the exact mode whatever the umask, and coming last it lets a 0400 file
// be written first.
fs::path write_key(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(ChannelKey, KeyFiles) {
  vorn::testing::TempDir dir;
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;  // empty: loads as key_hex
  };
  std::string upper = key_hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Space around the digits, upper case and an owner-only 0400 are accepted. Modes 0640 and 0604
  // show that a group bit or an other bit alone is enough to refuse. The bad texts have 63 digits,
  // 66 digits (whole bytes, but 33 of them), 64 characters with two that are not hex, and none.
  const std::vector<Case> cases = {
      {key_hex + "\n", 0600, ""},
      {key_hex, 0600, ""},
      {"  " + upper + " \n\n", 0400, ""},
      {key_hex + "\n", 0640, " can be read by others (mode 640); it must be 0600"},
      {key_hex + "\n", 0604, " can be read by others (mode 604); it must be 0600"},
      {key_hex.substr(1) + "\n", 0600, " does not hold a channel key"},
      {key_hex + "00\n", 0600, " does not hold a channel key"},
      {"zz" + key_hex.substr(2), 0600, " does not hold a channel key"},
      {"", 0600, " does not hold a channel key"},
  };
  // A new name for each case, so none has to write over the read-only file of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path p = write_key(fs::path(dir.path()) / ("key" + std::to_string(n++)), c.text, c.mode);
    auto k = ChannelKey::load(p);
    if (c.error.empty()) {
      ASSERT_TRUE(k.has_value()) << c.text << ": " << k.error().text();
      // Compared with the lower-case constant even for the upper-case file, since hex writes lower
      // case.
      EXPECT_EQ(channel::hex(k->bytes().expose()), key_hex);
    } else {
      ASSERT_FALSE(k.has_value()) << c.text;
      EXPECT_EQ(k.error().text(), p.string() + c.error);
    }
  }
}

TEST(ChannelKey, MakesAMissingKeyOnceAndReadsItAfter) {
  vorn::testing::TempDir dir;
  const fs::path p = fs::path(dir.path()) / "channel.key";
  auto made = ChannelKey::load_or_make(p);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 32 bytes make 64 digits, and the newline is the 65th character.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 64), channel::hex(made->bytes().expose()));
  auto again = ChannelKey::load_or_make(p);
  ASSERT_TRUE(again.has_value());
  // The second call has to read the file: a newly made key would not match the first.
  EXPECT_TRUE(again->bytes() == made->bytes());
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A start killed at any moment of making the key leaves no key file or a whole one, never one that
// breaks every later start.
TEST(ChannelKey, AKilledMakeLeavesNoKeyOrAWholeOne) {
  vorn::testing::TempDir dir;
  // The fixed seed repeats the delays from run to run, but where in the child each kill lands
  // still depends on scheduling.
  std::mt19937 rng(7);
  const int rounds = 60;
  for (int i = 0; i < rounds; ++i) {
    const fs::path p = fs::path(dir.path()) / ("k" + std::to_string(i));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Makes and removes the key until killed, so a delay of 0 to 3000 microseconds can end at
      // any step. The child never leaves the loop, so it never runs the parent's checks or removes
      // the shared folder.
      for (;;) {
        (void)ChannelKey::load_or_make(p);
        ::unlink(p.c_str());
      }
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    ::kill(child, SIGKILL);
    // The checks must wait until the child is reaped; until then it could still write or unlink
    // the path they look at.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (fs::exists(p)) {
      auto k = ChannelKey::load_or_make(p);
      EXPECT_TRUE(k.has_value()) << "round " << i << ": " << k.error().text();
    }
    // Runs whether or not a file was left, so whatever the killed child left behind must not stop
    // the next start from getting a key.
    auto k = ChannelKey::load_or_make(p);
    EXPECT_TRUE(k.has_value()) << "round " << i << ": " << k.error().text();
  }
}

TEST(ChannelKey, ProofsAndHex) {
  auto bytes = channel::hex_decode(key_hex);
  ASSERT_TRUE(bytes.has_value());
  ChannelKey::Bytes raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  const ChannelKey key(raw);
  const std::string nonce(64, 'a');
  EXPECT_EQ(key.daemon_proof(nonce), channel::expected_daemon_proof(*bytes, nonce));
  const std::string client = channel::client_proof(*bytes, nonce);
  // The two sides' proofs differ for the same nonce, which is why the daemon's own proof, sent
  // back to it, is refused below.
  EXPECT_NE(client, key.daemon_proof(nonce));
  EXPECT_TRUE(key.verify_client(nonce, client));
  std::string upper = client;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(key.verify_client(nonce, upper));
  // One digit short and one byte long: the whole proof must match, not just its beginning.
  EXPECT_FALSE(key.verify_client(nonce, client.substr(1)));
  EXPECT_FALSE(key.verify_client(nonce, client + "00"));
  EXPECT_FALSE(key.verify_client(nonce, key.daemon_proof(nonce)));
  // A proof counts only for the nonce it was made from.
  EXPECT_FALSE(key.verify_client(std::string(64, 'b'), client));
  EXPECT_EQ(channel::hex_decode("0aFf"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_FALSE(channel::hex_decode("abc").has_value());
  EXPECT_FALSE(channel::hex_decode("0g").has_value());
  auto n1 = channel::nonce();
  auto n2 = channel::nonce();
  ASSERT_TRUE(n1 && n2);
  EXPECT_EQ(n1->size(), 64u);
  EXPECT_NE(*n1, *n2);
}

// The handshake as the dispatcher runs it, step by step.
TEST(Handshake, Sequences) {
  auto bytes = *channel::hex_decode(key_hex);
  ChannelKey::Bytes raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  const ChannelKey key(raw);
  auto keyless = Daemon::make(nullptr, "Vorn");
  Proof p0;
  EXPECT_EQ(keyless->challenge(p0, std::string(64, 'a')).error().message, "this daemon has no channel key");
  EXPECT_EQ(keyless->prove(p0, "x").error().code, Errno::NotSup);
  const Request getattr{ops::Getattr{2}};
  const Request hello{ops::Hello{}};
  // With no key required, a connection that has proved nothing may ask for anything tried here,
  // though challenge and prove are both refused.
  EXPECT_TRUE(keyless->may_ask(p0, getattr));

  auto daemon = Daemon::make(nullptr, "Vorn");
  daemon->require_channel_key(key);
  // A later key changes nothing.
  daemon->require_channel_key(ChannelKey(ChannelKey::Bytes{}));
  Proof p;
  EXPECT_TRUE(daemon->may_ask(p, hello));
  EXPECT_FALSE(daemon->may_ask(p, getattr));
  // Two digits make a byte, so 31 digits fall one short of 16 bytes; the 32 used next are exactly
  // enough.
  EXPECT_EQ(daemon->challenge(p, std::string(31, 'a')).error().message, "a nonce is at least 16 random bytes");
  // prove with nothing pending.
  EXPECT_EQ(daemon->prove(p, "00").error().message, "that is not this daemon's channel key");
  auto c = daemon->challenge(p, std::string(32, 'a'));
  ASSERT_TRUE(c.has_value());
  // The daemon proves itself over the caller's nonce, while the client answers over c->nonce,
  // which the daemon chose.
  EXPECT_EQ(c->proof, channel::expected_daemon_proof(bytes, std::string(32, 'a')));
  // A wrong proof uses the nonce up.
  EXPECT_EQ(daemon->prove(p, std::string(64, '0')).error().code, Errno::Perm);
  // The proof is right for c->nonce, but the failed attempt before it spent that nonce, so a new
  // challenge has to come first.
  EXPECT_FALSE(daemon->prove(p, channel::client_proof(bytes, c->nonce)).has_value());
  c = daemon->challenge(p, std::string(40, 'b'));
  ASSERT_TRUE(daemon->prove(p, channel::client_proof(bytes, c->nonce)).has_value());
  EXPECT_TRUE(daemon->may_ask(p, getattr));
  // A second prove is refused and the connection stays proven.
  EXPECT_EQ(daemon->prove(p, channel::client_proof(bytes, c->nonce)).error().code, Errno::Perm);
  EXPECT_TRUE(daemon->may_ask(p, getattr));
  // Another connection is not opened by it.
  Proof other;
  EXPECT_FALSE(daemon->may_ask(other, getattr));
  // A fresh authenticate closes this one again until the next prove.
  c = daemon->challenge(p, std::string(32, 'c'));
  // Access is lost at the challenge itself, before any proof is tried.
  EXPECT_FALSE(daemon->may_ask(p, getattr));
}

}  // namespace
}  // namespace vorn::fskit
