// `qt70otp serve` as a process: what it refuses before it listens (exit 2,
// nothing served, nothing created, no password shown), and a run that
// says where it serves, answers, and ends with 0 on SIGTERM.

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "production/store.h"
#include "production/store_rig.h"
#include "support/process.h"
#include "support/text.h"

namespace qt70::test {
namespace {

using prod::test::ScratchDir;
namespace fs = std::filesystem;

// Each case pairs the words given after "serve" with a fragment that its stderr must contain.
struct Refusal {
  std::vector<std::string> args;
  std::string says;
};

// Every case runs as its own process and must exit with 2 without printing "serving". The Postgres
// URL's password must never reach stderr, and the missing path must still not exist once all cases
// have run.
TEST(Serve, RefusesBeforeListening) {
  ScratchDir dir;
  const std::string store = (dir.Path() / "line.sqlite3").string();
  // The store is opened here first, so these refusals come from the options and not from an absent
  // store.
  prod::Store::Open(store);
  const std::string missing = (dir.Path() / "missing.sqlite3").string();
  const Refusal cases[] = {
      {{"--db", store, "--listen", "0.0.0.0:0"}, "give --token TOKEN"},
      {{"--db", store, "--listen", "[::]:0"}, "give --token TOKEN"},
      {{"--db", store, "--listen", "8370"}, "--listen \"8370\" is not HOST:PORT (no :PORT)"},
      {{"--db", store, "--listen", "localhost:70000"}, "the port is not a number from 0 to 65535"},
      {{"--db", store, "--listen", "::1:8370"}, "write an IPv6 address in brackets"},
      {{"--db", store, "--token", "two words"}, "--token may hold only printable ASCII"},
      {{"--db", missing}, "there is no production store at " + missing},
      {{"--db", "postgresql://line:hunter2@/postgres?host=" + dir.Path().string()}, "production store"},
      {{"--db", store, "extra"}, "serve takes no extra"},
  };
  for (const Refusal& c : cases) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunToEnd(Program("qt70otp", args), 30);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    // The Postgres case carries "hunter2" in its URL, and every case checks that this password
    // never appears in an error message.
    EXPECT_FALSE(Has(r.err, "hunter2")) << r.err;
    EXPECT_FALSE(Has(r.out, "serving")) << c.says;
  }
  EXPECT_FALSE(fs::exists(missing));
}

TEST(Serve, SaysWhereItServesAndEndsWithZeroOnSigterm) {
  ScratchDir dir;
  const std::string store = (dir.Path() / "line.sqlite3").string();
  prod::Store::Open(store)->CreatePool({"LINE", "QT{n}", 1, 10});
  // Port 0 lets the system choose a port; the test learns the real one from the first line the
  // child prints.
  Process child(Program("qt70otp", {"serve", "--db", store, "--listen", "127.0.0.1:0", "--token", "abc"}));
  std::smatch m;
  const std::string first = child.FirstLine(30);
  // A first line without its newline means no full line arrived, so the child's stderr is shown.
  ASSERT_TRUE(Has(first, "\n")) << child.Err();
  const std::regex serving(R"(^serving http://127\.0\.0\.1:(\d+)/\n$)");
  ASSERT_TRUE(std::regex_match(first, m, serving)) << first;
  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  client.set_read_timeout(30);
  const auto pools = client.Get("/api/summary?token=abc");
  ASSERT_TRUE(pools);
  EXPECT_EQ(pools->status, 200);
  EXPECT_TRUE(Has(pools->body, "\"name\":\"LINE\""));
  // SIGTERM is sent only once the child is seen to catch SIGINT and SIGTERM. Sent earlier, the
  // default action could end the process before the exit-0 path is in place.
  ASSERT_TRUE(WaitFor([&] { return child.Catches({SIGINT, SIGTERM}); }, 10));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(30), 0) << child.Err();
}

}  // namespace
}  // namespace qt70::test
