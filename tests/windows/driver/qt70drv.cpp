// qt70drv.sys: a test-only kernel driver that stands in for the chip maker's
// USB-UART driver under wine. It ships in no package.
//
// It presents one COM port for each REG_DWORD value under its service key's
// "Ports" subkey: the value's name is the port's name (COM11), its data a TCP
// port on 127.0.0.1 where an emulated chip is reachable (qt70chip behind the
// tests' relay, tests/windows/chip_relay.cpp). Opening the port connects to
// it and waits for the chip's hello; each of the four driver requests becomes
// one request frame and one answer frame of the emulated-chip protocol
// (device/protocol.h, the same code the Linux client uses); closing the port
// closes the connection. So a Windows program that opens \\.\COM11 and sends
// DeviceIoControl requests drives the Linux emulated chip, faults and all.
//
// TCP goes through the Winsock Kernel interface of netio.sys, which wine's
// kernel-driver host provides; everything else comes from ntoskrnl.exe.
//
// Open outcomes: no chip listening gives STATUS_NO_SUCH_DEVICE (the port is
// there but its chip is not: ERROR_FILE_NOT_FOUND to CreateFileA), a chip
// that serves another client or a port already open gives
// STATUS_SHARING_VIOLATION. (Wine's CreateFileA succeeds whatever the
// driver answers; the requests of such an open are then refused.) Requests: a rejected request gives
// STATUS_IO_DEVICE_ERROR, a broken link STATUS_DEVICE_NOT_CONNECTED (and
// every later request too), an unknown code STATUS_INVALID_DEVICE_REQUEST.
// MinGW's <ddk/wdm.h> defines these two again after its intrinsics header
// did, which C++ refuses: the intrinsics header leaves them to it.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ddk/wdm.h>

#include "device/driver.h"
#include "device/protocol.h"

namespace {

// ---- The part of the Winsock Kernel interface that the driver uses.

struct WskClient;  // the provider's, opaque

struct WskClientDispatch {
  USHORT Version;
  USHORT Reserved;
  void* WskClientEvent;
};

struct WskClientNpi {
  void* ClientContext;
  const WskClientDispatch* Dispatch;
};

struct WskRegistration {
  ULONGLONG ReservedRegistrationState;
  void* ReservedRegistrationContext;
  KSPIN_LOCK ReservedRegistrationLock;
};

struct WskSocket {
  const void* Dispatch;
};

struct WskBuf {
  PMDL Mdl;
  ULONG Offset;
  SIZE_T Length;
};

struct SockAddrIn {
  USHORT sin_family;
  USHORT sin_port;  // network byte order
  UCHAR sin_addr[4];
  UCHAR sin_zero[8];
};

using WskSocketFn = NTSTATUS (*)(WskClient*, USHORT family, USHORT type, ULONG protocol,
                                 ULONG flags, void* context, const void* dispatch, PEPROCESS,
                                 PETHREAD, PSECURITY_DESCRIPTOR, PIRP);

struct WskProviderDispatch {
  USHORT Version;
  USHORT Reserved;
  WskSocketFn WskSocket;
  void* WskSocketConnect;
  void* WskControlClient;
  void* WskGetAddressInfo;
  void* WskFreeAddressInfo;
  void* WskGetNameInfo;
};

struct WskProviderNpi {
  WskClient* Client;
  const WskProviderDispatch* Dispatch;
};

struct WskConnectionDispatch {
  void* WskControlSocket;
  NTSTATUS (*WskCloseSocket)(WskSocket*, PIRP);
  NTSTATUS (*WskBind)(WskSocket*, SockAddrIn*, ULONG flags, PIRP);
  NTSTATUS (*WskConnect)(WskSocket*, SockAddrIn*, ULONG flags, PIRP);
  void* WskGetLocalAddress;
  void* WskGetRemoteAddress;
  NTSTATUS (*WskSend)(WskSocket*, WskBuf*, ULONG flags, PIRP);
  NTSTATUS (*WskReceive)(WskSocket*, WskBuf*, ULONG flags, PIRP);
};

constexpr USHORT kWskVersion = 0x0100;  // 1.0
constexpr ULONG kWskConnectionSocket = 2;
constexpr USHORT kAfInet = 2;
constexpr USHORT kSockStream = 1;
constexpr ULONG kIpProtoTcp = 6;

}  // namespace

extern "C" {
NTSTATUS WINAPI WskRegister(WskClientNpi*, WskRegistration*);
void WINAPI WskDeregister(WskRegistration*);
NTSTATUS WINAPI WskCaptureProviderNPI(WskRegistration*, ULONG waitTimeout, WskProviderNpi*);
void WINAPI WskReleaseProviderNPI(WskRegistration*);
NTSTATUS WINAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
}

