// The command line of qt70otp on CLI11: the verb table, the options of each
// verb, the usage text made from them, and the run of one verb (with its
// JSON document around it when --json is given).
//
// A new verb is a function `int cmd_NAME(const Options&)` in its own file
// and one row of kVerbs; a new option is a member of Options and one line
// in the setup of each verb that takes it. The usage text and every verb's
// --help follow from the table.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "base/file_ops.h"
#include "base/paths.h"
#include "cli.h"
#include "engine/version.h"
#include "json_report.h"
#include "production/redact.h"

namespace qt70::cli {

namespace {

// One verb: its name, what follows the name in the usage, a summary, the
// options it takes, and the function that runs it.
struct Verb {
  const char* name;
  const char* synopsis;
  const char* summary;
  void (*setup)(CLI::App& app, Options& options);
  int (*run)(const Options& options);
};

// The problem reported for an option given without its value, by option name.
std::map<std::string, std::string>& MissingValueProblems() {
  static std::map<std::string, std::string> problems;
  return problems;
}

// An option with one value; given twice, the last one counts. `problem` is
// reported when the value is missing or empty.
void Value(CLI::App& app, const std::string& name, std::string& into, const char* type,
           const std::string& help, const std::string& problem) {
  MissingValueProblems()[name] = problem;
  app.add_option_function<std::string>(
         name,
         [&into, problem](const std::string& value) {
           if (value.empty()) throw CLI::ValidationError(problem);
           into = value;
         },
         help)
      ->type_name(type)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// --verbose N: a trace level from 0 to 1000, read as strtol reads it.
void Level(CLI::App& app, int& into) {
  static const std::string problem = "--verbose needs a level from 0 to 1000";
  MissingValueProblems()["--verbose"] = problem;
  app.add_option_function<std::string>(
         "--verbose",
         [&into](const std::string& text) {
           char* end = nullptr;
           errno = 0;
           const long level = std::strtol(text.c_str(), &end, 10);
           if (errno != 0 || end == text.c_str() || *end != '\0' || level < 0 || level > 1000)
             throw CLI::ValidationError(problem);
           into = static_cast<int>(level);
         },
         "trace level of the engine's diagnostic lines")
      ->type_name("N")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The options of the first command line. Every verb accepts all of them, as
// it always did (a verb that has no use for one ignores it, or refuses it
// with its own message); its help shows those in `shown`.
void FirstOptions(CLI::App& app, Options& o, std::initializer_list<std::string_view> shown) {
  Value(app, "--image", o.image, "FILE",
        "an emulated chip in this process, on a 512- or 1024-byte image file",
        "--image needs a file");
  Value(app, "--port", o.port, "NAME", "a listed port (see `qt70otp ports`)",
        "--port needs a name");
  MissingValueProblems()["--fault"] = "--fault needs a spec";
  app.add_option("--fault", o.faults,
                 "a fault of the emulated chip (repeatable): stuck=ADDR.BIT, stuck2=ADDR.BIT,\n"
                 "weak=ADDR.BIT.N, no-otp, reject-reg, unplug-after=N, busy=N, hang-after=N,\n"
                 "latency=US")
      ->type_name("SPEC")
      ->allow_extra_args(false);
  Value(app, "--ports-dir", o.ports_dir, "DIR", "the folder of emulated ports",
        "--ports-dir needs a folder");
  Level(app, o.verbose);
  Value(app, "--xml", o.xml_out, "OUT.xml", "save the chip's settings as a configuration file",
        "--xml needs a file");
  app.add_flag("--yes", o.yes, "do not ask before programming")->disable_flag_override();
  for (CLI::Option* option : app.get_options()) {
    const std::string name = "--" + option->get_single_name();
    if (!option->nonpositional() || name == "--help") continue;
    bool show = false;
    for (std::string_view s : shown) show = show || name == s;
    if (!show) option->group("");
  }
}

void Json(CLI::App& app, Options& o) {
  app.add_flag("--json", o.json,
               "print one JSON document on standard output instead of the verb's lines")
      ->disable_flag_override();
}

// The group of the options that only the station uses: shown in the verb's
// help, left out of the usage text.
constexpr const char* kStationGroup = "Options for the station's worker";

// A number given as text, parsed by the verb: kept as given.
void Number(CLI::App& app, const std::string& name, std::string& into, const char* type,
            const std::string& help) {
  Value(app, name, into, type, help, name + " needs a number");
}

void StoreOption(CLI::App& app, Options& o) {
  const std::string defaultFile =
      JoinPath(JoinPath(fileops::UserDataFolderText(), "qt70otp"), "production.sqlite3");
  Value(app, "--db", o.db, "DB",
        "the production store: a SQLite file or a postgresql:// URI\n"
        "(default " + fileops::VariableText("QT70OTP_DB") + ", else " + defaultFile + ")",
        "--db needs a file or a postgresql:// URI");
}

void ProductionOptions(CLI::App& app, Options& o) {
  Value(app, "--serial-pool", o.serial_pool, "NAME",
        "put the next free serial number of this pool into the chip", "--serial-pool needs a pool name");
  StoreOption(app, o);
  Value(app, "--station", o.station, "NAME", "the station named in the record (default: the host name)",
        "--station needs a name");
  app.add_flag("--no-verify", o.no_verify, "do not compare the chip with CONFIG after the run")
      ->disable_flag_override();
  app.add_flag("--no-record", o.no_record, "leave no record of the run in the store")
      ->disable_flag_override();
  static const std::string fdProblem = "--events-fd needs a file descriptor number";
  MissingValueProblems()["--events-fd"] = fdProblem;
  app.add_option_function<std::string>(
         "--events-fd",
         [&o](const std::string& text) {
           char* end = nullptr;
           errno = 0;
           const long fd = std::strtol(text.c_str(), &end, 10);
           if (errno != 0 || end == text.c_str() || *end != '\0' || fd < 0 || fd > 65535)
             throw CLI::ValidationError(fdProblem);
           o.events_fd = static_cast<int>(fd);
         },
         "write the run's events to descriptor N, one JSON object a line:\n"
         "{\"event\":\"serial\",\"serial\":S} once a number is reserved,\n"
         "{\"event\":\"progress\",\"entry\":I,\"total\":N} as the write list goes")
      ->type_name("N")
      ->group(kStationGroup)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--probe-first", o.probe_first,
               "before anything is reserved or recorded, check that the port gives OTP access\n"
               "and answers register requests; one that does not is not a chip (exit 4)")
      ->group(kStationGroup)
      ->disable_flag_override();
}

// A sub-verb of `verb`: its name goes into o.subverb when it is given.
CLI::App* SubVerb(CLI::App& app, Options& o, const char* name, const char* summary) {
  CLI::App* sub = app.add_subcommand(name, summary);
  sub->set_help_flag("-h,--help", "print this help and exit");
  sub->allow_extras();
  sub->parse_complete_callback([&o, name] { o.subverb = name; });
  return sub;
}

// A pool name as the one positional word.
void PoolName(CLI::App& app, Options& o) {
  app.add_option_function<std::string>(
         "NAME", [&o](const std::string& name) { o.positional.insert(o.positional.begin(), name); },
         "the pool's name")
      ->type_name("");
}

void ConfigFile(CLI::App& app, Options& o) {
  // One word; further words are kept with the extras and counted by the verb.
  app.add_option_function<std::string>(
         "CONFIG.xml",
         [&o](const std::string& file) { o.positional.insert(o.positional.begin(), file); },
         "the configuration file")
      ->type_name("");
}

const Verb kVerbs[] = {
    {"dump", "(--image FILE | --port NAME) [--json]", "print the 512-byte OTP image",
     [](CLI::App& app, Options& o) {
       FirstOptions(app, o, {"--image", "--port", "--fault", "--ports-dir", "--verbose"});
       Json(app, o);
     },
     cmd_dump},
    {"plan", "CONFIG.xml (--image FILE | --port NAME) [--json]", "show what programming would burn",
     [](CLI::App& app, Options& o) {
       ConfigFile(app, o);
       FirstOptions(app, o, {"--image", "--port", "--fault", "--ports-dir", "--verbose"});
       Json(app, o);
     },
     cmd_plan},
    {"program",
     "CONFIG.xml (--image FILE | --port NAME) [--yes] [--json] [--serial-pool NAME]",
     "program the chip once, lock it, verify it and record the run",
     [](CLI::App& app, Options& o) {
       ConfigFile(app, o);
       FirstOptions(app, o, {"--image", "--port", "--fault", "--ports-dir", "--verbose", "--yes"});
       Json(app, o);
       ProductionOptions(app, o);
     },
     cmd_program},
    {"verify", "CONFIG.xml (--image FILE | --port NAME) [--json] [--unlocked-ok]",
     "compare the chip with CONFIG, writing nothing",
     [](CLI::App& app, Options& o) {
       ConfigFile(app, o);
       FirstOptions(app, o, {"--image", "--port", "--fault", "--ports-dir", "--verbose"});
       Json(app, o);
       app.add_flag("--unlocked-ok", o.unlocked_ok, "an unlocked chip that matches passes")
           ->disable_flag_override();
     },
     cmd_verify},
    {"read", "(--image FILE | --port NAME) [--xml OUT.xml] [--json]",
     "show (and save) the chip's settings",
     [](CLI::App& app, Options& o) {
       FirstOptions(app, o, {"--image", "--port", "--fault", "--ports-dir", "--verbose", "--xml"});
       Json(app, o);
     },
     cmd_read},
    {"station",
     "CONFIG.xml [--serial-pool NAME] [--db DB] [--station NAME] [--ports GLOB]... [--json] "
     "[--once] [--check]",
     "program each chip that appears on a watched port\n"
     "(exit 5 when a unit failed, else 0)",
     [](CLI::App& app, Options& o) {
       ConfigFile(app, o);
       FirstOptions(app, o, {"--ports-dir"});
       Value(app, "--serial-pool", o.serial_pool, "NAME",
             "put the next free serial number of this pool into the chip",
             "--serial-pool needs a pool name");
       StoreOption(app, o);
       Value(app, "--station", o.station, "NAME",
             "the station named in the record (default: the host name)", "--station needs a name");
       MissingValueProblems()["--ports"] = "--ports needs a pattern";
       app.add_option("--ports", o.port_globs,
                      "watch only the ports whose names match this pattern (repeatable; default: all)")
           ->type_name("GLOB")
           ->allow_extra_args(false);
       app.add_flag("--once", o.once, "stop once the chips present at the start are handled")
           ->disable_flag_override();
       static const std::string limit = "--time-limit needs a number of seconds above 0";
       MissingValueProblems()["--time-limit"] = limit;
       app.add_option_function<std::string>(
              "--time-limit",
              [&o](const std::string& text) {
                char* end = nullptr;
                errno = 0;
                const double seconds = std::strtod(text.c_str(), &end);
                if (errno != 0 || end == text.c_str() || *end != '\0' || !(seconds > 0) ||
                    seconds > 86400)
                  throw CLI::ValidationError(limit);
                o.time_limit_s = seconds;
              },
              "stop a unit still running after this many seconds (default 120)")
           ->type_name("SECONDS")
           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
       app.add_flag("--json", o.json, "print one JSON object per event on standard output")
           ->disable_flag_override();
       app.add_flag("--check", o.check,
                    "check the configuration file, the store, the pool and the ports, and start\n"
                    "nothing (exit 0 when the station can start)")
           ->disable_flag_override();
     },
     cmd_station},
    {"ports", "[--json]", "list the ports present",
     [](CLI::App& app, Options& o) {
       FirstOptions(app, o, {"--ports-dir"});
       Json(app, o);
     },
     cmd_ports},
    {"pool", "create|status|list ...", "serial-number pools in the production store",
     [](CLI::App& app, Options& o) {
       CLI::App* create =
           SubVerb(app, o, "create", "create a pool: numbers FIRST to LAST in a serial format");
       PoolName(*create, o);
       Value(*create, "--format", o.format, "FMT",
             "the serial number with one placeholder: {n}, {n:W} (W digits, zero\n"
             "padded) or {n:WX} (upper-case hexadecimal), e.g. QT{n:08}",
             "--format needs a serial format such as QT{n:08}");
       Number(*create, "--first", o.first, "N", "the pool's first number");
       Number(*create, "--last", o.last, "M", "the pool's last number");
       StoreOption(*create, o);
       CLI::App* status = SubVerb(app, o, "status",
                                  "the counts of free, reserved, burnt, failed and released numbers");
       PoolName(*status, o);
       StoreOption(*status, o);
       Json(*status, o);
       CLI::App* list = SubVerb(app, o, "list", "every pool with its counts");
       StoreOption(*list, o);
       Json(*list, o);
     },
     cmd_pool},
    {"records", "[--db DB] [--serial S] [--since ISO-TIME] [--format csv|json] [--json]",
     "export the records of the runs",
     [](CLI::App& app, Options& o) {
       StoreOption(app, o);
       Value(app, "--serial", o.serial, "S", "only the records of this serial number",
             "--serial needs a serial number");
       Value(app, "--since", o.since, "ISO-TIME",
             "only the runs started at or after this time, e.g. 2024-05-01T08:00Z\n"
             "(without a zone: local time)",
             "--since needs a time such as 2024-05-01T08:00Z");
       Value(app, "--format", o.format, "csv|json", "the export's format (default csv)",
             "--format needs csv or json");
       Json(app, o);
     },
     cmd_records},
    {"serve", "[--db DB] [--listen HOST:PORT] [--token TOKEN]",
     "serve the line view: one page and a JSON API over the production store,\n"
     "read-only, until SIGINT or SIGTERM",
     [](CLI::App& app, Options& o) {
       StoreOption(app, o);
       Value(app, "--listen", o.listen, "HOST:PORT",
             "the address to serve on (default 127.0.0.1:8370; [::1]:8370 for IPv6)",
             "--listen needs HOST:PORT, e.g. 0.0.0.0:8370");
       Value(app, "--token", o.token, "TOKEN",
             "the token every API request must carry (Authorization: Bearer TOKEN\n"
             "or ?token=TOKEN); required on an address other than loopback",
             "--token needs a token");
     },
     cmd_serve},
};

const Verb* FindVerb(std::string_view name) {
  for (const Verb& verb : kVerbs)
    if (name == verb.name) return &verb;
  return nullptr;
}

constexpr const char* kExitStatuses =
    "exit status: 0 ok, 1 configuration rejected, 2 usage or output not written (also the run's\n"
    "             record, or a production store or pool that cannot be used), 3 chip locked,\n"
    "             4 device or port error, 5 bits not programmed, 6 configuration does not fit\n"
    "             the chip's OTP, 7 the chip differs from the configuration,\n"
    "             130 stopped by SIGINT, 143 stopped by SIGTERM\n";

// A verb's help: its usage line from the table, then CLI11's option list.
// A sub-verb that a verb declares in its setup gets CLI11's own usage line.
class VerbHelp : public CLI::Formatter {
 public:
  VerbHelp() {
    label("Usage", "usage");
    label("Subcommands", "Sub-verbs");
  }
  std::string make_usage(const CLI::App* app, std::string) const override {
    if (const Verb* verb = FindVerb(app->get_name()); verb && IsVerb(app))
      return "usage: qt70otp " + app->get_name() + " " + verb->synopsis + " [options]\n";
    return CLI::Formatter::make_usage(app, "qt70otp " + Path(app));
  }
  std::string make_description(const CLI::App* app) const override {
    return "qt70otp " + Path(app) + ": " + app->get_description() + "\n";
  }
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    return make_description(app) + make_usage(app, name) + make_positionals(app) +
           make_groups(app, mode) + make_subcommands(app, mode) + kExitStatuses +
           "`qt70otp --help` lists every verb.\n";
  }

 private:
  // A verb is a subcommand of the top level.
  static bool IsVerb(const CLI::App* app) {
    return app->get_parent() && !app->get_parent()->get_parent();
  }
  // "pool create": the names from the verb down.
  static std::string Path(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* up = app->get_parent(); up && up->get_parent(); up = up->get_parent())
      path = up->get_name() + " " + path;
    return path;
  }
};

// The command line of one verb, parsed into `options`.
struct VerbLine {
  VerbLine(const Verb& verb, Options& options) {
    app.name("qt70otp");
    app.formatter(std::make_shared<VerbHelp>());
    sub = app.add_subcommand(verb.name, verb.summary);
    sub->set_help_flag("-h,--help", "print this help and exit");
    // Unknown options and extra words are kept, in their order, to be
    // reported as before.
    sub->allow_extras();
    verb.setup(*sub, options);
  }
  CLI::App app;
  CLI::App* sub = nullptr;
};

// The usage text: the verbs, the options (each once), the exit statuses.
std::string UsageText() {
  std::string text = "usage: qt70otp VERB [options]\n";
  auto column = [&](std::string head, const std::string& tail, size_t at) {
    if (head.size() + 2 > at) {
      text += head + "\n";
      head.clear();
    }
    head.resize(at, ' ');
    // Continuation lines of a description start at the same column.
    for (char c : tail) {
      head += c;
      if (c == '\n') head += std::string(at, ' ');
    }
    text += head + "\n";
  };
  // Each option once, in the order the verbs declare them, when a verb shows it.
  struct Seen {
    std::string name, help;
    bool shown;
  };
  std::vector<Seen> seen;
  Options options;
  for (const Verb& verb : kVerbs) {
    std::string head = std::string("  ") + verb.name;
    head.resize(10, ' ');
    column(head + verb.synopsis, verb.summary, 50);
    VerbLine line(verb, options);
    // The options of the verb and of its sub-verbs, if it has any.
    std::vector<const CLI::App*> apps = {line.sub};
    for (size_t i = 0; i < apps.size(); ++i)
      for (const CLI::App* sub : apps[i]->get_subcommands({})) apps.push_back(sub);
    for (const CLI::App* app : apps) {
      for (const CLI::Option* option : app->get_options()) {
        // (A hidden option has no get_name.)
        const std::string& word = option->get_single_name();
        if (!option->nonpositional() || word == "help") continue;
        std::string name = "--";
        name += word;
        if (const std::string type = option->get_type_name(); !type.empty()) {
          name += ' ';
          name += type;
        }
        auto at =
            std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.name == name; });
        if (at == seen.end())
          at = seen.insert(seen.end(), {name, option->get_description(), false});
        at->shown = at->shown || (!option->get_group().empty() && option->get_group() != kStationGroup);
      }
    }
  }
  column("  help    [VERB]", "this text, or the options of one verb", 50);
  column("  --version", "the tool's version", 50);
  text += "options:\n";
  for (const Seen& option : seen)
    if (option.shown) column("  " + option.name, option.help, 20);
  text += kExitStatuses;
  text +=
      "SIGINT or SIGTERM stops program between write-list entries, unlocked; running the same\n"
      "command again finishes the chip. A second signal ends at once.\n"
      "`qt70otp VERB --help` shows the options of one verb.\n";
  return text;
}

