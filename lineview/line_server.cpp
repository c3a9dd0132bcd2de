/*
 * Serves the line view over HTTP: the embedded page files, a chart library read once from disk,
 * and four read-only JSON endpoints that run the line queries through a set of store readers.
 * LineServer forwards every call to Impl. Impl's constructor checks the token against the listen
 * host, loads the chart library and registers every route; the caller then binds, may read the
 * URL, and runs until Stop, and Url is only meaningful after Bind. Each request first passes Admit
 * in the pre-routing handler, and an API call then has its parameters checked by Params. It is
 * answered from a short-lived cache keyed by path and canonical parameters, or else by querying
 * the store and keeping the body. Refusals, store failures, other methods, unrouted paths and
 * exceptions all answer in JSON through SendError.
 */
#include "line_server.h"

// (inet_pton and the address types come with httplib.h's socket headers:
// arpa/inet.h, on Windows ws2tcpip.h.)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/escape.h"
#include "line_queries.h"
#include "page_files.h"
#include "base/iso_time.h"
#include "production/burn_record.h"
#include "production/store.h"
#include "store_readers.h"

namespace qt70::lineview {

namespace {

using Json = nlohmann::ordered_json;

// The default look-back of `since` when a request leaves it out.
constexpr int64_t kDayMs = 24 * 3600 * 1000;

// Whatever a response carries, the browser loads nothing from elsewhere,
// runs no inline script, and the page is shown in no other site's frame.
const httplib::Headers kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

// Wall-clock milliseconds since the epoch. They serve as the `now` handed to the queries and as
// the time stamp of the cached answers.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A request that cannot be answered: its HTTP status and why.
struct Refusal {
  // Thrown by Params and by the query lambdas, and turned into a JSON error by the handler that
  // Api installs.
  int status;
  std::string message;
};

constexpr const char* kJsonType = "application/json; charset=utf-8";

// A body of known length goes out as it is. (Given as a string, the HTTP
// library would compress it for every request, with brotli at its slowest
// setting: 0.2 to 0.8 s for Chart.js alone. The answers are small and
// travel on a local network.)
void SendBody(httplib::Response& res, const char* data, size_t size, const char* type,
              std::shared_ptr<const std::string> keep = nullptr) {
  // The provider points into `data` and writes from data + offset, never past `size`. `keep` is
  // captured only to hold an owned string alive for as long as the provider lives. Without it,
  // `data` must outlive the response, as the static page files and m_chartLibrary do.
  res.set_content_provider(
      size, type, [data, size, keep](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(data + offset, std::min(length, size - offset));
      });
}

void SendBody(httplib::Response& res, std::string body, const char* type) {
  // The shared string owns the bytes that the provider reads, so the body outlives this call.
  auto kept = std::make_shared<const std::string>(std::move(body));
  SendBody(res, kept->data(), kept->size(), type, kept);
}

void SendJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  if (status == 200) {
    SendBody(res, body, kJsonType);
  } else {
    // A refusal keeps its body where the error handler sees it (and it is short).
    res.set_content(body, kJsonType);
  }
}

std::string Dump(const Json& json) {
  // With error_handler_t::replace, invalid UTF-8 in stored text is written as U+FFFD rather than
  // making dump throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  Json body;
  body["error"] = message;
  body["status"] = status;
  SendJson(res, status, Dump(body));
}

// Compares without stopping at the first difference, so that the time of
// an answer tells nothing about how much of a guessed token was right.
bool SameToken(const std::string& given, const std::string& token) {
  // A difference in length marks a mismatch from the start, but the loop still runs over the whole
  // given text. i % token.size() keeps a longer guess inside the token. For example, with token
  // "abc", the guess "abcabc" matches byte for byte yet fails on length. Admit calls this only
  // with a non-empty token.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
  }
  return diff == 0;
}

// The host name of a Host header: "[::1]:8370" -> "::1", "localhost:8370" -> "localhost".
std::string HostName(const std::string& header) {
  // A bracket with no closing bracket gives the whole header back, which IsLoopback then refuses.
  if (!header.empty() && header[0] == '[') {
    const size_t end = header.find(']');
    return end == std::string::npos ? header : header.substr(1, end - 1);
  }
  const size_t colon = header.find(':');
  // Without a colon the header is the host as it stands. An absent Host header gives "", which is
  // not loopback.
  return colon == std::string::npos ? header : header.substr(0, colon);
}

