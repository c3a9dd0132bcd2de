// qt70otp-gui: the dialog application of the QT70L5530 OTP tool, or with
// --station (or --choose-config) the Station window.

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
#include "engine/version.h"
#include "platform/file_dialog.h"
#include "platform/resources.h"
#include "res/resource.h"
#include "station/window/station_runner.h"

namespace {

// Printed on standard error by Usage after a bad command line, and on standard output ahead of
// kHelp for --help.
constexpr const char* kUsage =
    "usage: qt70otp-gui [--ports-dir DIR] [--screenshot FILE.png]\n"
    "       qt70otp-gui --station CONFIG.xml [--serial-pool NAME] [--db DB] [--station NAME]\n"
    "                   [--ports GLOB]... [--ports-dir DIR] [--once] [--time-limit SECONDS]\n"
    "                   [--screenshot FILE.png]\n"
    "       qt70otp-gui --choose-config [station options]\n";

// --help: the usage, then what each option does and how the program ends.
constexpr const char* kHelp =
    "The QT70L5530 OTP configuration dialog: choose a port, edit or load the wanted\n"
    "configuration and program the chip once. With --station, the Station window instead:\n"
    "every chip that appears on a watched port is programmed from CONFIG.xml.\n"
    "options:\n"
    "  --ports-dir DIR         the folder of emulated ports\n"
    "  --screenshot FILE.png   save a picture of the window once it has started (the Station\n"
    "                          window with --once: once the station has finished) and exit\n"
    "  --station CONFIG.xml    open the Station window on CONFIG.xml; a second --station NAME\n"
    "                          names the station in the records (default: the host name)\n"
    "  --choose-config         open the Station window on a configuration file chosen in a\n"
    "                          file dialog (Cancel ends the program)\n"
    "  --serial-pool NAME      put the next free serial number of this pool into each chip\n"
    "  --db DB                 the production store: a SQLite file or a postgresql:// URI\n"
    "                          (default $QT70OTP_DB, else $XDG_DATA_HOME/qt70otp/production.sqlite3)\n"
    "  --ports GLOB            watch only the ports whose names match this pattern\n"
    "                          (repeatable; default: all)\n"
    "  --once                  stop once the chips present at the start are handled\n"
    "  --time-limit SECONDS    stop a unit still running after this many seconds (default 120)\n"
    "  --help                  print this help and exit\n"
    "  --version               print the version and exit\n"
    "Qt's own options (-platform NAME, -display DISPLAY, ...) are accepted too.\n"
    "Closing the Station window takes no new chip and lets the running units finish;\n"
    "closing it again interrupts them between entries. SIGINT and SIGTERM act as a close.\n"
    "exit status: 0 ok, 1 a configuration file of an unsupported version, 2 usage error or a\n"
    "             station that cannot start, 4 picture not saved, 5 a unit failed (Station)\n";

// Every command-line problem ends here: the problem, then the usage, on standard error, and
// kExitUsage becomes the process status because main returns this value directly.
int Usage(const std::string& problem) {
  std::cerr << "qt70otp-gui: " << problem << '\n' << kUsage;
  return qt70::kExitUsage;
}

// The options that take the next argument as their value. HelpOrVersion and main's loop both use
// this list to step over values, so an option added here has its value skipped in both.
bool TakesValue(const std::string& arg) {
  return arg == "--screenshot" || arg == "--ports-dir" || arg == "--station" ||
         arg == "--serial-pool" || arg == "--db" || arg == "--ports" || arg == "--time-limit";
}

// --help or --version anywhere among the options (not as an option's
// value): answered before Qt starts, so that neither needs a display.
const char* HelpOrVersion(int argc, char** argv) {
  // Values are skipped so that an option's value is never taken as an option: in "--db --version"
  // the text "--version" names the store, and nothing is printed.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "--version") return argv[i];
    if (TakesValue(arg)) ++i;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit fails a save (QT70L5530_OTP.xml, an image) with a
  // message instead of killing the dialog.
  signal(SIGXFSZ, SIG_IGN);
  // Runs before the QApplication is built, so --help and --version need no display.
  if (const char* asked = HelpOrVersion(argc, argv)) {
    if (std::string(asked) == "--version")
      std::cout << "qt70otp-gui " << QT70_TOOL_VERSION << '\n';
    else
      std::cout << kUsage << kHelp;
    std::cout.flush();
    // The stream is flushed and then checked, so a write that fails (a closed standard output, a
    // full disk) ends with status 2 rather than 0.
    if (!std::cout) {
      std::cerr << "qt70otp-gui: cannot write to standard output\n";
      return 2;
    }
    return 0;
  }
  // QApplication takes argc by reference and removes the arguments Qt recognises (-platform NAME
  // and the like), so the loop below sees only the program's own options.
  QApplication application(argc, argv);
  QApplication::setApplicationName("QT70L5530 OTP");
  // Every window and box of the program carries the application's icon.
  QApplication::setWindowIcon(qt70::LoadIcon(IDR_MAINFRAME));

  qt70::CTandoOTPApp::Options options;
  // With --station: the first names the configuration file and opens the
  // Station window; a second one names the station in the records.
  bool stationMode = false;
  bool stationNamed = false;
  bool chooseConfig = false;
  std::string stationOnly;  // the first option that only the station takes
  qt70::station::StationOptions station;
  // Options may come in any order; a repeated --screenshot or --ports-dir keeps its last value,
  // and only --ports collects every value it is given.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takesValue = TakesValue(arg);
    if (arg == "--choose-config") {
      chooseConfig = true;
      continue;
    }
    // Apart from --choose-config, handled just above, --once is the only option without a value.
    if (!takesValue && arg != "--once") return Usage("unknown option " + arg);
    if (takesValue && i + 1 >= argc) return Usage(arg + " needs a value");
    const std::string value = takesValue ? argv[++i] : "";
    // An empty value, as in --db "", counts as a missing one.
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
      // Only the first station-only option is kept; it is named in the error if the dialog, not
      // the Station window, is started.
      if (stationOnly.empty()) stationOnly = arg;
      if (arg == "--serial-pool") station.serial_pool = value;
      if (arg == "--db") station.db = value;
      if (arg == "--ports") station.port_globs.push_back(value);
      if (arg == "--once") station.once = true;
      if (arg == "--time-limit") {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        // The whole text must be a number: "30s" leaves end on "s" and is refused. !(seconds > 0)
        // refuses zero, negatives and NaN; "1.5" becomes 1500 ms.
        if (*end != '\0' || !(seconds > 0) || seconds > 86400)
          return Usage("--time-limit needs a number of seconds from 0 to 86400, not " + value);
        station.unit_time_limit_ms = static_cast<int64_t>(seconds * 1000);
      }
    }
  }
  // Runs after every option has been read, so --choose-config conflicts with a --station given
  // before or after it.
  if (chooseConfig) {
    // The Station window's desktop entry: the operator picks the file.
    if (stationMode)
      return Usage("--choose-config and --station CONFIG.xml both name the configuration file");
    qt70::CFileDialog dialog;
    dialog.m_request.title = "Open the station's configuration file";
    dialog.m_request.filterDescription = "XML Files (*.xml)";
    dialog.m_request.filterPattern = "*.xml";
    // A cancelled dialog or an empty choice ends the program with status 0, the normal way out of
    // the file dialog.
    if (dialog.DoModal() != IDOK || dialog.GetPathName().empty()) return 0;
    station.config = dialog.GetPathName();
    stationMode = true;
  }
  // Without --station or --choose-config the configuration dialog runs, and its exit status
  // becomes the process's.
  if (!stationMode) {
    if (!stationOnly.empty()) return Usage(stationOnly + " needs --station CONFIG.xml");
    qt70::CTandoOTPApp theApp;
    return theApp.InitInstance(options);
  }

  // The Station window gets the same folder of emulated ports that --ports-dir gives the dialog.
  station.ports_dir = options.portsDir;
  // The units run in the command-line program beside this one.
  station.worker_program = QDir(QCoreApplication::applicationDirPath()).filePath("qt70otp").toStdString();
  // Checked before the window opens, so a worker that cannot be executed is reported once, with
  // the reason from errno, instead of when each unit starts.
  if (access(station.worker_program.c_str(), X_OK) != 0) {
    std::cerr << "qt70otp-gui: cannot run " << station.worker_program
              << ", the program that programs each unit: " << std::strerror(errno) << '\n';
    return qt70::kExitUsage;
  }
  return qt70::station::RunStationWindow(station, options.screenshot);
}
