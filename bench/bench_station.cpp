// A station over N emulated chips at once, N = 1, 8 and 32: each chip a
// qt70chip server that answers every request after 1 ms (a USB control
// transfer), all blank, all present when the station starts with --once.
// Measured per round: the wall time from Start() until the station has
// finished, the units per hour that makes, its ratio to one unit alone, and
// the station's own CPU per unit (supervisor and worker processes; the chip
// servers run under a separate helper process whose time is not counted).
// The units record to a temporary SQLite file; no serial pool.
//
//   build/bin/qt70_bench_station

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "station/station.h"

namespace qt70::station {
namespace {

namespace fs = std::filesystem;

const std::string kConfig = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";
const std::string kChip = QT70_BIN_DIR "/qt70chip";
const std::string kWorker = QT70_BIN_DIR "/qt70otp";

// A process of its own that starts the chip servers, says when all of them
// serve, and stops them when its control pipe closes. The chips are its
// children, not ours, so their CPU time never reaches our RUSAGE_CHILDREN
// (the helper is reaped only after the measurement).
class ChipHost {
 public:
  ChipHost(const fs::path& portsDir, const std::vector<std::string>& ports) {
    int ready[2], control[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot make the chip host's pipes");
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("cannot start the chip host");
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      close(ready[0]);
      close(control[1]);
      _exit(Host(portsDir, ports, ready[1], control[0]));
    }
    close(ready[1]);
    close(control[0]);
    m_control = control[1];
    char answer = 0;
    const bool ok = read(ready[0], &answer, 1) == 1 && answer == 'r';
    close(ready[0]);
    if (!ok) {
      Stop();
      throw std::runtime_error("the chip servers did not start");
    }
  }
  ~ChipHost() { Stop(); }

  void Stop() {
    if (m_control >= 0) close(m_control);
    m_control = -1;
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  static int Host(const fs::path& dir, const std::vector<std::string>& ports, int ready, int control) {
    std::vector<pid_t> chips;
    std::vector<int> outs;
    for (const std::string& port : ports) {
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) return 1;
      const pid_t chip = fork();
      if (chip == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], STDOUT_FILENO);
        const std::string image = (dir / (port + ".bin")).string();
        execl(kChip.c_str(), kChip.c_str(), "--port", port.c_str(), "--image", image.c_str(),
              "--ports-dir", dir.c_str(), "--create", "--fault", "latency=1000", nullptr);
        _exit(127);
      }
      close(out[1]);
      chips.push_back(chip);
      outs.push_back(out[0]);
    }
    // Each server says "qt70chip: serving PORT at ..." once it listens.
    bool all = true;
    for (int fd : outs) {
      std::string said;
      char buffer[256];
      while (said.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
      }
      all = all && said.find("serving") != std::string::npos;
    }
    const char answer = all ? 'r' : 'x';
    if (write(ready, &answer, 1) != 1) all = false;
    char byte;
    while (all && read(control, &byte, 1) > 0) {
    }
    for (pid_t chip : chips) kill(chip, SIGTERM);
    for (pid_t chip : chips) waitpid(chip, nullptr, 0);
    return all ? 0 : 1;
  }

  pid_t m_pid = -1;
  int m_control = -1;
};

// Blank images: the low half 0x00, the high half 0xFF.
void WriteBlank(const fs::path& path) {
  std::vector<char> image(512, 0x00);
  std::fill(image.begin() + 0x100, image.end(), static_cast<char>(0xFF));
  std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

std::map<int64_t, double> g_meanWall;  // N -> mean wall seconds of a round

void BM_StationOnce(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/qt70bench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const fs::path root = tmpl;
  double wallTotal = 0, cpuTotal = 0, supervisorTotal = 0;
  int64_t rounds = 0, units = 0;
  for (auto _ : state) {
    const fs::path dir = root / ("round" + std::to_string(rounds));
    fs::create_directories(dir / "ports");
    std::vector<std::string> ports;
    for (int i = 0; i < n; ++i) {
      ports.push_back("bench-" + std::to_string(i));
      WriteBlank(dir / "ports" / (ports.back() + ".bin"));
    }
    ChipHost host(dir / "ports", ports);

    StationOptions options;
    options.config = kConfig;
    options.ports_dir = (dir / "ports").string();
    options.db = (dir / "records.sqlite3").string();
    options.once = true;
    options.port_globs = {"bench-*"};  // not the machine's own serial ports
    options.worker_program = kWorker;
    int passed = 0, other = 0;
    std::string why;
    Station station(options, [&](const StationEvent& event, const StationSnapshot&) {
      if (event.kind != StationEvent::Kind::UnitDone) return;
      if (event.port.state == PortState::Passed) {
        ++passed;
      } else {
        ++other;
        why = event.port.port + ": " + event.port.result + " " + event.port.reason;
      }
    });

    const double selfBefore = CpuSeconds(RUSAGE_SELF);
    const double cpuBefore = selfBefore + CpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    station.Start();
    while (!station.Finished()) station.Step(100);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double self = CpuSeconds(RUSAGE_SELF);
    const double cpu = self + CpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    state.SetIterationTime(wall);
    host.Stop();
    if (other != 0 || passed != n) {
      state.SkipWithError(("not every unit passed: " + why).c_str());
      break;
    }
    wallTotal += wall;
    cpuTotal += cpu;
    supervisorTotal += self - selfBefore;
    units += n;
    ++rounds;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (rounds == 0) return;
  const double meanWall = wallTotal / static_cast<double>(rounds);
  g_meanWall[n] = meanWall;
  state.counters["units_per_hour"] = 3600.0 * n / meanWall;
  // The station's CPU per unit, and the supervisor's share of it (the rest
  // is the workers').
  state.counters["cpu_ms_per_unit"] = 1000.0 * cpuTotal / static_cast<double>(units);
  state.counters["supervisor_ms_per_unit"] = 1000.0 * supervisorTotal / static_cast<double>(units);
  if (n > 1 && g_meanWall.count(1)) state.counters["time_vs_one"] = meanWall / g_meanWall[1];
}
BENCHMARK(BM_StationOnce)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace qt70::station

BENCHMARK_MAIN();
