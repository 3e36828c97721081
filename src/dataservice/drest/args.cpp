#include "dataservice/drest/args.h"

#include "dataservice/drest/drest.h"

namespace tef::drest::detail {

std::optional<std::string> ArgHeader(const rest::Request& r) {
  auto v = r.Header().Find(kArgHeader);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool OnlySpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace tef::drest::detail
