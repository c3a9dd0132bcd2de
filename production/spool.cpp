// The spool's files: where they live, how one is written whole, read back,
// removed or set aside.

#include "spool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/atomic_save.h"
#include "base/escape.h"
#include "base/file_ops.h"
#include "base/hex.h"
#include "base/iso_time.h"
#include "base/paths.h"
#include "base/random.h"
#include "sql_link.h"

namespace qt70::prod {

namespace {

namespace fs = std::filesystem;

// SpoolEntries lists only names that end in this suffix, are longer than it and do not start with
// '.', so a NAME.json.bad made by SetAsideSpoolEntry is never listed again.
constexpr const char* kEntrySuffix = ".json";
// Written as "spool_entry"; ReadSpoolEntry refuses a file with any other value as BadInput, so a
// file laid out otherwise is set aside rather than misread.
constexpr int kEntryFormat = 1;

// Unavailable is the kind that Store::ReplaySpool treats as "try again later": it stops there and
// leaves this entry and every later one in place.
[[noreturn]] void Unavailable(const std::string& what) {
  throw StoreError(StoreError::Kind::Unavailable, what);
}

// BadInput tells Store::ReplaySpool that this entry can never be stored, so it renames it to
// NAME.bad and goes on with the next one.
[[noreturn]] void NotAnEntry(const std::string& path, const std::string& why) {
  throw StoreError(StoreError::Kind::BadInput,
                   "the spool entry " + EscapeControls(path) + " cannot be used: " + why);
}

// What names the store at `location`, whatever its password: a SQLite
// file's real path, a PostgreSQL server's host, port, database and user.
std::string StoreIdentity(const std::string& location) {
  // When libpq cannot parse the URI, the URI with its passwords redacted is hashed instead, so the
  // folder's name never depends on a password.
  if (IsPostgresUri(location)) {
    const std::string identity = PostgresIdentity(location);
    return "postgresql\n" + (identity.empty() ? RedactPasswords(location) : identity);
  }
  // For SQLite, the path is made absolute and then canonical through existing symlinks, so
  // "./a.db" and its full path share one spool folder; on error, the lexically normal path is
  // used. The "sqlite" and "postgresql" prefixes keep the two kinds apart.
  std::error_code error;
  fs::path path = fs::absolute(location, error);
  if (error) path = location;
  const fs::path real = fs::weakly_canonical(path, error);
  return "sqlite\n" + (error ? path.lexically_normal() : real).string();
}

// Makes `folder` (and the spool's folders above it) when missing: private
// to this user.
void MakeFolder(const fs::path& folder) {
  std::error_code error;
  // An existing folder is left as it is, whatever its mode.
  if (fs::is_directory(folder, error)) return;
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    // The recursion stops at the qt70otp folder: for SpoolFolderOf = STATE/qt70otp/spool/H, it
    // climbs spool/H, spool and qt70otp, makes STATE itself with default rights (errors ignored),
    // then makes qt70otp, spool and H with mode 0700 on the way back.
    if (folder == fs::path(SpoolFolder()).parent_path()) {
      fs::create_directories(parent, error);  // the state folder itself
    } else {
      MakeFolder(parent);
    }
  }
  // EEXIST is accepted because another process may make the same folder at the same moment.
  if (const int err = fileops::MakeFolder(folder.string(), 0700); err != 0 && err != EEXIST) {
    Unavailable("cannot make the spool folder " + EscapeControls(folder.string()) + ": " +
                std::strerror(err));
  }
}

// ReadSpoolEntry reads back exactly these keys, with the end stored by its name.
nlohmann::json ReservationToJson(const Reservation& r, NumberEnd end) {
  return {{"pool", r.pool},   {"number", r.number}, {"serial", r.serial},
          {"token", r.token}, {"lease", r.lease},   {"end", NumberEndName(end)}};
}

// The record's texts as the store keeps them: UTF-8.
BurnRecord AsUtf8Record(BurnRecord r) {
  // These are the same fields that InsertRecord passes through TextForStore, so the replayed
  // record matches a direct one, and the JSON dump's replacement of invalid UTF-8 has nothing left
  // to alter.
  r.station = TextForStore(r.station);
  r.target = TextForStore(r.target);
  r.tool_version = TextForStore(r.tool_version);
  if (r.pool) r.pool = TextForStore(*r.pool);
  if (r.serial) r.serial = TextForStore(*r.serial);
  r.reason = TextForStore(r.reason);
  return r;
}

}  // namespace

// 16 random bytes give 32 hex digits, the shape that ReadSpoolEntry demands of a uid; a failing
// random source throws Unavailable rather than yield a weak id.
std::string NewUniqueId() {
  unsigned char bytes[16];
  if (const int err = RandomBytes(bytes, sizeof bytes); err != 0)
    Unavailable(std::string("no random bytes for a unique id: ") + std::strerror(err));
  return HexText(bytes, sizeof bytes);
}

std::string SpoolFolder() {
  return JoinPath(JoinPath(fileops::UserStateFolder(), "qt70otp"), "spool");
}

std::string SpoolFolderOf(const std::string& location) {
  // A 32-digit prefix of the SHA-256 of the store's identity (128 bits) names one folder per
  // store.
  return JoinPath(SpoolFolder(), Sha256Hex(StoreIdentity(location)).substr(0, 32));
}