bool g_usageShown = false;

// The problem CLI11 found, in the words of the first command line.
std::string Problem(const CLI::ParseError& e, int argc, char** argv) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    const std::string name = what.substr(0, what.find_first_of(": "));
    const auto& problems = MissingValueProblems();
    if (const auto found = problems.find(name); found != problems.end()) return found->second;
    // A flag given a value ("--yes=no") is no option of ours. (CLI11 names
    // the flag without its dashes here.)
    const std::string flag = name.rfind('-', 0) == 0 ? name : "--" + name;
    for (int i = 2; i < argc; ++i)
      if (std::string_view(argv[i]).rfind(flag + "=", 0) == 0)
        return std::string("unknown option ") + argv[i];
  }
  return what;
}

// `qt70otp help [VERB]`, `qt70otp --help`.
int Help(int argc, char** argv) {
  if (argc > 3) return Usage("help takes at most one verb");
  if (argc == 3) {
    const Verb* verb = FindVerb(argv[2]);
    if (!verb) return Usage(std::string("unknown verb ") + argv[2]);
    Options options;
    VerbLine line(*verb, options);
    std::cout << line.sub->help();
    return kExitOk;
  }
  std::cout << UsageText();
  return kExitOk;
}

}  // namespace

int Usage(const std::string& problem) {
  g_usageShown = true;
  // Problems quote the command line and file names: outside text, which
  // may hold a store's password.
  if (!problem.empty()) std::cerr << "qt70otp: " << EscapeControls(prod::RedactPasswords(problem)) << '\n';
  std::cerr << UsageText();
  return kExitUsage;
}

bool UsageShown() { return g_usageShown; }

int Run(int argc, char** argv) {
  if (argc < 2) return Usage("no verb given");
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") return Help(argc, argv);
  if (first == "--version") {
    if (argc > 2) return Usage("--version takes no argument");
    std::cout << "qt70otp " << QT70_TOOL_VERSION << '\n';
    return kExitOk;
  }
  const Verb* verb = FindVerb(first);
  if (!verb) return Usage("unknown verb " + first);

  Options options;
  options.verb = verb->name;
  VerbLine line(*verb, options);
  try {
    line.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << line.sub->help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return Usage(Problem(e, argc, argv));
  }
  // With those of a sub-verb, if the verb has sub-verbs.
  for (const std::string& arg : line.sub->remaining(true)) {
    if (arg.size() > 1 && arg[0] == '-') return Usage("unknown option " + arg);
    options.positional.push_back(arg);
  }

  // The station prints one JSON object per event as it goes, not one document.
  if (!options.json || options.verb == "station") return verb->run(options);
  JsonReport report(verb->name);
  options.doc = &report.Doc();
  return report.Print(verb->run(options));
}

}  // namespace qt70::cli
