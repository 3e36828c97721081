/*
 * Keeps one process-wide set of configuration-tree callbacks, the czk client's by default;
 * SetConfigTree replaces it and detail::Tree reads it, both under one mutex.
 */
#include <mutex>
#include <utility>

#include "foundation/crypt/internal.h"
#include "foundation/czk/czk.h"

namespace tef::crypt {
namespace {

ConfigTree DefaultTree() {
  ConfigTree t;
  t.GetConfigParam = [](std::string_view name) { return czk::GetConfigParam(name); };
  t.SetConfigParam = [](std::string_view name, std::string_view value) { return czk::SetConfigParam(name, value); };
  t.GetServerKeyConfig = [](std::string_view id) {
    czk::ServerKeyConfigResult r = czk::GetServerKeyConfig(id);
    return ServerKeyEntry{r.exists, std::move(r.data), std::move(r.err)};
  };
  return t;
}

std::mutex g_treeMu;
ConfigTree& TreeSlot() {
  static ConfigTree t = DefaultTree();
  return t;
}

}  // namespace

void SetConfigTree(ConfigTree tree) {
  ConfigTree d = DefaultTree();
  // An empty callback gets the czk default, not the one installed before: passing only
  // GetConfigParam resets the other two.
  if (!tree.GetConfigParam) tree.GetConfigParam = std::move(d.GetConfigParam);
  if (!tree.SetConfigParam) tree.SetConfigParam = std::move(d.SetConfigParam);
  if (!tree.GetServerKeyConfig) tree.GetServerKeyConfig = std::move(d.GetServerKeyConfig);
  std::lock_guard lk(g_treeMu);
  TreeSlot() = std::move(tree);
}

namespace detail {
ConfigTree Tree() {
  std::lock_guard lk(g_treeMu);
  // The copy is made under the lock, so callers run callbacks unlocked and keep their set after a
  // later SetConfigTree.
  return TreeSlot();
}
}  // namespace detail

}  // namespace tef::crypt
