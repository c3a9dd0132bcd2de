// Several processes allocate from one pool at once, on SQLite and on
// PostgreSQL, while some of them are killed with SIGKILL at any moment: no
// number is ever issued twice, and every number ends accounted for.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "store_rig.h"

namespace qt70::prod::test {
namespace {

constexpr uint64_t kNumbers = 150;
constexpr int kWorkers = 5;
constexpr int kKills = 10;

// One line of the shared log, written whole with one write: the action
// (I issued, B burning, F failing, R releasing, E error), the pid, the number.
void Log(int fd, char action, uint64_t number, const char* text = "") {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "%c %d %llu %s\n", action, static_cast<int>(::getpid()),
                              static_cast<unsigned long long>(number), text);
  if (::write(fd, line, static_cast<size_t>(n)) != n) ::_exit(5);
}

// A worker: takes numbers until the pool is exhausted, and ends each one
// burnt, failed or released, sometimes after holding it a while. The
// intention is logged before the end is committed, so that a kill between
// the two never hides a release.
[[noreturn]] void Worker(const std::string& location, int log_fd, unsigned seed) {
  std::mt19937 rng(seed);
  try {
    auto store = Store::Open(location);
    const std::string me = "worker";
    for (;;) {
      Reservation r;
      try {
        r = store->Reserve("line", me);
      } catch (const StoreError& e) {
        if (e.GetKind() == StoreError::Kind::Exhausted) ::_exit(0);
        throw;
      }
      Log(log_fd, 'I', r.number);
      ::usleep(rng() % 2000);
      switch (rng() % 5) {
        case 0:
          Log(log_fd, 'R', r.number);
          store->Finish(r, NumberEnd::Released);
          break;
        case 1:
          Log(log_fd, 'F', r.number);
          store->Finish(r, NumberEnd::Failed);
          break;
        case 2:
          ::usleep(100000);  // a long burn: a good moment to be killed
          [[fallthrough]];
        default:
          Log(log_fd, 'B', r.number);
          store->Finish(r, NumberEnd::Burnt);
          break;
      }
    }
  } catch (const std::exception& e) {
    Log(log_fd, 'E', 0, e.what());
    ::_exit(2);
  }
}

// The workers that hold a number now, as far as the log tells: their last
// line is an issue.
std::set<pid_t> Holding(const fs::path& log_path) {
  std::map<pid_t, char> last;
  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    char action = 0;
    int pid = 0;
    if (fields >> action >> pid) last[pid] = action;
  }
  std::set<pid_t> holding;
  for (const auto& [pid, action] : last) {
    if (action == 'I') holding.insert(pid);
  }
  return holding;
}

class Concurrency : public StoreTest {};

