// Store::OpenReadOnly, which the line view reads through: it never writes,
// never creates a missing SQLite file, never switches its journal mode, and
// refuses what is not a qt70otp store, leaving it as it was.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "production/store.h"
#include "production/store_rig.h"
#include "support/files.h"

namespace qt70::prod::test {
namespace {

using qt70::test::ReadFile;

void Sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

class ReadOnlyStore : public StoreTest {};

TEST_P(ReadOnlyStore, ReadsButRefusesEveryWrite) {
  {
    auto store = Store::Open(Location());
    store->CreatePool({"LINE", "QT{n}", 1, 10});
  }
  auto store = Store::OpenReadOnly(Location());
  EXPECT_EQ(store->ListPools().size(), 1u);
  int64_t rows = -1;
  store->ReadRows("SELECT count(*) FROM qt70_pools WHERE name = $1", {std::string("LINE")},
                  [&](const SqlRow& row) { rows = std::stoll(*row[0]); });
  EXPECT_EQ(rows, 1);
  // The database itself refuses: a bug above could not write either.
  EXPECT_THROW(store->ReadRows("DELETE FROM qt70_pools", {}, [](const SqlRow&) {}), StoreError);
  EXPECT_THROW(store->CreatePool({"OTHER", "QT{n}", 1, 10}), StoreError);
  EXPECT_EQ(Store::Open(Location())->ListPools().size(), 1u);
}

TEST_P(ReadOnlyStore, RefusesAStoreWithoutTheTablesAndCreatesNone) {
  if (GetParam() == Kind::Sqlite) {
    std::ofstream(Location()).close();  // an empty file: a SQLite database without tables
  }
  try {
    Store::OpenReadOnly(Location());
    ADD_FAILURE() << "an empty database was taken for a store";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.GetKind(), StoreError::Kind::NotAStore);
    EXPECT_NE(std::string(e.what()).find("holds no qt70otp store"), std::string::npos) << e.what();
  }
  if (GetParam() == Kind::Sqlite) {
    EXPECT_EQ(fs::file_size(Location()), 0u);
  } else {
    const auto found = OpenPostgres(Location())->Exec("SELECT to_regclass('qt70_meta') IS NULL");
    EXPECT_EQ(found.at(0).at(0).value_or(""), "t");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ReadOnlyStore, ::testing::Values(Kind::Sqlite, Kind::Postgres), KindName);

TEST(ReadOnlySqlite, LeavesAMissingOrForeignFileAsItIs) {
  ScratchDir dir;
  const fs::path missing = dir.Path() / "missing.sqlite3";
  try {
    Store::OpenReadOnly(missing.string());
    ADD_FAILURE() << "a missing file was opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("there is no production store at"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(missing));

  const fs::path foreign = dir.Path() / "other.db";
  Sql(foreign, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep me')");
  const std::string before = ReadFile(foreign);
  EXPECT_THROW(Store::OpenReadOnly(foreign.string()), StoreError);
  EXPECT_EQ(ReadFile(foreign), before);
  EXPECT_FALSE(fs::exists(foreign.string() + "-wal"));
}

TEST(ReadOnlySqlite, KeepsTheJournalModeOfTheFile) {
  ScratchDir dir;
  const fs::path file = dir.Path() / "line.sqlite3";
  Store::Open(file.string())->CreatePool({"LINE", "QT{n}", 1, 10});
  // Someone turned the store back to a rollback journal: reading it must
  // not turn it into a write-ahead log again.
  Sql(file, "PRAGMA journal_mode=DELETE");
  const std::string before = ReadFile(file);
  {
    auto store = Store::OpenReadOnly(file.string());
    EXPECT_EQ(store->Status("LINE").free, 10u);
  }
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  std::string mode;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(mode, "delete");
}

}  // namespace
}  // namespace qt70::prod::test
