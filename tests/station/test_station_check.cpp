// qt70otp station --check, as a service's ExecStartPre= runs it: it says
// what it found and exits with the status of the first problem, and it
// changes nothing (no store made, no chip touched).

#include <gtest/gtest.h>

#include "station_rig.h"

namespace qt70::station::test {
namespace {

using qt70::test::Has;
using qt70::test::Program;
using qt70::test::RunToEnd;

class StationCheck : public ::testing::Test {
 protected:
  using Result = qt70::test::Result;
  // Check places "--check" after the caller's arguments, so every run here is a check whatever a
  // case passes; RunToEnd waits for the process and returns its status, stdout and stderr.
  Result Check(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"station"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--check");
    return RunToEnd(Program("qt70otp", all));
  }
  // MakePool numbers the pool from 1 to last in the QT{n:08} format. For example, last "99" gives
  // 99 free numbers, and the first is shown as QT00000001.
  void MakePool(const std::string& name, const std::string& last) {
    const Result r = RunToEnd(Program("qt70otp", {"pool", "create", name, "--format", "QT{n:08}",
                                                  "--first", "1", "--last", last, "--db", bench.Db()}),
                              30);
    // A failed ASSERT leaves only this helper, and the calling test goes on after it.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Bench bench;
};

// The port "other" does not match "--ports chip*", so chip1 is the only port the check may report
// as watched.
TEST_F(StationCheck, ASoundSetupCanStartAndNothingIsTouched) {
  MakePool("LINE1", "99");
  bench.Plug("chip1");
  bench.Plug("other");
  const Result r = Check({kConfig, "--serial-pool", "LINE1", "--db", bench.Db(), "--ports-dir",
                          bench.Ports(), "--ports", "chip*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& line : std::vector<std::string>{
           "configuration file " + kConfig + ": accepted", "production store " + bench.Db() + ": ready",
           "pool LINE1: 99 free, the next is QT00000001", "ports folder " + bench.Ports() + ": usable",
           "ports watched now: chip1 (", "the station can start"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  // No unit ran: the chip is blank and no number was taken.
  EXPECT_EQ(bench.ChipImage("chip1"), qt70::test::BlankImage());
  // All 99 numbers are still free, so the check reserved none and wrote no record.
  EXPECT_EQ(prod::Store::Open(bench.Db())->Status("LINE1").free, 99u);
  EXPECT_TRUE(prod::Store::Open(bench.Db())->Records({}).empty());
}

// Without a pool the check only reports that the store is missing. The file must still be absent
// afterwards.
TEST_F(StationCheck, AStoreNotThereYetIsMadeByTheFirstRecordButNotByTheCheck) {
  const Result r = Check({kConfig, "--db", bench.Db(), "--ports-dir", bench.Ports()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "not there yet; the first record makes it")) << r.out;
  EXPECT_TRUE(Has(r.out, "ports watched now:")) << r.out;
  EXPECT_FALSE(fs::exists(bench.Db()));
}

TEST_F(StationCheck, EachProblemHasItsMessageAndItsStatus) {
  // The pool runs from 1 to 1 and so holds a single number. Burning it below leaves zero free,
  // which the "pool used up" case reports as "1 burnt".
  MakePool("EMPTY", "1");
  // The pool's only number, burnt: nothing left for a unit.
  {
    auto store = prod::Store::Open(bench.Db());
    // The block ends the store handle's scope before any check runs on the same file.
    store->Finish(store->Reserve("EMPTY", "station"), prod::NumberEnd::Burnt);
  }
  const std::string missing = (bench.Dir() / "missing.xml").string();
  const std::string doctype = (bench.Dir() / "doctype.xml").string();
  // This file holds a DOCTYPE. The "rejected file" case expects status 1 for it, the only case
  // here with that status.
  std::ofstream(doctype) << "<!DOCTYPE Data>\n<Data><Config Version=\"1.0\"/></Data>\n";
  const std::string otherDb = (bench.Dir() / "other.sqlite3").string();
  // The parent folders "no/such" do not exist, so the store cannot be created there.
  const std::string noFolder = (bench.Dir() / "no" / "such" / "store.sqlite3").string();
  const fs::path open = bench.Dir() / "open";
  fs::create_directories(open);
  // The folder is made writable by everyone, which the check refuses with status 4.
  fs::permissions(open, fs::perms::all);  // anybody may put a socket there

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unreadable file", {missing, "--db", bench.Db(), "--ports-dir", bench.Ports()}, 2,
       "cannot read " + missing},
      {"rejected file", {doctype, "--db", bench.Db(), "--ports-dir", bench.Ports()}, 1,
       "configuration file " + doctype + " is rejected"},
      {"no such pool",
       {kConfig, "--serial-pool", "NOSUCH", "--db", bench.Db(), "--ports-dir", bench.Ports()}, 2,
       "NOSUCH"},
      {"pool with no store", {kConfig, "--serial-pool", "LINE1", "--db", otherDb}, 2,
       "there is no production store at " + otherDb},
      {"pool used up",
       {kConfig, "--serial-pool", "EMPTY", "--db", bench.Db(), "--ports-dir", bench.Ports()}, 2,
       "pool EMPTY has no free number left (1 burnt"},
      {"store that cannot be made", {kConfig, "--db", noFolder, "--ports-dir", bench.Ports()}, 2,
       "the production store " + noFolder + " cannot be made"},
      {"a connection string that is no store",
       {kConfig, "--db", "host=line password=Secret5", "--ports-dir", bench.Ports()}, 2,
       "the production store given is refused: it is a connection string in keyword form"},
      {"ports folder others can write", {kConfig, "--db", bench.Db(), "--ports-dir", open.string()},
       4, "the ports cannot be watched"},
      {"empty pattern", {kConfig, "--ports", ""}, 2, "--ports needs a pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Check(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    // A check that found a problem must never announce that the station can start.
    EXPECT_FALSE(Has(r.out, "the station can start")) << r.out;
    EXPECT_FALSE(Has(r.out + r.err, "Secret5")) << r.out << r.err;
  }
  // The "pool with no store" case named otherDb, and the check must not have created it.
  EXPECT_FALSE(fs::exists(otherDb));
}

}  // namespace
}  // namespace qt70::station::test
