// The page's own files (HTML, script, style), built into the program from
// lineview/page/ (see embed_page.cmake).
#pragma once

#include <cstddef>

namespace qt70::lineview {

struct PageFile {
  const char* path;  // as requested, e.g. "/app.js"
  const char* type;  // its Content-Type
  const unsigned char* data;
  size_t size;
};

extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

}  // namespace qt70::lineview
