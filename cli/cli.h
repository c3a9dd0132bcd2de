// The command line `qt70otp`: the options of every verb and the verbs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/run_outcome.h"  // the exit statuses of every verb

namespace qt70::cli {

// What the command line gave one verb. Each verb's options are declared in
// the verb table (command_line.cpp); a new option is a member here and one
// line there.
struct Options {
  std::string verb;
  std::vector<std::string> positional;  // e.g. CONFIG.xml
  std::string image;                    // --image FILE
  std::string port;                     // --port NAME
  std::vector<std::string> faults;      // --fault SPEC (repeatable)
  std::string xml_out;                  // --xml OUT.xml
  std::string ports_dir;                // --ports-dir DIR
  bool yes = false;                     // --yes
  int verbose = 0;                      // --verbose N
  bool json = false;                    // --json
  // program: the production run.
  std::string serial_pool;              // --serial-pool NAME
  std::string db;                       // --db DB (also pool, records)
  std::string station;                  // --station NAME
  bool no_verify = false;               // --no-verify
  bool no_record = false;               // --no-record
  int events_fd = -1;                   // --events-fd N
  bool probe_first = false;             // --probe-first
  // verify
  bool unlocked_ok = false;             // --unlocked-ok
  // records
  std::string serial;                   // --serial S
  std::string since;                    // --since ISO-TIME
  std::string format;                   // --format csv|json (pool create: the serial format)
  // pool: the sub-verb and the range of pool create.
  std::string subverb;                  // create, status, list
  std::string first, last;              // --first N, --last M
  // station (also --serial-pool, --db, --station)
  std::vector<std::string> port_globs;  // --ports GLOB (repeatable)
  bool once = false;                    // --once
  double time_limit_s = 0;              // --time-limit SECONDS (0: the default)
  bool check = false;                   // --check: check what the station needs, start nothing
  // serve (also --db)
  std::string listen;                   // --listen HOST:PORT
  std::string token;                    // --token TOKEN
  // With --json, the verb's document, to which the verb adds what it found
  // (null without --json). Whatever the verb prints on standard output is
  // then dropped; the document is printed when the verb returns.
  nlohmann::ordered_json* doc = nullptr;
};

// Parses the command line and runs the verb; returns its exit status.
int Run(int argc, char** argv);

// Prints "qt70otp: PROBLEM" and the usage text to stderr and returns
// kExitUsage. With --json no document is printed after a usage problem.
int Usage(const std::string& problem);
// True once Usage has been called.
bool UsageShown();

int cmd_dump(const Options& options);
int cmd_plan(const Options& options);
int cmd_program(const Options& options);
int cmd_ports(const Options& options);
int cmd_read(const Options& options);
int cmd_verify(const Options& options);
int cmd_pool(const Options& options);
int cmd_records(const Options& options);
int cmd_station(const Options& options);
int cmd_serve(const Options& options);

}  // namespace qt70::cli
