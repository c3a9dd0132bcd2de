/*
 * Opens either a listed port or an emulated chip on an image file, and wraps the transport in a
 * StopPoint before handing it to session.link. For a port, each OpenPort status maps to an exit
 * status; a busy port is shown as an error box and marked in the session. For an image, the faults
 * are added first, then the image is loaded with write access only for program, and autosave is
 * turned on. The session keeps ownership of the chip.
 */
#include "target.h"

#include <iostream>

#include "base/escape.h"
#include "device/port_open.h"
#include "device/ports_dir.h"
#include "engine/trace.h"
#include "signals.h"

namespace qt70::cli {

int OpenTarget(const Options& options, Session& session) {
  verbose = options.verbose;
  // Equal emptiness means both options or neither were given, and either case is a usage error.
  if (options.image.empty() == options.port.empty())
    return Usage("give exactly one of --image FILE and --port NAME");

  if (!options.port.empty()) {
    if (!options.faults.empty()) return Usage("--fault applies to --image only");
    OpenResult opened = OpenPort(options.port, PortsDir(options.ports_dir));
    switch (opened.status) {
      case OpenStatus::Ok:
        // false: a port is not a chip of this process, so its requests do not hold the stop
        // signals back.
        session.link.Open(std::make_unique<StopPoint>(std::move(opened.transport), false));
        return kExitOk;
      case OpenStatus::BadName:
        return Usage("port name '" + options.port + "' is not a plain name");
      case OpenStatus::Busy:
        session.port_busy = true;
        session.ui.MessageBox(
            "The port is not free. \nPlease close all other applications using this COM port and "
            "retry.",
            "Error : COM Port not available to open", MB_ICONERROR);
        return kExitDevice;
      case OpenStatus::Refused:
        session.ui.MessageBox(opened.error, "Error : COM Port not available to open",
                              MB_ICONERROR);
        return kExitDevice;
      case OpenStatus::Missing:
      default:
        std::cerr << "qt70otp: no port " << EscapeControls(options.port) << ": "
                  << EscapeControls(opened.error) << '\n';
        return kExitDevice;
    }
  }

  auto chip = std::make_unique<EmulatedChip>();
  std::string error;
  for (const std::string& spec : options.faults)
    if (!chip->AddFault(spec, &error)) return Usage(error);
  // Only programming writes the image; the other verbs may read a
  // read-only one. Either way the chip locks the file while it runs.
  const ImageAccess access = options.verb == "program" ? ImageAccess::Write : ImageAccess::Read;
  switch (chip->LoadImage(options.image, &error, access)) {
    case ImageStatus::Ok: break;
    case ImageStatus::Unreadable:
    case ImageStatus::ReadOnly:
    case ImageStatus::InUse:
      std::cerr << "qt70otp: " << EscapeControls(error) << '\n';
      return kExitDevice;
    default:
      std::cerr << "qt70otp: " << EscapeControls(error) << '\n';
      return kExitUsage;
  }
  chip->SetAutoSave(true);
  // true: requests to this chip hold the stop signals back, so a second signal cannot end the
  // process between a burn and its autosave.
  session.link.Open(std::make_unique<StopPoint>(std::make_unique<EmulatedTransport>(*chip), true));
  // Moving the unique_ptr keeps the chip at the same address, so the *chip used just above is
  // still the object the session now owns.
  session.chip = std::move(chip);
  return kExitOk;
}

}  // namespace qt70::cli