namespace {

// ---- The driver's state.

const WskClientDispatch g_clientDispatch = {kWskVersion, 0, nullptr};
WskClientNpi g_clientNpi = {nullptr, &g_clientDispatch};
WskRegistration g_registration;
WskProviderNpi g_provider;
bool g_registered = false;

constexpr ULONG kMaxPorts = 32;
constexpr size_t kMaxName = 32;  // characters of a port name
// How long one send or receive may take: the slowest emulated fault adds
// 1 s to a request.
constexpr LONGLONG kLinkTimeout100ns = 5LL * 10 * 1000 * 1000;

struct Port {
  USHORT tcpPort;
  WCHAR link[16 + kMaxName];  // \DosDevices\NAME
  UNICODE_STRING linkName;
  WskSocket* socket;   // the open port's connection, or none
  PFILE_OBJECT owner;  // the open that made it
};

PDEVICE_OBJECT g_devices[kMaxPorts];
ULONG g_deviceCount = 0;

Port* PortOf(PDEVICE_OBJECT device) { return static_cast<Port*>(device->DeviceExtension); }

// ---- One Winsock Kernel call at a time, waited for with a time limit.

NTSTATUS NTAPI OnWskDone(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is ours to free
}

struct WskCall {
  KEVENT done;
  PIRP irp;

  WskCall() : irp(IoAllocateIrp(1, FALSE)) {
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    if (irp) IoSetCompletionRoutine(irp, OnWskDone, &done, TRUE, TRUE, TRUE);
  }
  ~WskCall() {
    if (irp) IoFreeIrp(irp);
  }

  // Waits for the call that `started` began. On a timeout `socket` (when
  // given) is closed, which cancels the call, and the link is broken.
  NTSTATUS Wait(NTSTATUS started, WskSocket** socket, ULONG_PTR* information = nullptr) {
    (void)started;  // the outcome is in the IRP either way
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kLinkTimeout100ns;
    NTSTATUS waited = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout);
    if (waited == STATUS_TIMEOUT) {
      if (socket && *socket) {
        CloseSocket(*socket);
        *socket = nullptr;
      }
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      return STATUS_IO_TIMEOUT;
    }
    if (information) *information = irp->IoStatus.Information;
    return irp->IoStatus.Status;
  }

  static void CloseSocket(WskSocket* socket) {
    auto* dispatch = static_cast<const WskConnectionDispatch*>(socket->Dispatch);
    WskCall call;
    if (!call.irp) return;
    call.Wait(dispatch->WskCloseSocket(socket, call.irp), nullptr);
  }
};

