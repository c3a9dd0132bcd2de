// The ports present on Windows: every device that exposes the COM port
// interface, listed by the name its registry key gives ("PortName"). Served
// emulated chips are Unix sockets and exist on Linux only.
#include <windows.h>
// <setupapi.h> needs <windows.h> first.
#include <setupapi.h>

#include <cstdio>
#include <vector>

#include "device/ports.h"

namespace qt70 {

namespace {

// The COM port device interface class, {86E0D1E0-8089-11D0-9CE4-08003E301F73}.
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0,
                                {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The interface-detail buffer: its fixed part and a path of up to 256
// characters; a longer path makes the listing fail with the detail text.
constexpr DWORD kDetailSize = 261;

[[noreturn]] void Fail(const char* what, DWORD err) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed. (err=%lx)", what, static_cast<unsigned long>(err));
  throw PortEnumError(text);
}

// Destroys the device set on every way out.
struct DeviceSet {
  HDEVINFO set;
  ~DeviceSet() { SetupDiDestroyDeviceInfoList(set); }
};

}  // namespace

void ListRealPorts(std::vector<std::string>& list) {
  std::vector<unsigned char> buffer(kDetailSize);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  HDEVINFO set = SetupDiGetClassDevsA(&kComPortInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) Fail("SetupDiGetClassDevs", GetLastError());
  DeviceSet owned{set};

  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kComPortInterface, index, &iface)) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_ITEMS) return;
      Fail("SetupDiEnumDeviceInterfaces", err);
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, kDetailSize, nullptr, &info))
      Fail("SetupDiGetDeviceInterfaceDetail", GetLastError());
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE || key == nullptr) continue;
    char name[256];
    DWORD type = 0, size = sizeof name;
    const LONG read = RegQueryValueExA(key, "PortName", nullptr, &type,
                                       reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ) continue;
    // The stored text need not end in a NUL; it ends at the first one.
    std::string port(name, size);
    if (const size_t nul = port.find('\0'); nul != std::string::npos) port.resize(nul);
    InsertPortName(list, port);
  }
}

void ListEmulatedPorts(const std::string&, std::vector<std::string>&) {}

}  // namespace qt70
