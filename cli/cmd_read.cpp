// qt70otp read: tells whether the chip is programmed, reads its settings
// back as the dialog does when the port is chosen, prints every setting as
// "label: value", and with --xml saves them as a configuration file that
// programs other chips the same way.

#include <cstdio>
#include <iostream>
#include <string>

#include "base/escape.h"
#include "config/config_files.h"
#include "config/validation.h"
#include "device/device_session.h"
#include "device/ports_dir.h"
#include "engine/otp_controller.h"
#include "json_report.h"
#include "signals.h"
#include "target.h"

namespace qt70::cli {

namespace {

// Settings text is 8-bit (ISO-8859-1); the terminal gets UTF-8, with control
// characters spelled \xNN so a chip's bytes cannot steer the terminal.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A list setting as the entry it selects.
std::string Entry(int index, std::initializer_list<const char*> entries) {
  if (index == -1) return "(none)";
  if (index >= 0 && static_cast<size_t>(index) < entries.size())
    return entries.begin()[index];
  return "(invalid " + std::to_string(index) + ")";
}

void PrintSettings(const CSettings& s) {
  auto line = [](const char* label, const std::string& value) {
    std::cout << label << ": " << value << '\n';
  };
  auto flag = [&](const char* label, int value) { line(label, std::to_string(value)); };
  // The port name as given, not 8-bit settings text.
  if (!s.m_strComPort.empty()) line("COM Port", EscapeControls(s.m_strComPort));
  line("Vendor ID", Printable(s.m_strVendorId));
  line("Device ID", Printable(s.m_strDeviceId));
  line("USB Max Power", Printable(s.m_strMaxPower));
  flag("Self-Powered", s.m_bSelfPowered);
  flag("Remote Wake-up", s.m_bRemoteWakeup);
  line("Manufacturer String", Printable(s.m_strManufacturer));
  flag("Manufacturer String Use Kelm Defaults", s.m_bUseDefaultManufacturer);
  line("Product String", Printable(s.m_strProduct));
  flag("Product String Use Kelm Defaults", s.m_bUseDefaultProduct);
  line("Serial Number String", Printable(s.m_strSerialNumber));
  flag("Serial Number String Use Kelm Defaults", s.m_bUseDefaultSerial);
  line("Baud Rate", std::to_string(s.m_nBaudRate));
  line("Char Format", Entry(s.m_nCharFormat, {"1", "2"}));
  line("Parity", Entry(s.m_nParity, {"None", "Even", "Odd", "Space", "Mark"}));
  line("Data Bits", Entry(s.m_nDataBits, {"7", "8", "9"}));
  flag("Low Power Polarity - Active High", s.m_bLowPowerActiveHigh);
  line("Core Clock", Entry(s.m_nCoreClock, {"6 MHz", "12 MHz", "24 MHz", "48 MHz"}));
  flag("VBUS_SENSE Enable", s.m_bVbusSense);
  line("PIN_PULLDOWN_EN", Printable(s.m_strPinPulldown));
  line("PIN_PULLUP_EN", Printable(s.m_strPinPullup));
  line("FLOW_CONTROL", Printable(s.m_strFlowControl));
  line("GPIO_DIRECTION", Printable(s.m_strGpioDirection));
  line("GPIO_INT_MASK", Printable(s.m_strGpioIntMask));
  line("GPIO_MODE", Printable(s.m_strGpioMode));
  line("GPIO_SET", Printable(s.m_strGpioSet));
}

// The settings as JSON, under names of their own: texts as the settings hold
// them (8-bit text as UTF-8), flags as true or false, list settings as the
// entry they select (null for none).
nlohmann::ordered_json SettingsJson(const CSettings& s) {
  auto text = [](const std::string& value) { return Latin1ToUtf8(value); };
  auto entry = [](int index, std::initializer_list<const char*> entries) -> nlohmann::ordered_json {
    if (index == -1) return nullptr;
    return Entry(index, entries);
  };
  nlohmann::ordered_json j;
  if (!s.m_strComPort.empty()) j["com_port"] = AsUtf8(s.m_strComPort);
  j["vendor_id"] = text(s.m_strVendorId);
  j["device_id"] = text(s.m_strDeviceId);
  j["usb_max_power"] = text(s.m_strMaxPower);
  j["self_powered"] = s.m_bSelfPowered != 0;
  j["remote_wakeup"] = s.m_bRemoteWakeup != 0;
  j["manufacturer_string"] = text(s.m_strManufacturer);
  j["manufacturer_string_default"] = s.m_bUseDefaultManufacturer != 0;
  j["product_string"] = text(s.m_strProduct);
  j["product_string_default"] = s.m_bUseDefaultProduct != 0;
  j["serial_number_string"] = text(s.m_strSerialNumber);
  j["serial_number_string_default"] = s.m_bUseDefaultSerial != 0;
  j["baud_rate"] = s.m_nBaudRate;
  j["char_format"] = entry(s.m_nCharFormat, {"1", "2"});
  j["parity"] = entry(s.m_nParity, {"None", "Even", "Odd", "Space", "Mark"});
  j["data_bits"] = entry(s.m_nDataBits, {"7", "8", "9"});
  j["low_power_active_high"] = s.m_bLowPowerActiveHigh != 0;
  j["core_clock"] = entry(s.m_nCoreClock, {"6 MHz", "12 MHz", "24 MHz", "48 MHz"});
  j["vbus_sense"] = s.m_bVbusSense != 0;
  j["pin_pulldown_en"] = text(s.m_strPinPulldown);
  j["pin_pullup_en"] = text(s.m_strPinPullup);
  j["flow_control"] = text(s.m_strFlowControl);
  j["gpio_direction"] = text(s.m_strGpioDirection);
  j["gpio_int_mask"] = text(s.m_strGpioIntMask);
  j["gpio_mode"] = text(s.m_strGpioMode);
  j["gpio_set"] = text(s.m_strGpioSet);
  return j;
}

int ReadVerb(const Options& options, Session& session) {
  if (int status = OpenTarget(options, session); status != kExitOk) return status;
  if (!session.link.IsOpen()) return kExitDevice;

  CSettings& settings = session.settings;
  CDeviceSession device(session.link, settings, session.ui, PortsDir(options.ports_dir));

  // The settings as choosing the port leaves them.
  settings.m_strComPort = options.port;
  settings.ResetSettings();
  settings.m_bUseDefaultManufacturer = 1;
  settings.m_bUseDefaultProduct = 1;
  settings.m_bUseDefaultSerial = 1;

  // The quiet probe of OTP access that choosing the port makes.
  if (!ProbeOtpAccess(session.link)) {
    session.ui.MessageBox(kOtpNotSupported, "Error", MB_ICONERROR);
    return kExitDevice;
  }

  int programmed = device.IsOTPProgrammed();
  if (programmed == kOtpCheckFailed) {
    device.OnReadbackFailed();
    return kExitDevice;
  }
  std::cout << "Programmed: " << (programmed ? "yes" : "no") << '\n';
  if (options.doc) (*options.doc)["programmed"] = programmed != 0;

  if (!device.ReadAllTandoOTPRegisters()) return kExitDevice;
  // A read that failed after the probe gave 0xFF for its byte; such
  // settings are not the chip's and must not be cloned.
  bool readFailed = session.link.ReadFailed() != 0;
  PrintSettings(settings);
  if (options.doc) (*options.doc)["settings"] = SettingsJson(settings);
  if (readFailed) {
    std::cerr << "qt70otp: some OTP reads failed; the settings shown are not reliable\n";
    return kExitDevice;
  }

  if (!options.xml_out.empty()) {
    if (!isproper(settings, session.ui)) return kExitRejected;
    std::string error;
    // The writer follows a link to the file it replaces, and refuses a
    // FIFO, device, socket or folder; its message names the file.
    if (!CConfigFiles::WriteConfigFile(settings, options.xml_out, &error)) {
      std::cerr << "qt70otp: " << EscapeControls(error) << '\n';
      return kExitUsage;
    }
    std::cerr << "qt70otp: settings saved to " << EscapeControls(options.xml_out) << '\n';
    if (options.doc) (*options.doc)["saved_to"] = AsUtf8(options.xml_out);
  }
  return kExitOk;
}

}  // namespace

int cmd_read(const Options& options) {
  if (!options.positional.empty()) return Usage("read takes no file argument");
  Session session;
  return RunCuttable([&] { return ReadVerb(options, session); },
                     // The command that ends a read sequence.
                     [&] { OtpEndAccess(session.link); });
}

}  // namespace qt70::cli
