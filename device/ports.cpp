/*
 * Checks port names, keeps a port list sorted in the dialog's order with no duplicates, and fills
 * it from the real and the emulated sources. Both sources insert through InsertPortName, so the
 * merged list stays sorted.
 */
#include "ports.h"

#include <algorithm>
#include <exception>

#include "device/ports_dir.h"

namespace qt70 {

namespace {

// Only ASCII A–Z is lowered; bytes above 127 compare as their unsigned values and so sort after
// every ASCII letter.
unsigned char Fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

}  // namespace

bool IsPlainPortName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool PortNameLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y;
  }
  // A name that is a prefix of another comes first: "COM1" before "COM10".
  if (a.size() != b.size()) return a.size() < b.size();
  // For "com1" and "COM1" the folded bytes and lengths match, so the byte order puts "COM1" first.
  return a < b;  // names that differ only in case keep a fixed order
}

void InsertPortName(std::vector<std::string>& list, const std::string& name) {
  // This needs the list already sorted by PortNameLess; only an exact match is skipped, so "com1"
  // and "COM1" are both kept.
  auto at = std::lower_bound(list.begin(), list.end(), name, PortNameLess);
  if (at != list.end() && *at == name) return;
  list.insert(at, name);
}

void ListPorts(const std::string& portsDir, std::vector<std::string>& list) {
  list.clear();
  // The first failure is held so the second source still runs before anything is raised.
  std::exception_ptr first;
  try {
    ListRealPorts(list);
  } catch (const PortEnumError&) {
    first = std::current_exception();
  }
  try {
    ListEmulatedPorts(portsDir, list);
  } catch (const PortEnumError&) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace qt70
