// --json: one JSON document on standard output for one verb.
//
// While a JsonReport exists, what the verb prints on standard output is
// dropped (standard output points at /dev/null), and the notes the tool
// writes on stderr ("qt70otp: ...") are collected as they go by. Print puts
// the document on the real standard output: the verb, its exit status, what
// the verb added, the message boxes and status lines shown, and the notes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/latin1.h"  // AsUtf8, Latin1ToUtf8: the document's texts are UTF-8

namespace qt70::cli {

class JsonReport {
 public:
  explicit JsonReport(const std::string& verb);
  ~JsonReport();
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  nlohmann::ordered_json& Doc() { return m_doc; }

  // Ends the verb: restores standard output and prints the document with the
  // exit status the process ends with, which it returns. After a usage
  // problem there is no document: the problem and the usage are on stderr.
  int Print(int status);

 private:
  class NoteTee;
  void Restore();

  nlohmann::ordered_json m_doc;
  int m_savedStdout = -1;
  bool m_restored = false;
  std::unique_ptr<NoteTee> m_notes;
};

}  // namespace qt70::cli
