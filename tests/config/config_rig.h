// What the configuration file tests share: an engine with the configuration
// files wired to it, a scratch directory, and the documents the tests feed it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_files.h"
#include "engine/otp_engine.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/recording_operator.h"

namespace qt70::test {

// The engine and the configuration files refer to each other; neither uses
// the other while it is being built.
struct ConfigRig {
  FakeRegs regs;
  RecordingOperator ui;
  COtpEngine engine{regs, ui, files};
  CConfigFiles files{engine, ui};

  ConfigRig() { engine.reset_run_state(); }
};

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/qt70cfg.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Names of the entries of a directory, sorted.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The root with one Config of version 1.0 around `body`.
inline std::string DataConfig(const std::string& body) {
  return "<Data>\n\t<Config Chip=\"QT70L5530IL16\" Version=\"1.0\">" + body +
         "</Config>\n</Data>\n";
}

// The same as a whole document with its declaration.
inline std::string ConfigDoc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + DataConfig(body);
}

// `Byte` children with the given texts at Index 0, 1, ...
inline std::string Bytes(std::initializer_list<const char*> texts) {
  std::string out;
  int i = 0;
  for (const char* t : texts)
    out += "<Byte Index=\"" + std::to_string(i++) + "\">" + std::string(t) + "</Byte>";
  return out;
}

// A configuration document with a document type declaration, and the line
// the declaration starts on.
struct DoctypeCase {
  const char* name;
  std::string xml;
  int line;
};

// Documents with a DOCTYPE, each of which must be refused where the DOCTYPE
// stands: entity expansions that run for minutes, entities and DTDs from
// outside, a DTD that libxml2 reports errors in and still parses, and the
// same declaration in UTF-16. `secret` is a file an external entity names.
inline std::vector<DoctypeCase> DoctypeCases(const std::string& secret) {
  const std::string decl = "<?xml version=\"1.0\"?>\n";
  // One internal entity of 2,000 characters referred to 20,000 times: 40 MB
  // once expanded, from an 82 KB file.
  const std::string big = "<!DOCTYPE Data [\n<!ENTITY e \"" + std::string(2000, '7') + "\">\n]>\n";
  std::string refs;
  for (int i = 0; i < 20000; ++i) refs += "&e;";
  // Ten levels of ten references each: 10^10 characters.
  std::string nested = "<!DOCTYPE Data [\n<!ENTITY a \"0123456789\">\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c, ++prev) {
    nested += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) nested += std::string("&") + prev + ";";
    nested += "\">\n";
  }
  nested += "]>\n";
  // UTF-16LE with its byte order mark, from ASCII text.
  auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  return {
      {"an entity expanded 20,000 times in element text",
       decl + big + DataConfig("<GPIO_MODE>" + refs + "</GPIO_MODE>"), 2},
      {"an entity expanded 20,000 times in an attribute",
       decl + big + "<Data><Config Version=\"1.0\" Chip=\"" + refs + "\"/></Data>\n", 2},
      {"nested entities", decl + nested + DataConfig("<GPIO_MODE>&k;</GPIO_MODE>"), 2},
      {"an external entity naming a local file",
       decl + "<!DOCTYPE Data [\n<!ENTITY ext SYSTEM \"file://" + secret + "\">\n]>\n" +
           DataConfig("<GPIO_MODE>&ext;</GPIO_MODE>"),
       2},
      {"an external DTD", decl + "<!DOCTYPE Data SYSTEM \"http://127.0.0.1:9/x.dtd\">\n" +
                              DataConfig("<GPIO_SET>0x7</GPIO_SET>"),
       2},
      // libxml2 reports the undeclared entity as an error and still gives
      // a tree, in which the reference would read as 0.
      {"a DTD libxml2 reports an error in and still parses",
       decl + "<!DOCTYPE Data SYSTEM \"x.dtd\">\n" +
           DataConfig("<GPIO_MODE>&undeclared;</GPIO_MODE>"),
       2},
      {"a bare DOCTYPE after a comment",
       decl + "<!-- saved by hand -->\n<!DOCTYPE Data>\n" + DataConfig("<GPIO_SET>1</GPIO_SET>"),
       3},
      {"a DOCTYPE in UTF-16",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!DOCTYPE Data>\n" +
             DataConfig("<GPIO_SET>1</GPIO_SET>")),
       2},
  };
}

// A document of exactly `size` bytes: a configuration padded with a comment.
inline std::string DocumentOfSize(size_t size) {
  const std::string head = ConfigDoc("<GPIO_SET>0x3</GPIO_SET>") + "<!--";
  const std::string tail = "-->\n";
  if (size < head.size() + tail.size()) std::abort();
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace qt70::test
