/*
 * Splits and joins paths by first finding the root with fileops::RootLength and then the last
 * separator after it, so a separator inside the root, such as the "\" of "C:\", never counts as a
 * split point. FolderOf and BaseName share LastSeparator and split at the same place; JoinPath
 * adds a separator only when one is needed.
 */
#include "paths.h"

#include "file_ops.h"

namespace qt70 {

namespace {

// The position of the last separator after the root, or npos.
size_t LastSeparator(const std::string& path, size_t root) {
  for (size_t i = path.size(); i > root; --i)
    if (fileops::IsPathSeparator(path[i - 1])) return i - 1;
  return std::string::npos;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t root = fileops::RootLength(path);
  const size_t separator = LastSeparator(path, root);
  // For "C:\chip.bin" the root "C:\" is 3 long and no separator lies past it, so the folder is the
  // root itself.
  if (separator == std::string::npos) return root > 0 ? path.substr(0, root) : ".";
  return path.substr(0, separator);
}

std::string BaseName(const std::string& path) {
  const size_t root = fileops::RootLength(path);
  const size_t separator = LastSeparator(path, root);
  return path.substr(separator == std::string::npos ? root : separator + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (fileops::IsPathSeparator(folder.back()) || fileops::RootLength(folder) == folder.size())
    return folder + name;
  return folder + fileops::PathSeparator() + name;
}

bool IsAbsolutePath(const std::string& path) { return fileops::RootLength(path) > 0; }

}  // namespace qt70