// The query parameters of one API call, each named at most once; `token`
// belongs to the access rule, not to the call.
class Params {
 public:
  Params(const httplib::Request& req, const std::vector<std::string>& allowed) {
    std::string names;
    // The allowed names are joined for the error message, for example "limit, station, result,
    // serial".
    for (const std::string& name : allowed) names += (names.empty() ? "" : ", ") + name;
    for (const auto& [name, value] : req.params) {
      if (name == "token") continue;
      bool known = false;
      for (const std::string& a : allowed) known = known || name == a;
      if (!known) {
        throw Refusal{400, "unknown parameter " + QuoteEscaped(name) + ": " + req.path +
                               (names.empty() ? " takes none" : " takes " + names)};
      }
      // A name given twice, as in ?limit=1&limit=2, reaches here twice, and the second emplace
      // fails.
      if (!m_values.emplace(name, value).second) {
        throw Refusal{400, "the parameter " + name + " is given more than once"};
      }
    }
  }

  std::optional<std::string> Text(const std::string& name) const {
    const auto it = m_values.find(name);
    if (it == m_values.end()) return std::nullopt;
    // An empty value is refused rather than read as absent, so ?station= does not silently list
    // every station.
    if (it->second.empty()) throw Refusal{400, "the parameter " + name + " is empty"};
    return it->second;
  }

  int Number(const std::string& name, int fallback, int lowest, int highest) const {
    const auto text = Text(name);
    if (!text) return fallback;
    const std::string range = "a whole number from " + std::to_string(lowest) + " to " +
                              std::to_string(highest);
    // Only digits are accepted, at most 9 of them, so stoi cannot overflow an int: 999,999,999 <
    // 2^31. Signs and spaces are refused. For example, limit=0 passes this check and is refused by
    // the range check below.
    if (text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos) {
      throw Refusal{400, name + "=" + QuoteEscaped(*text) + " is not " + range};
    }
    const int n = std::stoi(*text);
    if (n < lowest || n > highest) throw Refusal{400, name + "=" + *text + " is not " + range};
    return n;
  }

  // since=ISO-TIME, by default a day before `now`.
  int64_t Since(int64_t now) const {
    const auto text = Text("since");
    if (!text) return now - kDayMs;
    std::string problem;
    // ParseIsoTime words its own complaint into `problem`. A time later than now is accepted.
    const auto ms = ParseIsoTime(*text, &problem);
    if (!ms) throw Refusal{400, "since: " + problem};
    return *ms;
  }

  // The parameters in one canonical order, to key the answers kept.
  std::string Key() const {
    std::string key;
    // std::map orders the names, so ?b=1&a=2 and ?a=2&b=1 give the same key "&a=2&b=1". The token
    // never enters the key because the constructor skips it.
    for (const auto& [name, value] : m_values) key += "&" + name + "=" + value;
    return key;
  }

 private:
  std::map<std::string, std::string> m_values;
};

// The names of the eight outcomes, used in the message that refuses an unknown result=.
std::string ResultNames() {
  using prod::RunOutcome;
  std::string names;
  for (RunOutcome o : {RunOutcome::Success, RunOutcome::BitsFailed, RunOutcome::Locked,
                       RunOutcome::Rejected, RunOutcome::DeviceError, RunOutcome::NoFit,
                       RunOutcome::Interrupted, RunOutcome::Differs}) {
    names += std::string(names.empty() ? "" : ", ") + prod::OutcomeName(o);
  }
  return names;
}

}  // namespace

std::optional<ListenAddress> ParseListen(std::string_view text, std::string* problem) {
  const std::string shown = QuoteEscaped(text);
  auto fail = [&](const std::string& why) -> std::optional<ListenAddress> {
    *problem = shown + " is not HOST:PORT (" + why + ")";
    return std::nullopt;
  };
  ListenAddress address;
  std::string_view port;
  // For example, "[::1]:8370" gives host ::1 and port 8370, and the host must parse as IPv6.
  if (!text.empty() && text[0] == '[') {
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("no ] after the IPv6 address");
    address.host = std::string(text.substr(1, end - 1));
    // The bracket must be followed at once by a colon, so "[::1]" or "[::1]x" is refused.
    if (end + 1 >= text.size() || text[end + 1] != ':') return fail("no :PORT after ]");
    port = text.substr(end + 2);
    in6_addr ignored{};
    if (::inet_pton(AF_INET6, address.host.c_str(), &ignored) != 1)
      return fail("not an IPv6 address between the brackets");
  } else {
    // The last colon splits host from port. A host that still holds a colon, as in "::1:8370", is
    // an unbracketed IPv6 address and is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("no :PORT");
    address.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (address.host.find(':') != std::string::npos)
      return fail("write an IPv6 address in brackets, as [::1]:8370");
  }
  if (address.host.empty()) return fail("no host before the port");
  for (char c : address.host) {
    // Control characters, spaces, non-ASCII bytes and the URL delimiters / ? # @ are refused.
    if (c <= ' ' || c > '~' || c == '/' || c == '?' || c == '#' || c == '@')
      return fail("the host has a character no host name has");
  }
  // At most 5 digits, so stoi cannot overflow; a value such as 99999 is caught by the check below.
  // Port 0 is allowed, and Bind then picks a free port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("the port is not a number from 0 to 65535");
  address.port = std::stoi(std::string(port));
  if (address.port > 65535) return fail("the port is not a number from 0 to 65535");
  return address;
}

