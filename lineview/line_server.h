// The line view's HTTP server: the JSON API over the production store,
// read-only, and the one page that shows it, with its script, style and
// chart library served by the server itself (no request leaves it).
//
//   GET /api/summary[?since=ISO-TIME]
//   GET /api/units[?limit=N&station=S&result=R&serial=S]
//   GET /api/hourly[?hours=N]
//   GET /api/failures[?since=ISO-TIME]
//   GET /  /app.js  /style.css  /chart.js
//
// Errors are JSON objects {"error": TEXT, "status": N} with that HTTP
// status: 400 for a bad parameter, 401 without the token, 404, 405 for a
// method other than GET or HEAD, 503 while the store cannot be read. No
// message carries a password or a stack.
//
// With a token every /api/ request must carry it, as "Authorization:
// Bearer TOKEN" or as ?token=TOKEN; the page and its files hold no data and
// are served to anyone who reaches the address, so that a browser opened on
// /?token=TOKEN can load them. On a loopback address without a token the
// server answers only requests whose Host names a loopback address, so that
// a web page elsewhere cannot read the API through a name that resolves to
// 127.0.0.1.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qt70::lineview {

// HOST:PORT as --listen gives it; an IPv6 host is written in brackets.
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 8370;
};

// Parses HOST:PORT ("0.0.0.0:8370", "[::1]:8370", "localhost:8370"); PORT
// 0 asks for any free port. Nothing, with `problem` set, when it is not one.
std::optional<ListenAddress> ParseListen(std::string_view text, std::string* problem);
// True for an address that only this machine reaches: 127.0.0.0/8, ::1
// and "localhost".
bool IsLoopback(std::string_view host);

// Where the chart library of Debian's libjs-chart.js is read from at start.
std::string DefaultChartLibrary();

struct ServeOptions {
  std::string db;  // as --db gives it ("" for the default store)
  ListenAddress listen;
  std::string token;                // required when the address is not loopback
  std::string chart_library = DefaultChartLibrary();
  int cache_ms = 1000;              // how long an answer is reused for the same request
  size_t connections = 8;           // read-only store connections at most
  size_t threads = 32;              // requests answered at once
};

class LineServer {
 public:
  // Checks the options: throws std::invalid_argument with the problem (no
  // token on an address that is not loopback, a token with a character
  // that a header cannot carry). `note` gets the lines worth telling the
  // operator (the store lost and back, a missing chart library).
  LineServer(ServeOptions options, std::function<void(const std::string&)> note);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Opens the store once; throws prod::StoreError (its message without a
  // password) when it cannot be read.
  void CheckStore();
  // Binds the address and returns the port; throws std::runtime_error.
  int Bind();
  // The page's address once bound: http://HOST:PORT/.
  std::string Url() const;
  // Answers requests until Stop (from any thread); false when it could
  // not listen.
  bool Run();
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qt70::lineview
