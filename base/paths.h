// Splitting and joining paths, the same on every system: the separators
// and roots are the system's own (base/file_ops.h), so that on Windows
// "Z:\dir\chip.bin" and "Z:/dir/chip.bin" both name the file chip.bin in
// the folder Z:\dir.
#pragma once

#include <string>

namespace qt70 {

// The folder of `path`: "." for a bare name, the root for a name in the
// root ("/"; on Windows also "C:\", "C:" or "\\server\share\").
std::string FolderOf(const std::string& path);

// The last name of `path`, after its last separator.
std::string BaseName(const std::string& path);

// `name` in `folder`, with the system's separator between them unless
// `folder` ends in one or is a bare root such as "C:". An empty folder
// gives `name` alone.
std::string JoinPath(const std::string& folder, const std::string& name);

// True when `path` does not depend on the current folder (it has a root).
bool IsAbsolutePath(const std::string& path);

}  // namespace qt70
