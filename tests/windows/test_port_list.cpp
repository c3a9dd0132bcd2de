// The COM port listing on Windows through the SetupDi functions: devices
// that expose the COM port interface are listed by their "PortName" value.
// The test registers devices of its own in wine's device registry (a root
// device with the interface, and the interface marked as enabled, as a
// driver's IoSetDeviceInterfaceState would) and removes them afterwards.
#include <windows.h>
// <setupapi.h> needs <windows.h> first.
#include <setupapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/ports.h"

namespace qt70 {
namespace {

const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0,
                                {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE,
                          {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// How a test device gives its port name.
enum class Name { Text, Number, None };

struct TestDevice {
  std::string instance;  // ROOT\QT70TEST\NNNN
  Name kind;
  std::string portName;
  bool enabled;               // the interface is enabled (present)
  std::string reference = {};  // the interface's reference string, which lengthens its path
};

class PortList : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
    ASSERT_NE(set_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    for (SP_DEVINFO_DATA& info : added_) SetupDiRemoveDevice(set_, &info);
    SetupDiDestroyDeviceInfoList(set_);
  }

  void Add(const TestDevice& device) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(SetupDiCreateDeviceInfoA(set_, device.instance.c_str(), &kPortsClass, nullptr,
                                         nullptr, 0, &info))
        << GetLastError();
    ASSERT_TRUE(SetupDiRegisterDeviceInfo(set_, &info, 0, nullptr, nullptr, nullptr));
    added_.push_back(info);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    ASSERT_TRUE(SetupDiCreateDeviceInterfaceA(
        set_, &info, &kComPortInterface,
        device.reference.empty() ? nullptr : device.reference.c_str(), 0, &iface));
    HKEY key = SetupDiCreateDevRegKeyA(set_, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr,
                                       nullptr);
    ASSERT_NE(key, INVALID_HANDLE_VALUE);
    if (device.kind == Name::Text)
      RegSetValueExA(key, "PortName", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(device.portName.c_str()),
                     static_cast<DWORD>(device.portName.size() + 1));
    if (device.kind == Name::Number) {
      DWORD number = 7;
      RegSetValueExA(key, "PortName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                     sizeof number);
    }
    RegCloseKey(key);
    if (device.enabled) Enable(set_, iface);
  }

  // Marks the interface enabled in the registry, where the device manager
  // keeps that state and the listing's DIGCF_PRESENT looks for it.
  static void Enable(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface) {
    unsigned char buffer[512];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, sizeof buffer, nullptr,
                                                 nullptr));
    // \\?\root#qt70test#0001#{guid}\REF is kept as the key
    // ##?#root#qt70test#0001#{guid} with the subkey #REF (# alone without one).
    const std::string path = detail->DevicePath;
    const size_t ref = path.find('\\', 4);
    std::string key = path.substr(0, ref);
    std::replace(key.begin(), key.end(), '\\', '#');
    std::string sub = "#";
    if (ref != std::string::npos) sub.append(path, ref + 1, std::string::npos);
    const std::string interfaceKey =
        "System\\CurrentControlSet\\Control\\DeviceClasses\\"
        "{86e0d1e0-8089-11d0-9ce4-08003e301f73}\\" + key;
    // In two steps: the ANSI registry calls take names of up to 260 characters.
    HKEY parent, handle;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, interfaceKey.c_str(), 0, nullptr, 0,
                              KEY_CREATE_SUB_KEY, nullptr, &parent, nullptr),
              ERROR_SUCCESS)
        << interfaceKey;
    const LONG made = RegCreateKeyExA(parent, (sub + "\\Control").c_str(), 0, nullptr, 0,
                                      KEY_SET_VALUE, nullptr, &handle, nullptr);
    RegCloseKey(parent);
    ASSERT_EQ(made, ERROR_SUCCESS) << sub;
    DWORD linked = 1;
    RegSetValueExA(handle, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked),
                   sizeof linked);
    RegCloseKey(handle);
  }

  HDEVINFO set_ = INVALID_HANDLE_VALUE;
  std::vector<SP_DEVINFO_DATA> added_;
};

std::vector<std::string> Listed() {
  std::vector<std::string> list;
  ListPorts("", list);
  return list;
}

// The ports of one listing that the other does not have, in listing order.
std::vector<std::string> Added(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
  std::vector<std::string> added;
  for (const std::string& name : after)
    if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
  return added;
}

TEST_F(PortList, EveryPresentComPortInterfaceIsListedByItsPortName) {
  const std::vector<std::string> before = Listed();
  const TestDevice devices[] = {
      {"ROOT\\QT70TEST\\0001", Name::Text, "COM7", true},
      {"ROOT\\QT70TEST\\0002", Name::Text, "COM10", true},
      // Whatever the text, it is listed as it stands.
      {"ROOT\\QT70TEST\\0003", Name::Text, "Bridge A", true},
      // Not listed: a name that is not text, no name, an interface not enabled.
      {"ROOT\\QT70TEST\\0004", Name::Number, "", true},
      {"ROOT\\QT70TEST\\0005", Name::None, "", true},
      {"ROOT\\QT70TEST\\0006", Name::Text, "COM8", false},
  };
  for (const TestDevice& device : devices) Add(device);
  if (HasFatalFailure()) return;
  // Sorted as the dialog's list sorts: COM10 before COM7.
  EXPECT_EQ(Added(before, Listed()), (std::vector<std::string>{"Bridge A", "COM10", "COM7"}));

  for (SP_DEVINFO_DATA& info : added_) SetupDiRemoveDevice(set_, &info);
  added_.clear();
  EXPECT_EQ(Listed(), before);
}

// An interface whose device path does not fit the 256 characters of the
// detail buffer makes the listing fail with the detail text and the code of
// a buffer too small.
TEST_F(PortList, APathLongerThanTheDetailBufferFailsTheListing) {
  Add({"ROOT\\QT70TEST\\0007", Name::Text, "COM9", true, std::string(200, 'r')});
  if (HasFatalFailure()) return;
  std::vector<std::string> list;
  try {
    ListPorts("", list);
    ADD_FAILURE() << "the listing did not fail";
  } catch (const PortEnumError& e) {
    EXPECT_STREQ(e.what(), "SetupDiGetDeviceInterfaceDetail failed. (err=7a)");
  }
  EXPECT_EQ(std::count(list.begin(), list.end(), "COM9"), 0);
}

}  // namespace
}  // namespace qt70
