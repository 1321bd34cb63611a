// Resource shapes: the menu, string table, version and dialog templates that
// res/ holds as data. The toolkit builds frames, forms and dialogs from them.
#pragma once

#include <cstdint>
#include <span>

namespace tk {

struct MenuItemTemplate {
  const char* text;  // Shift_JIS; "\t" separates the shortcut text; null: a separator
  unsigned id;
  bool disabled;
};

struct MenuPopupTemplate {
  const char* text;
  std::span<const MenuItemTemplate> items;
};

struct MenuTemplate {
  unsigned id;
  std::span<const MenuPopupTemplate> popups;
};

struct StringTemplate {
  unsigned id;
  const char* text;
};

enum class ControlKind { Static, Edit, Icon, PushButton, DefPushButton };

// Edit styles.
inline constexpr unsigned ES_AUTOHSCROLL = 0x0080;
inline constexpr unsigned ES_AUTOVSCROLL = 0x0040;
inline constexpr unsigned ES_MULTILINE = 0x0004;
inline constexpr unsigned ES_READONLY = 0x0800;
inline constexpr unsigned WS_VSCROLL = 0x00200000;
inline constexpr unsigned WS_HSCROLL = 0x00100000;
inline constexpr unsigned WS_BORDER = 0x00800000;
inline constexpr unsigned WS_TABSTOP = 0x00010000;

struct ControlTemplate {
  ControlKind kind;
  unsigned id;       // 0xFFFF for controls without an id
  const char* text;  // Shift_JIS
  int x, y, cx, cy;  // dialog units
  unsigned style;
};

struct DialogTemplate {
  unsigned id;
  const char* caption;  // null: none (a child form)
  int cx, cy;           // dialog units
  int fontPoints;
  const char* fontName;
  std::span<const ControlTemplate> controls;
};

struct VersionTemplate {
  const char* fileVersion;
  const char* productVersion;
  const char* fileDescription;
  const char* internalName;
  const char* originalFilename;
  const char* productName;
};

// Every resource of the program; the application hands its generated set to the toolkit
// once at start (SetResources) and the framework looks templates up by id.
struct ResourceSet {
  std::span<const MenuTemplate> menus;
  std::span<const StringTemplate> strings;
  std::span<const DialogTemplate> dialogs;
  const VersionTemplate* version;
};

void SetResources(const ResourceSet* resources);
// Lookups in the set given to SetResources: null (LoadString: "") when there is no such id.
const MenuTemplate* FindMenu(unsigned id);
const DialogTemplate* FindDialog(unsigned id);
const char* LoadString(unsigned id);
const VersionTemplate* GetVersion();

}  // namespace tk
