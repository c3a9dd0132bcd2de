// What the store tests share: a scratch folder per test, and a scratch
// store of either kind. The PostgreSQL store is a fresh database on the
// server that $QT70_TEST_PG names (scripts/test starts one and sets it);
// without it the PostgreSQL cases skip, unless $QT70_TEST_PG_REQUIRED is 1
// (as scripts/test sets it), when they fail.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>

#include "production/sql_link.h"
#include "production/store.h"
#include "support/scratch_data_home.h"

namespace qt70::prod::test {

namespace fs = std::filesystem;

enum class Kind { Sqlite, Postgres };

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Sqlite ? "Sqlite" : "Postgres";
}

// A folder that lives as long as the test.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    m_path = fs::temp_directory_path() / ("qt70-store-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(m_path);
    fs::create_directories(m_path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const fs::path& Path() const { return m_path; }

 private:
  fs::path m_path;
};

// The server's admin URI, or "" (after a skip or a failure) when there is none.
// The Windows build has no PostgreSQL link: its cases skip there whatever
// the environment says (scripts/test exports the server for both builds).
inline std::string PostgresBase() {
#ifdef _WIN32
  return "";
#else
  const char* uri = std::getenv("QT70_TEST_PG");
  return uri ? uri : "";
#endif
}

inline bool PostgresRequired() {
#ifdef _WIN32
  return false;
#else
  const char* required = std::getenv("QT70_TEST_PG_REQUIRED");
  return required && std::string(required) == "1";
#endif
}

// `base` with its database name replaced: postgresql://AUTH/DB?PARAMS.
inline std::string WithDatabase(const std::string& base, const std::string& db) {
  const size_t authority = base.find("://") + 3;
  const size_t slash = base.find('/', authority);
  const size_t query = base.find('?', authority);
  const std::string head = base.substr(0, slash == std::string::npos ? query : slash);
  const std::string tail = query == std::string::npos ? "" : base.substr(query);
  return head + "/" + db + tail;
}

// A fresh database on the test server, dropped at the end of the test.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& base) : m_base(base) {
    static std::atomic<int> counter{0};
    m_name = "qt70_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    auto admin = OpenPostgres(m_base);
    admin->Exec("DROP DATABASE IF EXISTS " + m_name);
    admin->Exec("CREATE DATABASE " + m_name);
    m_uri = WithDatabase(m_base, m_name);
  }
  ~ScratchDatabase() {
    try {
      OpenPostgres(m_base)->Exec("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  const std::string& Uri() const { return m_uri; }

 private:
  std::string m_base, m_name, m_uri;
};

// A test run on each kind of store: Location() is a new, empty store.
class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Sqlite) {
      m_location = (m_dir.Path() / "production.sqlite3").string();
      return;
    }
    const std::string base = PostgresBase();
    if (base.empty()) {
      if (PostgresRequired()) FAIL() << "QT70_TEST_PG names no PostgreSQL server";
      GTEST_SKIP() << "no PostgreSQL server: set QT70_TEST_PG (scripts/pg-cluster start)";
    }
    m_db = std::make_unique<ScratchDatabase>(base);
    m_location = m_db->Uri();
  }

  const std::string& Location() const { return m_location; }
  const fs::path& Dir() const { return m_dir.Path(); }

  ScratchDir m_dir;
  std::unique_ptr<ScratchDatabase> m_db;
  std::string m_location;
};

// scripts/pg-cluster, which starts and stops throwaway PostgreSQL clusters.
inline constexpr const char* kPgCluster = QT70_SOURCE_DIR "/scripts/pg-cluster";

// A PostgreSQL cluster of this test's own, so that its server can be
// stopped and started without disturbing the other tests.
class PrivateCluster {
 public:
  PrivateCluster() {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((std::string(kPgCluster) + " start").c_str(), "r"), ::pclose);
    if (!pipe) return;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
      std::string text = line;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // printf %q: backslashes before ?, & and the like.
      std::string value;
      for (size_t i = text.find('=') + 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      if (text.rfind("QT70_PG_DIR=", 0) == 0) m_dir = value;
      if (text.rfind("QT70_TEST_PG=", 0) == 0) m_uri = value;
    }
  }
  ~PrivateCluster() {
    if (!m_dir.empty()) (void)std::system((std::string(kPgCluster) + " stop '" + m_dir + "'").c_str());
  }
  bool Ok() const { return !m_dir.empty() && !m_uri.empty(); }
  const std::string& Uri() const { return m_uri; }
  bool Pause() { return std::system((std::string(kPgCluster) + " pause '" + m_dir + "'").c_str()) == 0; }
  bool Resume() { return std::system((std::string(kPgCluster) + " resume '" + m_dir + "'").c_str()) == 0; }

 private:
  std::string m_dir, m_uri;
};

}  // namespace qt70::prod::test