std::string WriteSpoolEntry(const std::string& location, const SpoolEntry& entry) {
  const std::string folder = SpoolFolderOf(location);
  MakeFolder(folder);
  nlohmann::json json = {{"spool_entry", kEntryFormat},
                         {"uid", entry.uid},
                         {"store", entry.store},
                         {"written", FormatIsoTime(entry.written_ms)},
                         {"reservation", nullptr},
                         {"record", nullptr}};
  // The reservation is written only when its end is known too; otherwise the entry has
  // "reservation": null and ends no number.
  if (entry.reservation && entry.end) json["reservation"] = ReservationToJson(*entry.reservation, *entry.end);
  if (entry.record) json["record"] = RecordToJson(AsUtf8Record(*entry.record));
  // Invalid UTF-8 is replaced rather than thrown on, so writing an entry cannot fail on its text.
  const std::string text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  // The file is named after the uid, so writing the same entry again replaces it rather than
  // adding a second copy.
  const std::string path = JoinPath(folder, entry.uid + kEntrySuffix);
  // Whole or not at all: written beside, synced, renamed into place.
  SaveOptions options;
  options.newFileMode = 0600;
  const SaveResult saved = SaveAtomically(path, text, options);
  // An error of 0 is reported as EIO, so the message always gives a reason.
  if (!saved.ok()) {
    Unavailable("the spool entry " + EscapeControls(path) + " cannot be written: " +
                std::strerror(saved.error ? saved.error : EIO));
  }
  return path;
}

std::vector<std::string> SpoolEntries(const std::string& location) {
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code error;
  // A missing or unreadable folder ends the loop at once and gives an empty list.
  for (fs::directory_iterator it(SpoolFolderOf(location), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= std::strlen(kEntrySuffix) || name[0] == '.' ||
        name.compare(name.size() - std::strlen(kEntrySuffix), std::string::npos, kEntrySuffix) != 0) {
      continue;
    }
    // A time that cannot be read is the minimum time, so that file sorts first; ties are ordered
    // by path.
    std::error_code ignored;
    found.emplace_back(it->last_write_time(ignored), it->path().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& [time, path] : found) paths.push_back(std::move(path));
  return paths;
}

SpoolEntry ReadSpoolEntry(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Unavailable("the spool entry " + EscapeControls(path) + " cannot be read: " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions: bad JSON comes back discarded and becomes BadInput, not a crash of
  // the replay.
  const nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) NotAnEntry(path, "it is not a JSON object");
  // A missing "spool_entry" key reads as 0, never equal to the format, so the file is refused.
  if (json.value("spool_entry", 0) != kEntryFormat) NotAnEntry(path, "it is not a spool entry this qt70otp knows");
  SpoolEntry entry;
  // The "reservation" and "record" keys must be present, even as null; "store" and "lease" may be
  // missing and read as "". Missing keys and wrong types end up as BadInput through the catches
  // below.
  try {
    entry.uid = json.at("uid").get<std::string>();
    entry.store = json.value("store", "");
    const auto& r = json.at("reservation");
    if (!r.is_null()) {
      Reservation reservation;
      reservation.pool = r.at("pool").get<std::string>();
      reservation.number = r.at("number").get<uint64_t>();
      reservation.serial = r.at("serial").get<std::string>();
      reservation.token = r.at("token").get<std::string>();
      reservation.lease = r.value("lease", "");
      entry.end = NumberEndFromName(r.at("end").get<std::string>());
      if (!entry.end) NotAnEntry(path, "its number's end is not known");
      entry.reservation = reservation;
    }
    if (const auto& record = json.at("record"); !record.is_null()) entry.record = RecordFromJson(record);
  } catch (const nlohmann::json::exception& e) {
    NotAnEntry(path, e.what());
  } catch (const StoreError& e) {
    NotAnEntry(path, e.what());
  }
  // The uid must be exactly 32 lower-case hex digits, the shape NewUniqueId makes, before it is
  // used as the record's unique id.
  if (entry.uid.size() != 32 || entry.uid.find_first_not_of("0123456789abcdef") != std::string::npos)
    NotAnEntry(path, "its unique id is not 32 hexadecimal digits");
  return entry;
}

void RemoveSpoolEntry(const std::string& path) {
  // The folder is synced only after a removal that succeeded. A failed removal leaves the entry,
  // which a later replay stores again without harm: the record's uid and a repeated end both come
  // out as "stored once".
  if (fileops::Remove(path) == 0) fileops::SyncFolder(FolderOf(path));
}

std::string SetAsideSpoolEntry(const std::string& path) {
  const std::string aside = path + ".bad";
  // When the rename fails, the old path comes back and the entry stays listed, to be read and
  // refused again at the next replay.
  if (fileops::Rename(path, aside) != 0) return path;
  return aside;
}

SpoolReplay ReplaySpoolInto(const std::string& location) {
  // Opening the store to write runs its replay; the Store is closed again as soon as this returns,
  // so only its SpoolReplay result outlives the call.
  return Store::Open(location)->SpoolReplayed();
}

}  // namespace qt70::prod
