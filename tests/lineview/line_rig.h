// What the line view's tests share: a store of either kind filled with
// known records, and a LineServer on a free loopback port answering over
// HTTP until the test ends.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lineview/line_server.h"
#include "production/burn_record.h"
#include "production/store.h"
#include "production/store_rig.h"

namespace qt70::lineview::test {

using prod::test::Kind;
using Json = nlohmann::json;

constexpr int64_t kHour = 3600 * 1000;

inline int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline prod::BurnRecord Unit(const std::string& station, prod::RunOutcome result, int64_t started_ms,
                             int exit_status = 0, uint32_t failed_bytes = 0,
                             std::optional<std::string> serial = std::nullopt) {
  prod::BurnRecord r;
  r.started_ms = started_ms;
  r.ended_ms = started_ms + 1500;
  r.duration_us = 1500000;
  r.station = station;
  r.target_kind = "port";
  r.target = "COM" + std::to_string(started_ms % 7);
  r.tool_version = "1.1.0.3";
  r.config_sha256 = prod::Sha256Hex("config");
  r.result = result;
  r.exit_status = exit_status;
  r.failed_bytes = failed_bytes;
  if (serial) {
    r.pool = "LINE";
    r.serial = serial;
  }
  return r;
}

// A LineServer answering on 127.0.0.1 in a thread of its own.
class Served {
 public:
  explicit Served(lineview::ServeOptions options) {
    options.listen.host = "127.0.0.1";
    options.listen.port = 0;
    m_server = std::make_unique<LineServer>(options, [this](const std::string& line) {
      std::lock_guard lock(m_mutex);
      m_notes.push_back(line);
    });
    m_port = m_server->Bind();
    m_thread = std::thread([this] { m_server->Run(); });
  }
  ~Served() {
    m_server->Stop();
    m_thread.join();
  }

  // A client with generous time limits (the machine may be loaded).
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    return client;
  }

  // GET `path`: its status and its body as JSON (null when it is not JSON).
  std::pair<int, Json> Get(const std::string& path, const httplib::Headers& headers = {}) const {
    auto client = Client();
    const auto res = client.Get(path, headers);
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  std::vector<std::string> Notes() {
    std::lock_guard lock(m_mutex);
    return m_notes;
  }

 private:
  std::unique_ptr<LineServer> m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_notes;
};

}  // namespace qt70::lineview::test
