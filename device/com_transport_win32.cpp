/*
 * Opens a COM port by its device path for exclusive overlapped I/O and wraps the handle in a
 * ComTransport. ComTransport sends each driver request and waits on its own manual-reset event
 * until the request completes. OpenComPort sorts a failed open into Missing or Busy by the Windows
 * error. Once made, the transport owns the handle and closes it, with the event, when destroyed.
 */
#include "com_transport_win32.h"

#include <windows.h>

#include <cstring>

#include "win32_error_win32.h"

namespace qt70 {

ComTransport::ComTransport(void* handle)
    : m_handle(handle), m_event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

ComTransport::~ComTransport() {
  if (m_event) CloseHandle(m_event);
  if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
}

bool ComTransport::DeviceIoControl(uint32_t code, const QTUSB_CUSTOM_RW_GENERIC& in,
                                   uint8_t* out) {
  if (!m_event) return false;
  auto record = in.encode();
  uint8_t output[2] = {0, 0};
  // out must hold as many bytes as output_size(code) gives; the reply lands in the local buffer
  // and is copied to out only once the request succeeds.
  const DWORD outSize = static_cast<DWORD>(output_size(code));
  OVERLAPPED overlapped{};
  overlapped.hEvent = m_event;
  // Resetting before each request keeps a signal left by an earlier one from ending this wait
  // early.
  ResetEvent(m_event);
  DWORD returned = 0;
  BOOL done = ::DeviceIoControl(m_handle, code, record.data(), static_cast<DWORD>(record.size()),
                                outSize ? output : nullptr, outSize, &returned, &overlapped);
  // ERROR_IO_PENDING means the request was queued; waiting with TRUE fills the output before the
  // call returns.
  if (!done && GetLastError() == ERROR_IO_PENDING)
    done = GetOverlappedResult(m_handle, &overlapped, &returned, TRUE);
  if (!done) return false;
  // The count of bytes returned is not examined: a driver that completes
  // the request has answered it.
  if (outSize) std::memcpy(out, output, outSize);
  return true;
}

std::string ComDevicePath(const std::string& name) { return "\\\\.\\" + name; }

OpenResult OpenComPort(const std::string& name) {
  OpenResult result;
  const std::string path = ComDevicePath(name);
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    switch (err) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_NETPATH:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
      case ERROR_DEV_NOT_EXIST:
      case ERROR_NOT_READY: result.status = OpenStatus::Missing; break;
      default: result.status = OpenStatus::Busy;  // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION
    }
    result.error = "cannot open " + path + ": " + Win32ErrorText(err);
    return result;
  }
  result.transport = std::make_unique<ComTransport>(handle);
  result.status = OpenStatus::Ok;
  return result;
}

}  // namespace qt70
