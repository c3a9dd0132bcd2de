#include "json_report.h"

#include <cstdio>
#include <iostream>
#include <streambuf>
#include <vector>

#include "cli.h"
#include "console_operator.h"
#include "engine/operator.h"
#include "production/redact.h"
#include "terminal.h"

namespace qt70::cli {

// Passes everything written to std::cerr on, and keeps the lines that begin
// with "qt70otp: " (the tool's own notes) without that prefix.
class JsonReport::NoteTee : public std::streambuf {
 public:
  NoteTee() : m_to(std::cerr.rdbuf(this)) {}
  ~NoteTee() override { std::cerr.rdbuf(m_to); }
  std::vector<std::string> notes;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    Take(traits_type::to_char_type(c));
    return m_to->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Take(s[i]);
    return m_to->sputn(s, n);
  }
  int sync() override { return m_to->pubsync(); }

 private:
  void Take(char c) {
    if (c != '\n') {
      m_line += c;
      return;
    }
    static constexpr std::string_view kPrefix = "qt70otp: ";
    if (m_line.rfind(kPrefix, 0) == 0) notes.push_back(m_line.substr(kPrefix.size()));
    m_line.clear();
  }
  std::streambuf* m_to;
  std::string m_line;
};

JsonReport::JsonReport(const std::string& verb) {
  m_doc["verb"] = verb;
  m_doc["exit_status"] = nullptr;  // keeps its place near the top
  std::cout.flush();
  std::fflush(stdout);
  // A standard output that is not open stays so: the document then fails
  // to print, and that is reported.
  m_savedStdout = MuteStdout();
  m_notes = std::make_unique<NoteTee>();
}

JsonReport::~JsonReport() { Restore(); }

void JsonReport::Restore() {
  if (m_restored) return;
  m_restored = true;
  std::cout.flush();
  std::fflush(stdout);
  RestoreStdout(m_savedStdout);
}

namespace {

const char* IconName(unsigned style) {
  switch (style & MB_ICONMASK) {
    case MB_ICONERROR:
      return "error";
    case MB_ICONQUESTION:
      return "question";
    case MB_ICONEXCLAMATION:
      return "warning";
    case MB_ICONINFORMATION:
      return "information";
    default:
      return "none";
  }
}

}  // namespace

int JsonReport::Print(int status) {
  status = StatusAfterBoxes(status);
  Restore();
  if (UsageShown()) return status;
  m_doc["exit_status"] = status;
  // A verb that reserved "exit" (program, for the station) gets the same there.
  if (m_doc.contains("exit")) m_doc["exit"] = status;
  nlohmann::ordered_json& messages = m_doc["messages"] = nlohmann::ordered_json::array();
  for (const ShownBox& box : BoxesShown()) {
    nlohmann::ordered_json m = {{"caption", AsUtf8(box.caption)},
                                {"text", AsUtf8(box.text)},
                                {"icon", IconName(box.style)}};
    if ((box.style & MB_TYPEMASK) == MB_YESNO) m["answer"] = box.answer == IDYES ? "yes" : "no";
    messages.push_back(std::move(m));
  }
  nlohmann::ordered_json& lines = m_doc["status_lines"] = nlohmann::ordered_json::array();
  for (const std::string& line : StatusLinesShown()) lines.push_back(AsUtf8(line));
  nlohmann::ordered_json& notes = m_doc["notes"] = nlohmann::ordered_json::array();
  // Every note has passed the store's redaction where it was written; once
  // more here, for whatever other text may carry a password.
  for (const std::string& note : m_notes->notes) notes.push_back(AsUtf8(prod::RedactPasswords(note)));
  std::cout << m_doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  return status;
}

}  // namespace qt70::cli
