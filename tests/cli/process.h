// Running qt70otp as a child process the test can watch and signal: its
// standard streams go to files (or to descriptors the test made), its exit
// is waited for with a bound, and a chip image can be built and compared.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_data_home.h"

namespace qt70::test {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `done` every 10 ms for at most `seconds`.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What a finished child did: its exit status, or minus the signal that
// killed it; kTimedOut when it had to be killed after the bound.
constexpr int kTimedOut = -1000;

// qt70otp with `args`: stdin, stdout and stderr from the given descriptors
// (or /dev/null, the file `out` and the file `err` when -1). The signals are
// as a shell's foreground job has them. A `prefix` runs qt70otp through
// another program (unshare ...), found on the PATH.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
        int inFd = -1, int outFd = -1, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> all = prefix;
    all.push_back(QT70_BIN_DIR "/qt70otp");
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Empty from the start: the test may look at them before the child runs.
    if (outFd < 0) std::ofstream(out, std::ios::trunc);
    std::ofstream(err, std::ios::trunc);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int in = inFd >= 0 ? inFd : open("/dev/null", O_RDONLY);
    const int o = outFd >= 0 ? outFd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  pid_t Pid() const { return m_pid; }
  void Signal(int sig) const {
    if (m_pid > 0) kill(m_pid, sig);
  }

  // True once the child catches SIGINT and SIGTERM (its handlers are set).
  bool CatchesStopSignals() const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      unsigned long long caught = 0;
      if (std::sscanf(line.c_str(), "SigCgt: %llx", &caught) == 1) {
        const unsigned long long both = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1);
        return (caught & both) == both;
      }
    }
    return false;
  }

  // Waits at most `seconds` for the end; see kTimedOut.
  int Wait(double seconds) {
    int status = 0;
    pid_t done = 0;
    WaitFor([&] { return (done = waitpid(m_pid, &status, WNOHANG)) != 0; }, seconds);
    if (done != m_pid) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      m_pid = -1;
      return kTimedOut;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
};

// A blank 512-byte image: low half 0x00, high half 0xFF.
inline std::vector<uint8_t> BlankImage() {
  std::vector<uint8_t> image(512, 0x00);
  std::fill(image.begin() + 0x100, image.end(), 0xFF);
  return image;
}

inline fs::path WriteImage(const fs::path& path, const std::vector<uint8_t>& image) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return path;
}

inline std::vector<uint8_t> ReadImageFile(const fs::path& path) {
  const std::string bytes = Slurp(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

struct Entry {
  unsigned address;
  unsigned value;
};

// The write list of a plan's output ("Will write 0xVV at 0xAAA." lines).
inline std::vector<Entry> PlannedEntries(const std::string& out) {
  std::vector<Entry> list;
  for (const std::string& line : Lines(out)) {
    Entry e{};
    if (std::sscanf(line.c_str(), "Will write 0x%2X at 0x%3X.", &e.value, &e.address) == 2)
      list.push_back(e);
  }
  return list;
}

// The image after the first `n` entries of `list` were burnt: bits are only
// added below 0x100 and only removed from 0x100 up.
inline std::vector<uint8_t> Burnt(std::vector<uint8_t> image, const std::vector<Entry>& list,
                                  size_t n) {
  for (size_t i = 0; i < n && i < list.size(); ++i) {
    uint8_t& byte = image[list[i].address];
    byte = list[i].address < 0x100 ? static_cast<uint8_t>(byte | list[i].value)
                                   : static_cast<uint8_t>(byte & list[i].value);
  }
  return image;
}

// The "AAA = VV" lines that the run prints for each byte it programs.
inline size_t ProgrammedLines(const std::string& out) {
  size_t n = 0;
  for (const std::string& line : Lines(out)) {
    unsigned a = 0, v = 0;
    if (line.size() == 8 && std::sscanf(line.c_str(), "%3x = %2x", &a, &v) == 2) ++n;
  }
  return n;
}

}  // namespace qt70::test