bool IsLoopback(std::string_view host) {
  const std::string h(host);
  if (h == "localhost") return true;
  in_addr v4{};
  // ntohl puts the address in host order, so the top byte is the first octet: 127.x.x.x.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The path comes from the QT70_CHART_LIBRARY macro.
std::string DefaultChartLibrary() { return QT70_CHART_LIBRARY; }

class LineServer::Impl {
 public:
  Impl(ServeOptions options, std::function<void(const std::string&)> note)
      : m_options(std::move(options)),
        m_note(std::move(note)),
        m_readers(m_options.db, m_options.connections) {
    const bool loopback = IsLoopback(m_options.listen.host);
    // Listening on an address other machines can reach requires a token. Without one the
    // constructor throws, before anything is bound.
    if (!loopback && m_options.token.empty()) {
      throw std::invalid_argument("--listen " + EscapeControls(m_options.listen.host) +
                                  " is reached from other machines: give --token TOKEN, which "
                                  "every browser and client must then send");
    }
    // The token must be printable ASCII without spaces, the same range that Admit compares byte by
    // byte.
    for (char c : m_options.token) {
      if (c <= ' ' || c > '~')
        throw std::invalid_argument("--token may hold only printable ASCII characters, no spaces");
    }
    // Chart.js is Debian's copy, read once; without it the page shows its
    // numbers and tables and says why the chart is missing.
    std::ifstream in(m_options.chart_library, std::ios::binary);
    std::ostringstream text;
    // Any failure to open or read leaves m_chartLibrary empty. /chart.js then answers 404, and
    // startup goes on with a note.
    if (in && (text << in.rdbuf())) {
      m_chartLibrary = text.str();
    } else {
      Note("the chart library " + EscapeControls(m_options.chart_library) +
           " cannot be read (install libjs-chart.js); the page shows no chart");
    }
    Routes();
  }

  void CheckStore() {
    try {
      // Takes a reader once and runs nothing on it. A failure is rethrown with the same kind, its
      // message passed through m_readers.Hide as in Api's 503 answers.
      m_readers.With([](prod::Store&) {});
    } catch (const prod::StoreError& e) {
      throw prod::StoreError(e.GetKind(), m_readers.Hide(e.what()));
    }
  }

  int Bind() {
    const auto& [host, port] = m_options.listen;
    int bound = port;
    // Port 0 lets the library choose a free port. Any negative result counts as failure.
    if (port == 0) {
      bound = m_server.bind_to_any_port(host);
      if (bound < 0) bound = -1;
    } else if (!m_server.bind_to_port(host, port)) {
      bound = -1;
    }
    if (bound < 0) {
      throw std::runtime_error("cannot listen on " + Authority(port) +
                               ": the address is in use, not this machine's, or not allowed");
    }
    // Url reports this port, so it shows the chosen port when 0 was asked.
    m_port = bound;
    return bound;
  }

  std::string Url() const { return "http://" + Authority(m_port) + "/"; }

  // Blocks and serves until Stop is called from elsewhere, and returns listen_after_bind's result.
  bool Run() { return m_server.listen_after_bind(); }
  void Stop() { m_server.stop(); }

 private:
  std::string Authority(int port) const {
    const std::string& host = m_options.listen.host;
    // An IPv6 host is bracketed: "::1" and 8370 give "[::1]:8370".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }

  void Note(const std::string& line) {
    if (m_note) m_note(line);
  }

  void Routes() {
    // A thread count of 0 is taken as 1.
    const size_t threads = m_options.threads == 0 ? 1 : m_options.threads;
    m_server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A browser's idle connection holds a thread: let it go soon.
    m_server.set_keep_alive_timeout(2);
    // Timeouts of 5 s. The 64 KiB payload limit bounds any request body, since no route reads one.
    m_server.set_read_timeout(5, 0);
    m_server.set_write_timeout(5, 0);
    m_server.set_payload_max_length(64 * 1024);
    m_server.set_default_headers(kSecurityHeaders);

    m_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Unhandled lets routing go on; Handled means Admit has already sent its refusal.
      return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });

    for (size_t i = 0; i < kPageFileCount; ++i) {
      const PageFile& file = kPageFiles[i];
      // The handler keeps a reference to the table entry and SendBody points into file.data, so
      // kPageFiles must outlive the server.
      m_server.Get(file.path, [&file](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache");
        SendBody(res, reinterpret_cast<const char*>(file.data), file.size, file.type);
      });
    }
    m_server.Get("/chart.js", [this](const httplib::Request&, httplib::Response& res) {
      if (m_chartLibrary.empty()) {
        SendError(res, 404, "the chart library is not installed (libjs-chart.js)");
        return;
      }
      // The chart library may be cached for a day, while the page files above are always
      // revalidated (no-cache).
      res.set_header("Cache-Control", "max-age=86400");
      SendBody(res, m_chartLibrary.data(), m_chartLibrary.size(), "text/javascript; charset=utf-8");
    });

    Api("/api/summary", {"since"}, [](prod::Store& store, const Params& p, int64_t now) {
      return Summary(store, p.Since(now), now);
    });
    Api("/api/units", {"limit", "station", "result", "serial"},
        [](prod::Store& store, const Params& p, int64_t) {
          UnitFilter filter;
          // limit ranges from 1 to kMaxUnits and defaults to 20.
          filter.limit = p.Number("limit", filter.limit, 1, kMaxUnits);
          filter.station = p.Text("station");
          filter.serial = p.Text("serial");
          filter.result = p.Text("result");
          // An unknown result name is refused, and the message lists every valid name, instead of
          // returning an empty list.
          if (filter.result && !prod::OutcomeFromName(*filter.result)) {
            throw Refusal{400, "result=" + QuoteEscaped(*filter.result) +
                                   " is not a result; the results are " + ResultNames()};
          }
          return Units(store, filter);
        });
    Api("/api/hourly", {"hours"}, [](prod::Store& store, const Params& p, int64_t now) {
      // hours ranges from 1 to kMaxHours and defaults to 24, which keeps Hourly's vectors bounded.
      return Hourly(store, p.Number("hours", 24, 1, kMaxHours), now);
    });
    Api("/api/failures", {"since"}, [](prod::Store& store, const Params& p, int64_t now) {
      return Failures(store, p.Since(now), now);
    });

    // The server only reads.
    const auto notAllowed = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Allow", "GET, HEAD");
      SendError(res, 405, req.method + " is not allowed: the line view only reads (GET)");
    };
    // Any path under these methods is answered 405 with an Allow header.
    m_server.Post(".*", notAllowed);
    m_server.Put(".*", notAllowed);
    m_server.Patch(".*", notAllowed);
    m_server.Delete(".*", notAllowed);
    m_server.Options(".*", notAllowed);

    // A status without a body of its own (no route, a request the library
    // refused) still answers in JSON.
    m_server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
          // A non-empty body means a handler, such as SendJson's refusal path, already wrote the
          // answer, and it is left as it is. Only bare statuses get a generic message.
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          std::string message;
          if (res.status == 404) message = "there is nothing at " + QuoteEscaped(req.path);
          else if (res.status == 413) message = "the request is too large";
          else if (res.status == 414) message = "the address is too long";
          else message = "the request cannot be answered (HTTP " + std::to_string(res.status) + ")";
          SendError(res, res.status, message);
          return httplib::Server::HandlerResponse::Handled;
        }));
    m_server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          // Any exception that escapes a handler answers 500 without the exception's text.
          SendError(res, 500, "internal error");
        });
  }

  // The access rule; false when the request was answered with a refusal.
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    // Without a token, every path, pages included, needs a Host header that names a loopback
    // address.
    if (m_options.token.empty()) {
      if (!IsLoopback(HostName(req.get_header_value("Host")))) {
        SendError(res, 403, "this line view answers only requests to a loopback address");
        return false;
      }
      return true;
    }
    // With a token, pages and the chart library are served without it, and only /api/ calls must
    // carry it.
    if (req.path.rfind("/api/", 0) != 0) return true;
    std::string given;
    const std::string auth = req.get_header_value("Authorization");
    // A Bearer header takes precedence over ?token.
    if (auth.rfind("Bearer ", 0) == 0) {
      given = auth.substr(7);
    } else if (req.has_param("token")) {
      given = req.get_param_value("token");
    }
    if (given.empty() || !SameToken(given, m_options.token)) {
      res.set_header("WWW-Authenticate", "Bearer");
      SendError(res, 401,
                given.empty() ? "this line view needs its token: send \"Authorization: Bearer TOKEN\" "
                                "or add ?token=TOKEN"
                              : "the token is wrong");
      return false;
    }
    return true;
  }

  using Query = std::function<Json(prod::Store&, const Params&, int64_t now)>;

  void Api(const std::string& path, std::vector<std::string> allowed, Query query) {
    m_server.Get(path, [this, path, allowed, query](const httplib::Request& req,
                                                     httplib::Response& res) {
      try {
        const Params params(req, allowed);
        // Keyed by the path plus the canonical parameters.
        const std::string key = path + "?" + params.Key();
        // The same `now` goes to the cache check, the query and the cache stamp.
        const int64_t now = NowMs();
        // A cached answer never touches the store, so it neither raises nor clears the store-down
        // note.
        if (std::string body; Cached(key, now, &body)) {
          SendJson(res, 200, body);
          return;
        }
        Json doc;
        m_readers.With([&](prod::Store& store) { doc = query(store, params, now); });
        const std::string body = Dump(doc);
        Keep(key, now, body);
        // A successful read clears the store-down state and notes the recovery once.
        StoreAnswers();
        SendJson(res, 200, body);
      } catch (const Refusal& r) {
        SendError(res, r.status, r.message);
      } catch (const prod::StoreError& e) {
        // A store failure answers 503 and notes the outage only on the first failure.
        const std::string message = m_readers.Hide(e.what());
        StoreFails(message);
        SendError(res, 503, message);
      }
    });
  }

  bool Cached(const std::string& key, int64_t now, std::string* body) {
    // A cache_ms of 0 or less turns the cache off. An entry is served while 0 <= now - stamp <
    // cache_ms. For example, with cache_ms 2000 and a stamp of 10,000, it is served at 11,999 and
    // recomputed at 12,000; a stamp later than now counts as stale.
    if (m_options.cache_ms <= 0) return false;
    std::lock_guard lock(m_cacheMutex);
    const auto it = m_cache.find(key);
    if (it == m_cache.end() || now - it->second.first >= m_options.cache_ms || now < it->second.first)
      return false;
    *body = it->second.second;
    return true;
  }

  void Keep(const std::string& key, int64_t now, const std::string& body) {
    if (m_options.cache_ms <= 0) return;
    std::lock_guard lock(m_cacheMutex);
    // Old answers go, so that requests with ever new parameters cannot fill memory.
    for (auto it = m_cache.begin(); it != m_cache.end();) {
      // Every store sweeps out the entries that are at least cache_ms old before adding the new
      // one.
      it = now - it->second.first >= m_options.cache_ms ? m_cache.erase(it) : std::next(it);
    }
    m_cache[key] = {now, body};
  }

  // The operator hears once when the store stops answering and once when
  // it answers again, not at every request.
  void StoreFails(const std::string& message) {
    // exchange returns the previous state, so only the change from up to down produces a note.
    if (!m_storeDown.exchange(true)) Note(message + "; answering 503 until it can be read again");
  }
  void StoreAnswers() {
    if (m_storeDown.exchange(false))
      Note("production store " + EscapeControls(m_readers.Shown()) + " can be read again");
  }

  ServeOptions m_options;
  std::function<void(const std::string&)> m_note;
  // Built from m_options in the initializer list, which works because it is declared after
  // m_options.
  StoreReaders m_readers;
  httplib::Server m_server;
  std::string m_chartLibrary;
  // Set by Bind; until then Url shows port 0.
  int m_port = 0;
  std::atomic<bool> m_storeDown{false};
  std::mutex m_cacheMutex;
  // Maps each key to its stamp and body. m_cacheMutex guards it because handlers run on the pool's
  // threads.
  std::map<std::string, std::pair<int64_t, std::string>> m_cache;
};

// The constructor throws invalid_argument when Impl's checks of the listen address and token fail.
// Every other member forwards to Impl.
LineServer::LineServer(ServeOptions options, std::function<void(const std::string&)> note)
    : m_impl(std::make_unique<Impl>(std::move(options), std::move(note))) {}
LineServer::~LineServer() = default;
void LineServer::CheckStore() { m_impl->CheckStore(); }
int LineServer::Bind() { return m_impl->Bind(); }
std::string LineServer::Url() const { return m_impl->Url(); }
bool LineServer::Run() { return m_impl->Run(); }
void LineServer::Stop() { m_impl->Stop(); }

}  // namespace qt70::lineview
