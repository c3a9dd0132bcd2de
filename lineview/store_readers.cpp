#include "store_readers.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/escape.h"
#include "base/file_ops.h"
#include "production/redact.h"
#include "production/store.h"

namespace qt70::lineview {

namespace {

// How long a request waits for a connection that other requests hold.
constexpr auto kWaitForReader = std::chrono::seconds(10);

}  // namespace

struct StoreReaders::Reader {
  std::unique_ptr<prod::Store> store;
  // The SQLite file this connection reads.
  fileops::FileId file;
  // Opened for this request: a failure on it is not tried again.
  bool fresh = true;
};

StoreReaders::StoreReaders(std::string location, size_t most)
    : m_location(prod::ResolveStoreLocation(location)),
      m_shown(prod::IsPostgresUri(m_location) ? prod::RedactPasswords(m_location) : m_location),
      m_isFile(!prod::IsPostgresUri(m_location)),
      m_most(most == 0 ? 1 : most) {}

StoreReaders::~StoreReaders() = default;

std::string StoreReaders::Hide(std::string text) const {
  if (m_location == m_shown || m_location.empty()) return text;
  for (size_t at = text.find(m_location); at != std::string::npos;
       at = text.find(m_location, at + m_shown.size())) {
    text.replace(at, m_location.size(), m_shown);
  }
  return text;
}

std::unique_ptr<StoreReaders::Reader> StoreReaders::OpenReader() {
  auto reader = std::make_unique<Reader>();
  reader->store = prod::Store::OpenReadOnly(m_location);
  if (m_isFile) {
    fileops::IdAt(m_location, &reader->file);
  }
  return reader;
}

std::unique_ptr<StoreReaders::Reader> StoreReaders::Take() {
  std::unique_lock lock(m_mutex);
  if (!m_free.wait_for(lock, kWaitForReader, [this] { return !m_idle.empty() || m_open < m_most; })) {
    throw prod::StoreError(prod::StoreError::Kind::Unavailable,
                           "production store " + EscapeControls(m_shown) +
                               ": every connection is busy; try again");
  }
  std::unique_ptr<Reader> reader;
  if (!m_idle.empty()) {
    reader = std::move(m_idle.back());
    m_idle.pop_back();
  }
  ++m_open;
  lock.unlock();
  try {
    if (m_isFile) {
      // A file that is gone is reported, not read through a connection to
      // its removed inode; one replaced by another file is opened anew.
      fileops::FileId now;
      if (const int error = fileops::IdAt(m_location, &now); error != 0) {
        reader.reset();
        DropIdle();
        throw prod::StoreError(prod::StoreError::Kind::Unavailable,
                               "there is no production store at " + EscapeControls(m_location) +
                                   " any more: " + std::strerror(error));
      }
      if (reader && !(reader->file == now)) reader.reset();
    }
    if (!reader) reader = OpenReader();
  } catch (...) {
    Give(nullptr);
    throw;
  }
  return reader;
}

void StoreReaders::Give(std::unique_ptr<Reader> reader) {
  {
    std::lock_guard lock(m_mutex);
    --m_open;
    if (reader) {
      reader->fresh = false;
      m_idle.push_back(std::move(reader));
    }
  }
  m_free.notify_one();
}

void StoreReaders::DropIdle() {
  std::vector<std::unique_ptr<Reader>> dropped;
  {
    std::lock_guard lock(m_mutex);
    dropped.swap(m_idle);
  }
  // Closed outside the lock: closing a PostgreSQL connection may wait on the network.
}

void StoreReaders::With(const std::function<void(prod::Store&)>& work) {
  for (;;) {
    std::unique_ptr<Reader> reader = Take();
    const bool fresh = reader->fresh;
    try {
      work(*reader->store);
      Give(std::move(reader));
      return;
    } catch (const prod::StoreError& e) {
      // A failed connection is never reused; the idle ones likely failed
      // with it (a server restart ends them all).
      Give(nullptr);
      if (e.GetKind() != prod::StoreError::Kind::Unavailable || fresh) throw;
      DropIdle();
    } catch (...) {
      Give(nullptr);
      throw;
    }
  }
}

}  // namespace qt70::lineview
