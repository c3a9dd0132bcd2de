// Runs of `program` and of the dialog's Program leave a record in the
// production store by default, and keep it in the spool when the store
// cannot take it. A test program that includes this header gets a data
// folder and a state folder of its own for its whole run (XDG_DATA_HOME,
// XDG_STATE_HOME, inherited by the processes it starts; on Windows
// LOCALAPPDATA, which holds both there), so that no test writes into the
// user's ~/.local or profile; QT70OTP_DB from the caller's environment
// is dropped too, and a store that fails is tried again for 1 s, not 30
// (QT70OTP_STORE_RETRY_SECONDS; a test may set another time). The folder is
// removed when the program ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qt70::test {

class ScratchDataHome {
 public:
  ScratchDataHome() {
    char tmpl[] = "/tmp/qt70-data.XXXXXX";
    if (const char* made = ::mkdtemp(tmpl)) m_path = made;
    // Even without the folder the default store must not be the user's.
    ::setenv("XDG_DATA_HOME", m_path.empty() ? "/nonexistent/qt70-data" : m_path.c_str(), 1);
    ::setenv("XDG_STATE_HOME",
             m_path.empty() ? "/nonexistent/qt70-state" : (m_path + "/state").c_str(), 1);
#ifdef _WIN32
    ::setenv("LOCALAPPDATA", m_path.empty() ? "Z:\\nonexistent\\qt70-data" : m_path.c_str(), 1);
#endif
    ::unsetenv("QT70OTP_DB");
    ::setenv("QT70OTP_STORE_RETRY_SECONDS", "1", 1);
  }
  ~ScratchDataHome() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// One per test program.
inline ScratchDataHome g_scratchDataHome;

// The default store of this test program, and the spool of every store:
// on Windows both in LOCALAPPDATA, named with the system's separators.
#ifdef _WIN32
inline std::string DefaultTestStore() {
  return g_scratchDataHome.Path() + "\\qt70otp\\production.sqlite3";
}
inline std::string TestSpool() { return g_scratchDataHome.Path() + "\\qt70otp\\spool"; }
#else
inline std::string DefaultTestStore() {
  return g_scratchDataHome.Path() + "/qt70otp/production.sqlite3";
}
inline std::string TestSpool() { return g_scratchDataHome.Path() + "/state/qt70otp/spool"; }
#endif

}  // namespace qt70::test
