/*
 * Checks what BlobArgs::open builds from a set of options and which option sets it refuses. The
 * fixture gives each test its own directory and an open context whose token callback reads a
 * fixture member, so a test can sign out or in between two opens. Stores are recognised by
 * dynamic_cast, first the outermost one and then, under shaping, its inner(). The last two tests
 * need no fixture and cover the environment fallback and the option table.
 */
#include "vorn/storage/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn/storage/credentials/server.h"
#include "vorn/storage/edge.h"
#include "vorn/storage/s3_store.h"
#include "../src/shaped.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;

struct OptionsTest : ::testing::Test {
  asio::io_context io;
  // The process id and the test name keep tests that run at once apart. SetUp makes just this
  // parent, so a "blobs" folder found below it was made by open().
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vorn-options-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::optional<model::DeviceToken> token = model::DeviceToken::from("a-device-token");
  // Members are initialised in the order they are declared, so `io` has to stay above `ctx`, which
  // takes its executor here.
  OpenContext ctx{io.get_executor(), std::nullopt, nullptr, std::nullopt, [this] { return token; }};

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  BlobArgs server(std::optional<std::string> url, std::optional<std::string> drive) {
    BlobArgs a;
    a.backend = Backend::Server;
    a.server_url = std::move(url);
    a.drive_id = std::move(drive);
    return a;
  }
  // Turns both outcomes into one string, so that a single comparison shows either the refusal text
  // or "opened".
  std::string error_of(const BlobArgs& a) {
    auto r = a.open(dir / "blobs", ctx);
    return r ? "opened" : r.error().text();
  }
};

TEST_F(OptionsTest, NoOptionsIsTheLocalBackendUnderTheDefaultFolder) {
  BlobArgs a;
  EXPECT_EQ(a.backend, Backend::Local);
  auto r = a.open(dir / "blobs", ctx);
  ASSERT_TRUE(r) << r.error().text();
  auto* s3 = dynamic_cast<S3Store*>(r->get());
  ASSERT_NE(s3, nullptr);
  EXPECT_TRUE(s3->is_local());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "blobs"));

  // A folder given in the options wins over the default folder passed to open().
  a.blob_dir = dir / "elsewhere";
  ASSERT_TRUE(a.open(dir / "blobs", ctx));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "elsewhere"));
}

TEST_F(OptionsTest, ServerChecksInOrder) {
  // Both values are missing here and the address is the one named, so it is checked before the
  // drive id. The next calls show that an empty string is refused like a missing one.
  EXPECT_EQ(error_of(server(std::nullopt, std::nullopt)), needs_server_url);
  EXPECT_EQ(error_of(server("", "d")), needs_server_url);
  EXPECT_EQ(error_of(server("https://api.vorn.example", std::nullopt)), needs_drive_id);
  EXPECT_EQ(error_of(server("https://api.vorn.example", "")), needs_drive_id);
  token.reset();
  EXPECT_EQ(error_of(server("https://api.vorn.example", "d")), needs_device_token);
  // Asking for the token alone gives the same text as opening the whole store.
  auto t = server("https://api.vorn.example", "d").device_token(ctx);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), needs_device_token);
  token = model::DeviceToken::from("tok");
  EXPECT_EQ(error_of(server("http://api.vorn.example", "d")),
            "--server-url at \"http://api.vorn.example\" is neither https nor this computer; the device token is not "
            "sent there");
  // The local directory is not made for a server backend.
  EXPECT_EQ(error_of(server("http://127.0.0.1:1", "d")), "opened");
  EXPECT_FALSE(std::filesystem::exists(dir / "blobs"));
}

TEST_F(OptionsTest, ServerStackIsTheEdgeOverTheBucketAndSendsNothing) {
  // The count belongs to the process, not to a store, so the test compares it with a value taken
  // first and not with zero.
  const auto before = server_creds::fetches();
  auto r = server("http://127.0.0.1:1", "drive").open(dir / "blobs", ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(dynamic_cast<EdgeStore*>(r->get()), nullptr);
  // Nothing was asked of the network: no credentials request was counted, no work is pending.
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_EQ(server_creds::fetches(), before);
}

TEST_F(OptionsTest, ShapingIsTheOutermostLayer) {
  // The temporary stream closes at the end of this statement, so the rule is in the file before
  // open() reads it.
  std::ofstream(dir / "shape") << "latency_ms 1\n";
  BlobArgs local;
  local.net_shape = dir / "shape";
  auto r = local.open(dir / "blobs", ctx);
  ASSERT_TRUE(r);
  auto* shaped = dynamic_cast<ShapedStore*>(r->get());
  ASSERT_NE(shaped, nullptr);
  EXPECT_NE(dynamic_cast<S3Store*>(shaped->inner().get()), nullptr);

  auto s = server("http://127.0.0.1:1", "drive");
  s.net_shape = dir / "shape";
  auto rs = s.open(dir / "blobs", ctx);
  ASSERT_TRUE(rs);
  auto* shaped_server = dynamic_cast<ShapedStore*>(rs->get());
  ASSERT_NE(shaped_server, nullptr);
  EXPECT_NE(dynamic_cast<EdgeStore*>(shaped_server->inner().get()), nullptr);
}

TEST_F(OptionsTest, ALocalFolderBelowAFileIsAStorageError) {
  std::ofstream(dir / "file") << "x";
  BlobArgs a;
  // The parent is a regular file, so making the folder fails with the system's "Not a directory",
  // which must survive into the error text.
  a.blob_dir = dir / "file" / "blobs";
  auto r = a.open(dir / "blobs", ctx);
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<OpenError::Storage>(r.error().v));
  EXPECT_NE(r.error().text().find("Not a directory"), std::string::npos) << r.error().text();
}

TEST(BlobArgs, EnvironmentFallsBackOnlyWhereTheCommandLineIsSilent) {
  std::map<std::string, std::string> env{{"VORN_API_URL", "https://env.example"}, {"VORN_DRIVE_ID", "env-drive"}};
  // Stands in for the process environment, so the result does not depend on the shell that runs
  // the test.
  auto getenv = [&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  BlobArgs a;
  a.apply_environment(getenv);
  EXPECT_EQ(a.server_url, "https://env.example");
  EXPECT_EQ(a.drive_id, "env-drive");
  BlobArgs b;
  b.server_url = "https://cli.example";
  // An optional that holds "" is set, so the fallback has to ask whether a value is present, not
  // whether it is empty.
  b.drive_id = "";
  b.apply_environment(getenv);
  EXPECT_EQ(b.server_url, "https://cli.example");
  EXPECT_EQ(b.drive_id, "") << "an empty value given on the command line still wins";
}

TEST(BlobArgs, BackendsAndOptionTable) {
  EXPECT_EQ(parse_backend("local"), Backend::Local);
  EXPECT_EQ(parse_backend("server"), Backend::Server);
  // Names match by exact case.
  EXPECT_EQ(parse_backend("Server"), std::nullopt);
  EXPECT_EQ(parse_backend("s3"), std::nullopt);
  EXPECT_EQ(name_of(Backend::Server), "server");
  // The table is read by position here: a row inserted above the server address or the drive id
  // makes these checks fail.
  EXPECT_EQ(blob_options[2].long_name, "--server-url");
  EXPECT_STREQ(blob_options[2].env, "VORN_API_URL");
  EXPECT_STREQ(blob_options[3].env, "VORN_DRIVE_ID");
  EXPECT_NE(std::string(blob_options[2].help).find("https://"), std::string::npos);
}

}  // namespace
}  // namespace vorn::storage
