// qt70otp pool create|status|list: the serial-number pools of the
// production store.

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/escape.h"
#include "cli.h"
#include "json_report.h"
#include "production/store.h"

namespace qt70::cli {

namespace {

// A pool number as given: decimal digits only, at most 2^64 - 1.
std::optional<uint64_t> ParseNumber(const std::string& text) {
  // Only plain digits get past this check, so "-1", " 5" or "+5" are refused here before strtoull
  // can accept them (it would wrap "-1" to the maximum).
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  // strtoull sets errno only on failure, so errno is cleared first; "18446744073709551616" then
  // fails with ERANGE instead of passing as the clamped maximum.
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return {};
  return static_cast<uint64_t>(n);
}

// Store problems end these verbs with status 2 and the store's message.
int StoreFailed(const prod::StoreError& e) {
  std::cerr << "qt70otp: " << EscapeControls(e.what()) << '\n';
  // Every store failure in the pool sub-verbs ends with the usage status, not a device status.
  return kExitUsage;
}

// What opening the store did with the spool, on stderr.
void TellSpool(const prod::Store& store) {
  // Each note is escaped because the spool's text comes from the store, not from this program.
  for (const std::string& note : store.SpoolReplayed().notes)
    std::cerr << "qt70otp: " << EscapeControls(note) << '\n';
}

// "3", or "3 (1 abandoned: failed at the next allocation; 1 whose holder
// cannot be checked: kept reserved)".
std::string Reserved(const prod::PoolStatus& s) {
  // For reserved 3, abandoned 1, unchecked 1 this gives "3 (1 abandoned: failed at the next
  // allocation; 1 whose holder cannot be checked: kept reserved)".
  std::string text = std::to_string(s.reserved);
  std::string parts;
  if (s.reserved_abandoned)
    parts += std::to_string(s.reserved_abandoned) + " abandoned: failed at the next allocation";
  if (s.reserved_unchecked)
    parts += std::string(parts.empty() ? "" : "; ") + std::to_string(s.reserved_unchecked) +
             " whose holder cannot be checked: kept reserved";
  // With no abandoned or unchecked numbers, the bare count is returned with no parentheses.
  return parts.empty() ? text : text + " (" + parts + ")";
}

void PrintStatus(const prod::PoolStatus& s) {
  std::cout << "pool " << EscapeControls(s.name) << ": format " << EscapeControls(s.format)
            << ", numbers " << s.first << " to " << s.last << '\n'
            << "  free      " << s.free << " (" << s.released << " of them released)\n"
            << "  reserved  " << Reserved(s) << '\n'
            << "  burnt     " << s.burnt << '\n'
            << "  failed    " << s.failed << '\n';
  // An empty next means the range is used up; next_serial is printed only when next is set.
  if (s.next)
    std::cout << "  next      " << *s.next << " (" << s.next_serial << ")\n";
  else
    std::cout << "  next      none: every number has been issued\n";
}

int Create(const Options& options) {
  // All arguments are checked before the store is opened, so a usage mistake never touches the
  // database.
  if (options.positional.size() != 1) return Usage("pool create needs exactly one NAME");
  if (options.format.empty()) return Usage("pool create needs --format FMT");
  if (options.first.empty() || options.last.empty())
    return Usage("pool create needs --first N and --last M");
  // first and last are each checked only for being numbers; how they relate is left to CreatePool.
  const auto first = ParseNumber(options.first);
  if (!first) return Usage("--first " + options.first + ": not a number from 0 to 18446744073709551615");
  const auto last = ParseNumber(options.last);
  if (!last) return Usage("--last " + options.last + ": not a number from 0 to 18446744073709551615");
  try {
    // create opens the store with Open, while status and list use OpenForReading.
    auto store = prod::Store::Open(options.db);
    TellSpool(*store);
    store->CreatePool({options.positional[0], options.format, *first, *last});
    // After creating the pool, its status is read back from the store, so the report shows what
    // the store holds.
    const prod::PoolStatus status = store->Status(options.positional[0]);
    // With --json only the document gets the pool; without it one line is printed, with "number"
    // singular when exactly one is free.
    if (options.doc)
      (*options.doc)["pool"] = nlohmann::ordered_json(prod::PoolStatusToJson(status));
    else
      std::cout << "created pool " << EscapeControls(status.name) << " in "
                << EscapeControls(store->Location()) << ": " << status.free
                << (status.free == 1 ? " number, " : " numbers, ")
                << status.next_serial << " first\n";
  } catch (const prod::StoreError& e) {
    return StoreFailed(e);
  }
  return kExitOk;
}

int Status(const Options& options) {
  if (options.positional.size() != 1) return Usage("pool status needs exactly one NAME");
  try {
    auto store = prod::Store::OpenForReading(options.db);
    TellSpool(*store);
    const prod::PoolStatus status = store->Status(options.positional[0]);
    if (options.doc)
      (*options.doc)["pool"] = nlohmann::ordered_json(prod::PoolStatusToJson(status));
    else
      PrintStatus(status);
  } catch (const prod::StoreError& e) {
    return StoreFailed(e);
  }
  return kExitOk;
}

int List(const Options& options) {
  if (!options.positional.empty()) return Usage("pool list takes no NAME");
  try {
    auto store = prod::Store::OpenForReading(options.db);
    TellSpool(*store);
    const std::vector<prod::PoolStatus> pools = store->ListPools();
    if (options.doc) {
      nlohmann::ordered_json& list = (*options.doc)["pools"] = nlohmann::ordered_json::array();
      for (const prod::PoolStatus& pool : pools)
        list.push_back(nlohmann::ordered_json(prod::PoolStatusToJson(pool)));
      // With --json the text listing is skipped entirely, even when there are no pools.
      return kExitOk;
    }
    // An empty store prints one line naming its location, so empty output never passes for
    // success.
    if (pools.empty()) std::cout << "no pools in " << EscapeControls(store->Location()) << '\n';
    for (const prod::PoolStatus& s : pools)
      std::cout << EscapeControls(s.name) << ": " << EscapeControls(s.format) << ", " << s.first
                << " to " << s.last << ", free " << s.free << ", reserved " << Reserved(s)
                << ", burnt " << s.burnt << ", failed " << s.failed << ", next "
                << (s.next ? s.next_serial : std::string("none")) << '\n';
  } catch (const prod::StoreError& e) {
    return StoreFailed(e);
  }
  return kExitOk;
}

}  // namespace

int cmd_pool(const Options& options) {
  if (options.subverb == "create") return Create(options);
  if (options.subverb == "status") return Status(options);
  if (options.subverb == "list") return List(options);
  // With no known sub-verb, a first positional word is reported as the unknown sub-verb; with none
  // at all, the sub-verb is asked for.
  if (!options.positional.empty())
    return Usage("unknown pool sub-verb " + options.positional[0] + "; use create, status or list");
  return Usage("pool needs a sub-verb: create, status or list");
}

}  // namespace qt70::cli
