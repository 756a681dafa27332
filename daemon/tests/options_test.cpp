/*
 * Checks the daemon's way from command line to engine configuration. `parse` fills an `Options`,
 * `take_environment` then adds what the command line left open and takes the secrets out of the
 * environment, `check` refuses values that parse but must not be used, and `engine_config`
 * converts the rest for a given drive root. `FakeEnv` stands in for the process environment, so
 * the tests neither read nor change the real one.
 */
#include "vorn/daemon/options.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace vorn::daemon {
namespace {

// Parses a command line into fresh options; the parse error's text when CLI11 refuses it.
std::expected<Options, std::string> parse(std::vector<std::string> args) {
  Options o;
  CLI::App app{"test", "vorn-fskitd"};
  add_options(app, o);
  // CLI11 takes the first entry as the program's name, not as an argument. The other pointers
  // borrow from `args`, which lives until the parse is over.
  std::vector<const char*> argv{"vorn-fskitd"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return std::unexpected(std::string(e.what()));
  }
  return o;
}

// An environment of a table, recording what was removed.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  // Every name handed to the remover, whether or not `vars` held it.
  std::set<std::string> unset;
  Environment env() {
    // Both functions capture `this`, so the `FakeEnv` must outlive the `Environment` made from it.
    return Environment{[this](const char* n) -> std::optional<std::string> {
                         auto it = vars.find(n);
                         if (it == vars.end()) return std::nullopt;
                         return it->second;
                       },
                       [this](const char* n) {
                         vars.erase(n);
                         unset.insert(n);
                       }};
  }
};

TEST(DaemonOptions, DefaultsAreTheDocumentedOnes) {
  auto o = parse({});
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(o->port);
  EXPECT_EQ(o->volume_name, "Vorn");
  EXPECT_FALSE(o->mount);
  EXPECT_EQ(o->mount_retry_secs, 5u);
  EXPECT_EQ(o->adapter, Adapter::Fskit);
  EXPECT_FALSE(o->log_file);
  EXPECT_FALSE(o->token_from_stdin);
  EXPECT_FALSE(o->channel_key);
  EXPECT_EQ(o->data_dir, "vorn-data");
  EXPECT_EQ(o->flush_after_ms, 750u);
  EXPECT_FALSE(o->paused);
  EXPECT_EQ(o->cache_max_gb, 20.0);
  EXPECT_EQ(o->min_free_gb, 1.0);
  EXPECT_EQ(o->ram_cache_mb, 64u);
  EXPECT_EQ(o->stats_every_secs, 900u);
  EXPECT_EQ(o->park_after, 8);
  EXPECT_EQ(o->blob.backend, storage::Backend::Local);
  EXPECT_FALSE(o->sync_server);
  EXPECT_EQ(o->sync_backstop_secs, 30u);
  // Without an id in the options, `drive_id` falls back to "dev".
  EXPECT_EQ(drive_id(*o), "dev");
}

