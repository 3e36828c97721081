// Fixed absolute paths of the installation, relocatable under TEF_FS_ROOT so
// tests and the local stack write only inside their own folder.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace tef {

// "/etc/ssl/ca-bundle.pem" -> "$TEF_FS_ROOT/etc/ssl/ca-bundle.pem" (unset or
// empty TEF_FS_ROOT: the path itself).
inline std::string FsPath(std::string_view abs) {
  const char* root = std::getenv("TEF_FS_ROOT");
  if (root == nullptr || *root == '\0') return std::string(abs);
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (abs.empty() || abs.front() != '/') r.push_back('/');
  r.append(abs);
  return r;
}

}  // namespace tef
