// qt70otp serve: the line view. Serves one page and a JSON API over the
// production store, read-only, until SIGINT or SIGTERM (then exits 0).

#include <atomic>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "cli.h"
#include "base/escape.h"
#include "lineview/line_server.h"
#include "production/store.h"
#include "signals.h"

namespace qt70::cli {

int cmd_serve(const Options& options) {
  if (!options.positional.empty()) return Usage("serve takes no " + options.positional[0]);
  lineview::ServeOptions serve;
  serve.db = options.db;
  if (!options.listen.empty()) {
    std::string problem;
    const auto address = lineview::ParseListen(options.listen, &problem);
    if (!address) return Usage("--listen " + problem);
    serve.listen = *address;
  }
  serve.token = options.token;

  auto note = [](const std::string& line) { std::cerr << "qt70otp: " << EscapeControls(line) << '\n'; };
  try {
    lineview::LineServer server(serve, note);
    // A mistyped --db is told at once, not at the first browser.
    server.CheckStore();
    server.Bind();
    std::cout << "serving " << server.Url() << std::endl;

    // The stop signals only raise a flag: the server is stopped from here.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done && !StopSignal()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      server.Stop();
    });
    const bool listened = server.Run();
    done = true;
    watcher.join();
    if (!listened && !StopSignal()) {
      note("the server stopped listening on " + server.Url());
      return kExitUsage;
    }
  } catch (const prod::StoreError& e) {
    note(e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    note(e.what());
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace qt70::cli