TEST(DaemonOptions, EveryOptionReachesItsField) {
  auto o = parse({"--port", "12000", "--volume-name", "Work", "--mount", "/mnt/v", "--mount-retry-secs", "9",
                  "--adapter", "smb", "--log-file", "/tmp/l", "--token-from-stdin", "--channel-key", "/k",
                  "--data-dir", "/d", "--flush-after-ms", "1500", "--cache-dir", "/c", "--trash-dir", "/t",
                  "--local-ignore", "--local-pattern", "*.o", "--local-pattern", "build/", "--paused",
                  "--cache-max-gb", "0.5", "--min-free-gb", "2", "--ram-cache-mb", "8", "--stats-every", "0",
                  "--park-after", "0", "--backend", "server", "--server-url", "https://a.example", "--drive-id",
                  "d1", "--sync-server", "https://s.example", "--sync-backstop-secs", "7"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->port, 12000);
  EXPECT_EQ(o->volume_name, "Work");
  EXPECT_EQ(o->adapter, Adapter::Smb);
  EXPECT_TRUE(o->token_from_stdin);
  // Repeating the option adds to the list, in the order given.
  EXPECT_EQ(o->local_patterns, (std::vector<std::string>{"*.o", "build/"}));
  EXPECT_EQ(o->blob.backend, storage::Backend::Server);
  EXPECT_EQ(o->blob.server_url, "https://a.example");
  EXPECT_EQ(drive_id(*o), "d1");
  EXPECT_EQ(o->sync_backstop_secs, 7u);

  const auto c = engine_config(*o, "/d/drives/d1");
  EXPECT_EQ(c.trash_dir, "/t");
  ASSERT_TRUE(c.cache);
  EXPECT_EQ(c.cache->dir, "/c");
  EXPECT_EQ(c.cache->l1_max_bytes, 8ull << 20);
  // Fractions of a GiB count: 0.5 * 1073741824 = 536870912 bytes.
  EXPECT_EQ(c.cache->l2_max_bytes, 536870912u);
  EXPECT_EQ(c.cache->min_free_bytes, 2ull << 30);
  EXPECT_TRUE(c.cache->track_held_back);
  ASSERT_TRUE(c.local_only);
  // The mirror lies under the drive root passed to `engine_config`, while the trash and cache
  // folders come from their own options.
  EXPECT_EQ(c.local_only->mirror_dir, "/d/drives/d1/local");
  EXPECT_EQ(c.flush_after, std::chrono::milliseconds(1500));
  // `--park-after 0` is raised to 1, the lowest value the engine is given.
  EXPECT_EQ(c.park_after, 1u);
  EXPECT_TRUE(c.paused);
  // The sweep is off here with both the server backend and a sync server set; the next test shows
  // it on with neither.
  EXPECT_FALSE(c.sweep);
}

TEST(DaemonOptions, DefaultEngineConfigurationUsesTheDataDirectory) {
  auto o = parse({"--data-dir", "/d"});
  ASSERT_TRUE(o);
  const auto c = engine_config(*o, "/d/drives/dev");
  EXPECT_EQ(c.root, "/d/drives/dev");
  // Trash and cache default to folders directly below the data directory, not below the drive root
  // "/d/drives/dev".
  EXPECT_EQ(c.trash_dir, "/d/trash");
  ASSERT_TRUE(c.cache);
  EXPECT_EQ(c.cache->dir, "/d/cache");
  EXPECT_EQ(c.cache->l2_max_bytes, 20ull << 30);
  EXPECT_FALSE(c.local_only);
  EXPECT_TRUE(c.sweep);  // the local backend without a sync server
}

TEST(DaemonOptions, RefusesUnknownValues) {
  // The first two name values outside the accepted set, 70000 is past the highest port 65535, and
  // `--device-token` is no option at all: a token comes from the environment or standard input.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--adapter", "nfs"}, {"--backend", "ftp"}, {"--port", "70000"}, {"--device-token", "x"}}) {
    EXPECT_FALSE(parse(args)) << args[0];
  }
}

TEST(DaemonOptions, EnvironmentFillsWhatTheCommandLineLeft) {
  FakeEnv fake;
  fake.vars = {{"VORN_API_URL", "https://env.example"},
               {"VORN_DRIVE_ID", "env-drive"},
               {"VORN_DEVICE_TOKEN", "tok-env"},
               {"VORN_SMB_PASSWORD", "pw-env"}};
  auto o = parse({"--drive-id", "cli-drive"});
  ASSERT_TRUE(o);
  // The last argument supplies the line from standard input; it can stay empty because
  // `--token-from-stdin` is not given.
  auto taken = take_environment(*o, fake.env(), {});
  EXPECT_EQ(o->blob.server_url, "https://env.example");
  // The command line wins: "env-drive" is ignored because an id was given, while the server URL,
  // left open there, comes from the environment.
  EXPECT_EQ(o->blob.drive_id, "cli-drive");
  ASSERT_TRUE(taken.device_token);
  EXPECT_EQ(taken.device_token->expose(), "tok-env");
  EXPECT_EQ(taken.smb_password.expose(), "pw-env");
  EXPECT_FALSE(taken.smb_password_generated);
  // Neither secret stays for the programs the daemon starts.
  EXPECT_EQ(fake.unset, (std::set<std::string>{"VORN_DEVICE_TOKEN", "VORN_SMB_PASSWORD"}));
  EXPECT_FALSE(fake.vars.contains("VORN_DEVICE_TOKEN"));
}