TEST_P(Concurrency, KilledWorkersNeverCauseADoubleIssue) {
  Store::Open(Location())->CreatePool({"line", "L{n:05}", 1, kNumbers});
  const fs::path log_path = Dir() / "log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(log_fd, 0);

  std::mt19937 rng(12345);
  std::set<pid_t> running;
  unsigned seed = 1;
  auto spawn = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) Worker(Location(), log_fd, seed);
    ++seed;
    running.insert(pid);
  };
  for (int i = 0; i < kWorkers; ++i) spawn();

  int kills = 0, errors = 0;
  bool drained = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    ::usleep(20000);
    if (kills < kKills && !drained) {
      // Every other kill hits a worker that holds a number; the others hit
      // any worker at any moment (inside a transaction, while connecting).
      std::vector<pid_t> victims(running.begin(), running.end());
      if (kills % 2 == 0) {
        const std::set<pid_t> holding = Holding(log_path);
        victims.clear();
        for (pid_t pid : running) {
          if (holding.count(pid)) victims.push_back(pid);
        }
      }
      if (!victims.empty()) {
        ::kill(victims[rng() % victims.size()], SIGKILL);
        ++kills;
      }
    }
    // Collect the workers that ended; a killed one is replaced until a
    // worker has found the pool exhausted.
    for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) running.erase(pid);
    if (!drained && static_cast<int>(running.size()) < kWorkers) {
      if (Store::Open(Location())->Status("line").free == 0) {
        drained = true;
      } else {
        while (static_cast<int>(running.size()) < kWorkers) spawn();
      }
    }
  }
  for (pid_t pid : running) ::kill(pid, SIGKILL);
  for (pid_t pid : running) ::waitpid(pid, nullptr, 0);
  ::close(log_fd);
  ASSERT_TRUE(running.empty()) << "the workers did not finish in time";

  // The reservations of killed workers are found abandoned and failed (a
  // PostgreSQL server ends a dead client's session, and its lease, a
  // moment after the client died).
  auto store = Store::Open(Location());
  store->ReapAbandoned();
  for (int i = 0; i < 500 && store->Status("line").reserved != 0; ++i) {
    ::usleep(10000);
    store->ReapAbandoned();
  }

  std::map<uint64_t, std::map<char, int>> seen;
  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    char action = 0;
    int pid = 0;
    uint64_t number = 0;
    fields >> action >> pid >> number;
    if (action == 'E') {
      ++errors;
      ADD_FAILURE() << "a worker failed: " << line;
      continue;
    }
    ASSERT_GE(number, 1u) << line;
    ASSERT_LE(number, kNumbers) << line;
    ++seen[number][action];
  }
  EXPECT_EQ(errors, 0);
  EXPECT_GE(kills, 5);

  // No number was issued again unless it had been given back.
  for (auto& [number, actions] : seen) {
    EXPECT_LE(actions['I'], actions['R'] + 1) << "number " << number << " issued twice";
    EXPECT_LE(actions['B'], 1) << "number " << number << " burnt twice";
  }

  // Every number is accounted for: none is left reserved, and each one the
  // store calls burnt was being burnt by the one worker that held it.
  const PoolStatus s = store->Status("line");
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.free + s.burnt + s.failed, kNumbers);
  auto link = GetParam() == Kind::Sqlite ? OpenSqlite(Location()) : OpenPostgres(Location());
  uint64_t abandoned = 0;
  for (const auto& row : link->Exec("SELECT number, state, issues, note FROM qt70_numbers WHERE pool = 'line'")) {
    const uint64_t number = std::stoull(*row[0]);
    const std::string state = *row[1];
    const int issues = std::stoi(*row[2]);
    auto& actions = seen[number];
    if (state == "burnt") {
      EXPECT_EQ(actions['B'], 1) << number;
    }
    // A kill between the commit of an issue and its log line hides that issue.
    EXPECT_GE(issues, actions['I']) << number;
    EXPECT_LE(issues, actions['I'] + kills) << number;
    if (row[3] && row[3]->find("abandoned") == 0) ++abandoned;
  }
  EXPECT_GE(abandoned, 1u) << "no kill hit a worker holding a number";
  EXPECT_EQ(s.burnt + s.failed + s.free, kNumbers);
}

// Stations that start together all open a store that does not exist yet:
// each one's first use must wait for the others, never fail with "database
// is locked" (SQLite refuses a concurrent switch to its write-ahead log at
// once, whatever the busy timeout).
TEST(FirstUse, ProcessesOpeningANewSqliteFileTogetherAllGetIt) {
  const fs::path dir = fs::temp_directory_path() / ("qt70-first-use-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr int kRounds = 100;
  constexpr int kOpeners = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = (dir / ("store" + std::to_string(round) + ".sqlite3")).string();
    std::vector<pid_t> children;
    for (int i = 0; i < kOpeners; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        try {
          Store::Open(path)->ListPools();
          ::_exit(0);
        } catch (const StoreError& e) {
          std::fprintf(stderr, "round %d: %s\n", round, e.what());
          ::_exit(1);
        }
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Stores, Concurrency, ::testing::Values(Kind::Sqlite, Kind::Postgres), KindName);

}  // namespace
}  // namespace qt70::prod::test
