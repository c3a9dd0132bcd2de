// The copy of a configuration document with a pool's serial number in it,
// made through libxml2's tree so that everything else in the file is kept.

#include "serial_config.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/escape.h"
#include "config/file_util.h"
#include "serial_format.h"

namespace qt70::prod {

namespace {

constexpr unsigned kStringBytes = 16;

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

// Fills `field` (emptied first) with the 16 Byte children of `serial`,
// indented as the writer indents them: `indent` is the field's own.
void FillField(xmlNode* field, const std::string& serial, const std::string& indent) {
  while (field->children) {
    xmlNode* child = field->children;
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  for (unsigned i = 0; i < kStringBytes; ++i) {
    xmlAddChild(field, xmlNewText(BAD_CAST("\n" + indent + "\t").c_str()));
    char index[8], value[8];
    std::snprintf(index, sizeof index, "%u", i);
    std::snprintf(value, sizeof value, "0x%02x",
                  i < serial.size() ? static_cast<unsigned char>(serial[i]) : 0u);
    xmlNode* byte = xmlNewChild(field, nullptr, BAD_CAST "Byte", BAD_CAST value);
    xmlNewProp(byte, BAD_CAST "Index", BAD_CAST index);
  }
  xmlAddChild(field, xmlNewText(BAD_CAST("\n" + indent).c_str()));
}

// The white space before `node` when it is a text node of blanks after a line break.
std::string IndentBefore(const xmlNode* node) {
  const xmlNode* prev = node->prev;
  if (!prev || prev->type != XML_TEXT_NODE || !prev->content) return "";
  const std::string text = reinterpret_cast<const char*>(prev->content);
  const size_t line = text.rfind('\n');
  if (line == std::string::npos) return "";
  const std::string indent = text.substr(line + 1);
  return indent.find_first_not_of(" \t") == std::string::npos ? indent : "";
}

}  // namespace

std::string ConfigWithSerial(const std::string& config, const std::string& name,
                             const std::string& serial, std::string* problem) {
  const std::string shown = EscapeControls(name);
  if (serial.empty() || serial.size() > kMaxSerialLength) {
    *problem = "the serial number \"" + EscapeControls(serial) + "\" does not have 1 to 15 characters";
    return "";
  }
  for (char c : serial) {
    if (c < 0x20 || c > 0x7E) {
      *problem = "the serial number \"" + EscapeControls(serial) + "\" is not printable ASCII";
      return "";
    }
  }
  // Parsed as the reader parses it, so that a file the reader would refuse
  // is refused here, in words that name the operator's file and its lines
  // (the copy's lines need not be the same).
  cfg::ParseReport report;
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      cfg::ParseConfigDocument(config, name.c_str(), &report, false), xmlFreeDoc);
  if (!doc) {
    if (report.doctypeLine != 0) {
      *problem = shown + ", " + cfg::DoctypeProblem(report.doctypeLine);
    } else {
      *problem = shown + " cannot be read: " +
                 (report.firstError.empty() ? "not an XML document" : report.firstError) +
                 (report.firstErrorLine > 0 ? " (line " + std::to_string(report.firstErrorLine) + ")"
                                            : "");
    }
    return "";
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  unsigned configs = 0;
  for (xmlNode* node = root ? root->children : nullptr; node; node = node->next) {
    if (!Named(node, "Config")) continue;
    ++configs;
    xmlNode* kept = nullptr;
    for (xmlNode* child = node->children; child;) {
      xmlNode* next = child->next;
      if (Named(child, kSerialNumberField)) {
        if (!kept) {
          kept = child;
        } else {
          // A second copy would be read after ours and win.
          if (next && next->type == XML_TEXT_NODE && xmlIsBlankNode(next)) {
            xmlNode* blank = next;
            next = next->next;
            xmlUnlinkNode(blank);
            xmlFreeNode(blank);
          }
          xmlUnlinkNode(child);
          xmlFreeNode(child);
        }
      }
      child = next;
    }
    if (kept) {
      FillField(kept, serial, IndentBefore(kept));
    } else {
      const std::string indent = IndentBefore(node) + "\t";
      xmlNode* last = xmlGetLastChild(node);
      if (last && last->type == XML_TEXT_NODE && xmlIsBlankNode(last)) {
        xmlAddPrevSibling(last, xmlNewText(BAD_CAST("\n" + indent).c_str()));
        xmlNode* field = xmlNewNode(nullptr, BAD_CAST kSerialNumberField);
        xmlAddPrevSibling(last, field);
        FillField(field, serial, indent);
      } else {
        FillField(xmlNewChild(node, nullptr, BAD_CAST kSerialNumberField, nullptr), serial, indent);
      }
    }
  }
  if (configs == 0) {
    *problem = shown + " has no Config element for the serial number";
    return "";
  }
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc.get(), &text, &size, "UTF-8");
  if (!text) {
    *problem = shown + ": the copy with the serial number could not be written";
    return "";
  }
  std::string copy(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
  xmlFree(text);
  return copy;
}

std::string PairsOverridingSerial(const std::string& config, const std::string& name,
                                  unsigned first, unsigned count) {
  cfg::ParseReport report;
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      cfg::ParseConfigDocument(config, name.c_str(), &report, false), xmlFreeDoc);
  if (!doc) return "";
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  for (const xmlNode* node = root ? root->children : nullptr; node; node = node->next) {
    if (!Named(node, "Config")) continue;
    for (const xmlNode* field = node->children; field; field = field->next) {
      if (!Named(field, "ADDRESS_VALUE")) continue;
      for (const xmlNode* pair = field->children; pair; pair = pair->next) {
        if (!Named(pair, "Value")) continue;
        xmlChar* text = xmlGetProp(pair, BAD_CAST "Address");
        if (!text) continue;
        const unsigned long address =
            std::strtoul(reinterpret_cast<const char*>(text), nullptr, 0) & 0xFFF;
        xmlFree(text);
        if (address < first || address >= first + count) continue;
        char registers[64];
        std::snprintf(registers, sizeof registers, "register 0x%03lX, one of 0x%03X-0x%03X",
                      address, first, first + count - 1);
        return "the pairs of " + EscapeControls(name) + " override the serial number: its " +
               "ADDRESS_VALUE sets " + registers + " from which the chip takes " + kSerialNumberField +
               ", so the chip would never report the pool's number";
      }
    }
  }
  return "";
}

}  // namespace qt70::prod