TEST(DaemonOptions, TokenFromStandardInputWinsAndTheEnvironmentsGoesAnyway) {
  FakeEnv fake;
  fake.vars = {{"VORN_DEVICE_TOKEN", "tok-env"}};
  auto o = parse({"--token-from-stdin"});
  ASSERT_TRUE(o);
  // The line ending is cut off, "\r" as well as "\n", so "tok-stdin\r\n" becomes the 9 characters
  // of "tok-stdin".
  auto taken = take_environment(*o, fake.env(), [] { return std::optional<std::string>("tok-stdin\r\n"); });
  ASSERT_TRUE(taken.device_token);
  EXPECT_EQ(taken.device_token->expose(), "tok-stdin");
  // The environment's token is removed even though it was not used, so it is not passed on to
  // child processes.
  EXPECT_TRUE(fake.unset.contains("VORN_DEVICE_TOKEN"));

  // An empty line is no token.
  auto o2 = parse({"--token-from-stdin"});
  // The temporary `FakeEnv` lives until the end of this full expression, which covers the whole
  // call that uses its functions.
  auto none = take_environment(*o2, FakeEnv{}.env(), [] { return std::optional<std::string>("\n"); });
  EXPECT_FALSE(none.device_token);
}

TEST(DaemonOptions, WithoutAPasswordEachStartMakesAFreshOne) {
  auto o = parse({});
  FakeEnv a, b;
  auto first = take_environment(*o, a.env(), {});
  auto second = take_environment(*o, b.env(), {});
  EXPECT_TRUE(first.smb_password_generated);
  // A generated password has 24 characters, and the flag tells it apart from one taken from the
  // environment.
  EXPECT_EQ(first.smb_password.expose().size(), 24u);
  EXPECT_NE(first.smb_password.expose(), second.smb_password.expose());
}

TEST(DaemonOptions, RefusalsBeforeStart) {
  struct Case {
    std::vector<std::string> args;
    std::string text;  // empty: accepted
  };
  const std::vector<Case> cases{
      {{}, ""},
      {{"--drive-id", "ok-Drive_1.2"}, ""},
      {{"--drive-id", "../etc"}, "the drive id \"../etc\" is malformed: letters, digits, '-', '_' and '.' only"},
      {{"--drive-id", ".."}, "the drive id \"..\" is malformed: letters, digits, '-', '_' and '.' only"},
      {{"--drive-id", "a/b"}, "the drive id \"a/b\" is malformed: letters, digits, '-', '_' and '.' only"},
      {{"--server-url", "http://127.0.0.1:9000"}, ""},
      {{"--server-url", "https://api.example"}, ""},
      {{"--server-url", "http://api.example"},
       "the account service at \"http://api.example\" is neither https nor this computer; the device token is not "
       "sent there"},
      {{"--sync-server", "http://10.0.0.1:8080"},
       "the sync server at \"http://10.0.0.1:8080\" is neither https nor this computer; the device token is not sent "
       "there"},
      {{"--sync-server", "http://localhost:8080"}, ""},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    // Holds for the refused cases too: parsing accepts these values, and only `check` turns them
    // down.
    ASSERT_TRUE(o);
    const auto refused = check(*o);
    // `check` answers nothing for accepted options, which `value_or` turns into the "" of the
    // table. The failure message shows the option's value, `args[1]`, which the first case does
    // not have.
    EXPECT_EQ(refused.value_or(""), c.text) << (c.args.empty() ? "" : c.args[1]);
  }
  // Tested directly for the length bounds: an id has 1 to 128 characters, so 128 passes while 0
  // and 129 do not.
  EXPECT_FALSE(valid_drive_id(""));
  EXPECT_FALSE(valid_drive_id(std::string(129, 'a')));
  EXPECT_TRUE(valid_drive_id(std::string(128, 'a')));
}

}  // namespace
}  // namespace vorn::daemon