// Sends or receives exactly `size` bytes.
NTSTATUS Transfer(WskSocket** socket, UCHAR* data, ULONG size, bool send) {
  ULONG done = 0;
  while (done < size) {
    PMDL mdl = IoAllocateMdl(data + done, size - done, FALSE, FALSE, nullptr);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(mdl);
    WskBuf buffer = {mdl, 0, size - done};
    WskCall call;
    if (!call.irp) {
      IoFreeMdl(mdl);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* dispatch = static_cast<const WskConnectionDispatch*>((*socket)->Dispatch);
    NTSTATUS started = send ? dispatch->WskSend(*socket, &buffer, 0, call.irp)
                            : dispatch->WskReceive(*socket, &buffer, 0, call.irp);
    ULONG_PTR moved = 0;
    NTSTATUS status = call.Wait(started, socket, &moved);
    IoFreeMdl(mdl);
    if (!NT_SUCCESS(status)) return status;
    if (moved == 0) return STATUS_CONNECTION_DISCONNECTED;  // the chip hung up
    done += static_cast<ULONG>(moved);
  }
  return STATUS_SUCCESS;
}

// Connects to the emulated chip of `port` and reads its hello.
NTSTATUS Connect(Port* port) {
  WskSocket* socket = nullptr;
  {
    WskCall call;
    if (!call.irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = call.Wait(
        g_provider.Dispatch->WskSocket(g_provider.Client, kAfInet, kSockStream, kIpProtoTcp,
                                       kWskConnectionSocket, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, call.irp),
        nullptr);
    if (!NT_SUCCESS(status)) return status;
    socket = reinterpret_cast<WskSocket*>(call.irp->IoStatus.Information);
  }
  auto* dispatch = static_cast<const WskConnectionDispatch*>(socket->Dispatch);
  SockAddrIn local = {kAfInet, 0, {0, 0, 0, 0}, {}};
  SockAddrIn remote = {kAfInet, static_cast<USHORT>((port->tcpPort >> 8) | (port->tcpPort << 8)),
                       {127, 0, 0, 1}, {}};
  NTSTATUS status;
  {
    WskCall call;
    status = call.irp ? call.Wait(dispatch->WskBind(socket, &local, 0, call.irp), &socket)
                      : STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    WskCall call;
    status = call.irp ? call.Wait(dispatch->WskConnect(socket, &remote, 0, call.irp), &socket)
                      : STATUS_INSUFFICIENT_RESOURCES;
  }
  UCHAR hello[qt70::protocol::kHelloSize];
  if (NT_SUCCESS(status)) status = Transfer(&socket, hello, sizeof hello, false);
  if (NT_SUCCESS(status)) {
    auto decoded = qt70::protocol::DecodeHello(hello);
    if (!decoded)
      status = STATUS_DEVICE_PROTOCOL_ERROR;
    else if (*decoded == qt70::protocol::HelloStatus::Busy)
      status = STATUS_SHARING_VIOLATION;
  }
  if (!NT_SUCCESS(status)) {
    if (socket) WskCall::CloseSocket(socket);
    // Nothing listening: the port is there but its chip is not.
    return status == STATUS_CONNECTION_REFUSED || status == STATUS_CONNECTION_DISCONNECTED ||
                   status == STATUS_IO_TIMEOUT
               ? STATUS_NO_SUCH_DEVICE
               : status;
  }
  port->socket = socket;
  return STATUS_SUCCESS;
}

void Disconnect(Port* port) {
  if (port->socket) WskCall::CloseSocket(port->socket);
  port->socket = nullptr;
}

// One driver request over the link: STATUS_SUCCESS with the output bytes,
// STATUS_IO_DEVICE_ERROR when the chip rejected it.
NTSTATUS Forward(Port* port, ULONG code, const UCHAR* record, UCHAR* output, ULONG* outputSize) {
  if (!port->socket) return STATUS_DEVICE_NOT_CONNECTED;
  qt70::protocol::Request request{code, qt70::QTUSB_CUSTOM_RW_GENERIC::decode(record)};
  auto frame = qt70::protocol::EncodeRequest(request);
  NTSTATUS status = Transfer(&port->socket, frame.data(), frame.size(), true);
  UCHAR answerFrame[qt70::protocol::kAnswerSize];
  if (NT_SUCCESS(status)) status = Transfer(&port->socket, answerFrame, sizeof answerFrame, false);
  std::optional<qt70::protocol::Answer> answer;
  if (NT_SUCCESS(status)) answer = qt70::protocol::DecodeAnswer(answerFrame);
  if (!answer || (answer->completed && answer->length != qt70::output_size(code))) {
    Disconnect(port);  // out of step or gone: nothing after this can be trusted
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  if (!answer->completed) return STATUS_IO_DEVICE_ERROR;
  for (ULONG i = 0; i < answer->length; ++i) output[i] = answer->output[i];
  *outputSize = answer->length;
  return STATUS_SUCCESS;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

PFILE_OBJECT FileOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

// Wine opens the handle whatever the create request answers, so a refused
// open still gets its own requests and its close: those of any open but
// the port's owner are refused and leave the owner's connection alone.
NTSTATUS NTAPI OnCreate(PDEVICE_OBJECT device, PIRP irp) {
  Port* port = PortOf(device);
  if (port->socket) return Complete(irp, STATUS_SHARING_VIOLATION);  // one client at a time
  NTSTATUS status = Connect(port);
  if (NT_SUCCESS(status)) port->owner = FileOf(irp);
  return Complete(irp, status);
}

NTSTATUS NTAPI OnClose(PDEVICE_OBJECT device, PIRP irp) {
  Port* port = PortOf(device);
  if (port->owner == FileOf(irp)) {
    Disconnect(port);
    port->owner = nullptr;
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI OnCleanup(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS NTAPI OnDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (code != qt70::IOCTL_QTUSB_READ_OTP && code != qt70::IOCTL_QTUSB_WRITE_OTP &&
      code != qt70::IOCTL_QTUSB_READ_REG && code != qt70::IOCTL_QTUSB_WRITE_REG)
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  if (inSize < 4 || outSize < qt70::output_size(code))
    return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  // Buffered requests: the record comes in and the output goes out through
  // the one system buffer.
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  UCHAR record[4] = {buffer[0], buffer[1], buffer[2], buffer[3]};
  UCHAR output[2] = {0, 0};
  ULONG produced = 0;
  Port* port = PortOf(device);
  if (port->owner != FileOf(irp)) return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  NTSTATUS status = Forward(port, code, record, output, &produced);
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  for (ULONG i = 0; i < produced; ++i) buffer[i] = output[i];
  return Complete(irp, STATUS_SUCCESS, produced);
}

void NTAPI OnUnload(PDRIVER_OBJECT) {
  for (ULONG i = 0; i < g_deviceCount; ++i) {
    Port* port = PortOf(g_devices[i]);
    Disconnect(port);
    IoDeleteSymbolicLink(&port->linkName);
    IoDeleteDevice(g_devices[i]);
  }
  g_deviceCount = 0;
  if (g_registered) {
    WskReleaseProviderNPI(&g_registration);
    WskDeregister(&g_registration);
    g_registered = false;
  }
}

// Appends `length` characters of `text` to a counted string, when they fit.
bool Append(UNICODE_STRING* target, const WCHAR* text, size_t length) {
  if (target->Length / sizeof(WCHAR) + length > target->MaximumLength / sizeof(WCHAR))
    return false;
  for (size_t i = 0; i < length; ++i) target->Buffer[target->Length / sizeof(WCHAR) + i] = text[i];
  target->Length = static_cast<USHORT>(target->Length + length * sizeof(WCHAR));
  return true;
}

size_t Length(const WCHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Makes the device and the \DosDevices link of one port.
NTSTATUS AddPort(PDRIVER_OBJECT driver, const WCHAR* name, size_t nameLength, ULONG tcpPort) {
  if (g_deviceCount == kMaxPorts || nameLength == 0 || nameLength > kMaxName || tcpPort == 0 ||
      tcpPort > 0xFFFF)
    return STATUS_INVALID_PARAMETER;
  WCHAR deviceText[32] = L"\\Device\\Qt70Port";
  UNICODE_STRING deviceName = {static_cast<USHORT>(Length(deviceText) * sizeof(WCHAR)),
                               sizeof deviceText, deviceText};
  WCHAR digits[3] = {static_cast<WCHAR>(L'0' + g_deviceCount / 10),
                     static_cast<WCHAR>(L'0' + g_deviceCount % 10), 0};
  Append(&deviceName, digits, 2);

  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Port), &deviceName, FILE_DEVICE_SERIAL_PORT, 0,
                                   TRUE, &device);
  if (!NT_SUCCESS(status)) return status;
  Port* port = PortOf(device);
  port->tcpPort = static_cast<USHORT>(tcpPort);
  port->socket = nullptr;
  port->owner = nullptr;
  port->linkName = {0, sizeof port->link, port->link};
  const WCHAR prefix[] = L"\\DosDevices\\";
  Append(&port->linkName, prefix, Length(prefix));
  Append(&port->linkName, name, nameLength);
  status = IoCreateSymbolicLink(&port->linkName, &deviceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  g_devices[g_deviceCount++] = device;
  return STATUS_SUCCESS;
}

// Reads the ports from the service key's "Ports" subkey.
NTSTATUS AddPorts(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  WCHAR pathText[512];
  UNICODE_STRING path = {0, sizeof pathText, pathText};
  const WCHAR sub[] = L"\\Ports";
  if (!Append(&path, registryPath->Buffer, registryPath->Length / sizeof(WCHAR)) ||
      !Append(&path, sub, Length(sub)))
    return STATUS_NAME_TOO_LONG;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;
  alignas(8) UCHAR buffer[512];
  for (ULONG index = 0;; ++index) {
    ULONG size = 0;
    status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer, sizeof buffer, &size);
    if (status == STATUS_NO_MORE_ENTRIES) {
      status = STATUS_SUCCESS;
      break;
    }
    if (!NT_SUCCESS(status)) break;
    auto* value = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    if (value->Type != REG_DWORD || value->DataLength != sizeof(ULONG)) continue;
    ULONG tcpPort;
    memcpy(&tcpPort, buffer + value->DataOffset, sizeof tcpPort);
    status = AddPort(driver, value->Name, value->NameLength / sizeof(WCHAR), tcpPort);
    if (!NT_SUCCESS(status)) break;
  }
  ZwClose(key);
  return status;
}

}  // namespace

extern "C" NTSTATUS WINAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  driver->DriverUnload = OnUnload;
  driver->MajorFunction[IRP_MJ_CREATE] = OnCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = OnClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = OnCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = OnDeviceControl;

  NTSTATUS status = WskRegister(&g_clientNpi, &g_registration);
  if (!NT_SUCCESS(status)) return status;
  status = WskCaptureProviderNPI(&g_registration, 0xFFFFFFFF, &g_provider);
  if (!NT_SUCCESS(status)) {
    WskDeregister(&g_registration);
    return status;
  }
  g_registered = true;
  status = AddPorts(driver, registryPath);
  if (!NT_SUCCESS(status)) OnUnload(driver);
  return status;
}
