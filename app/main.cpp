// qt70otp-gui: the dialog application of the QT70L5530 OTP tool, or with
// --station the Station window.

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "TandoOTP.h"
#include "base/run_outcome.h"
#include "platform/resources.h"
#include "res/resource.h"
#include "station/window/station_runner.h"

namespace {

constexpr const char* kUsage =
    "usage: qt70otp-gui [--ports-dir DIR] [--screenshot FILE.png]\n"
    "       qt70otp-gui --station CONFIG.xml [--serial-pool NAME] [--db DB] [--station NAME]\n"
    "                   [--ports GLOB]... [--ports-dir DIR] [--once] [--time-limit SECONDS]\n"
    "                   [--screenshot FILE.png]\n";

int Usage(const std::string& problem) {
  std::cerr << "qt70otp-gui: " << problem << '\n' << kUsage;
  return qt70::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit fails a save (QT70L5530_OTP.xml, an image) with a
  // message instead of killing the dialog.
  signal(SIGXFSZ, SIG_IGN);
  QApplication application(argc, argv);
  QApplication::setApplicationName("QT70L5530 OTP");
  // Every window and box of the program carries the application's icon.
  QApplication::setWindowIcon(qt70::LoadIcon(IDR_MAINFRAME));

  qt70::CTandoOTPApp::Options options;
  // With --station: the first names the configuration file and opens the
  // Station window; a second one names the station in the records.
  bool stationMode = false;
  bool stationNamed = false;
  std::string stationOnly;  // the first option that only the station takes
  qt70::station::StationOptions station;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takesValue = arg == "--screenshot" || arg == "--ports-dir" || arg == "--station" ||
                            arg == "--serial-pool" || arg == "--db" || arg == "--ports" ||
                            arg == "--time-limit";
    if (!takesValue && arg != "--once") return Usage("unknown option " + arg);
    if (takesValue && i + 1 >= argc) return Usage(arg + " needs a value");
    const std::string value = takesValue ? argv[++i] : "";
    if (takesValue && value.empty()) return Usage(arg + " needs a value");
    if (arg == "--screenshot") {
      options.screenshot = value;
    } else if (arg == "--ports-dir") {
      options.portsDir = value;
    } else if (arg == "--station") {
      if (!stationMode) {
        stationMode = true;
        station.config = value;
      } else if (!stationNamed) {
        stationNamed = true;
        station.station = value;
      } else {
        return Usage("--station given more than twice (CONFIG.xml, then the station's name)");
      }
    } else {
      if (stationOnly.empty()) stationOnly = arg;
      if (arg == "--serial-pool") station.serial_pool = value;
      if (arg == "--db") station.db = value;
      if (arg == "--ports") station.port_globs.push_back(value);
      if (arg == "--once") station.once = true;
      if (arg == "--time-limit") {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        if (*end != '\0' || !(seconds > 0) || seconds > 86400)
          return Usage("--time-limit needs a number of seconds from 0 to 86400, not " + value);
        station.unit_time_limit_ms = static_cast<int64_t>(seconds * 1000);
      }
    }
  }
  if (!stationMode) {
    if (!stationOnly.empty()) return Usage(stationOnly + " needs --station CONFIG.xml");
    qt70::CTandoOTPApp theApp;
    return theApp.InitInstance(options);
  }

  station.ports_dir = options.portsDir;
  // The units run in the command-line program beside this one.
  station.worker_program = QDir(QCoreApplication::applicationDirPath()).filePath("qt70otp").toStdString();
  if (access(station.worker_program.c_str(), X_OK) != 0) {
    std::cerr << "qt70otp-gui: cannot run " << station.worker_program
              << ", the program that programs each unit: " << std::strerror(errno) << '\n';
    return qt70::kExitUsage;
  }
  return qt70::station::RunStationWindow(station, options.screenshot);
}
