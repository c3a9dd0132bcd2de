// Read-only connections to one production store, shared by the threads of
// the line view's server: a thread takes one for a request and gives it
// back, so that many browsers are answered at once without a connection
// per request (a PostgreSQL connection costs a few milliseconds and one of
// the server's slots).
//
// The store may go away while the server runs (PostgreSQL restarted or
// stopped, the SQLite file removed or replaced) and come back. A query that
// fails is tried once more on a new connection, after every idle one is
// dropped; a SQLite file is looked up before each use, so that a removed
// file is reported as such and a replaced one is opened anew.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qt70::prod {
class Store;
}

namespace qt70::lineview {

class StoreReaders {
 public:
  // `location` as --db gives it (a SQLite path or a PostgreSQL URI);
  // at most `most` connections are open at once.
  StoreReaders(std::string location, size_t most);
  ~StoreReaders();
  StoreReaders(const StoreReaders&) = delete;
  StoreReaders& operator=(const StoreReaders&) = delete;

  // Runs `work` on a read-only store. Throws prod::StoreError (Unavailable
  // when the store cannot be reached or read, NewerSchema).
  void With(const std::function<void(prod::Store&)>& work);

  // The store's location as it may be shown (a URI's password hidden).
  const std::string& Shown() const { return m_shown; }
  // `text` with the store's location in it, as given, replaced by Shown():
  // for messages of the store's libraries that may echo it.
  std::string Hide(std::string text) const;

 private:
  struct Reader;
  std::unique_ptr<Reader> Take();
  void Give(std::unique_ptr<Reader> reader);
  void DropIdle();
  std::unique_ptr<Reader> OpenReader();

  const std::string m_location;
  const std::string m_shown;
  const bool m_isFile;
  const size_t m_most;
  std::mutex m_mutex;
  std::condition_variable m_free;
  std::vector<std::unique_ptr<Reader>> m_idle;
  size_t m_open = 0;
};

}  // namespace qt70::lineview
