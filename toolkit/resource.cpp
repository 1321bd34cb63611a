// The resource set the application registered, and lookups in it by id.
#include "toolkit/resource.h"

namespace tk {
namespace {

// Borrowed, not copied: the set and its tables must outlive every lookup and every pointer one
// returned. While this is null, lookups by id answer as for an unknown id.
const ResourceSet* g_resources = nullptr;

template <class T>
const T* FindById(std::span<const T> items, unsigned id) {
  // Rows are scanned in table order, so with duplicate ids the first wins; the result points into
  // the table itself.
  for (const T& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

}  // namespace

void SetResources(const ResourceSet* resources) { g_resources = resources; }

const MenuTemplate* FindMenu(unsigned id) {
  return g_resources ? FindById(g_resources->menus, id) : nullptr;
}


const DialogTemplate* FindDialog(unsigned id) {
  return g_resources ? FindById(g_resources->dialogs, id) : nullptr;
}

const char* LoadString(unsigned id) {
  const StringTemplate* s = g_resources ? FindById(g_resources->strings, id) : nullptr;
  return s != nullptr ? s->text : "";
}

const VersionTemplate* GetVersion() { return g_resources ? g_resources->version : nullptr; }

}  // namespace tk
