// The terminal frontend's menus: the frame's menu bar, opened with F10 or Alt and a
// popup's underlined letter, walked with the arrows, an item chosen with Enter or its
// letter, closed with Esc; and how the bar and the open popup are drawn.
#pragma once

#include <string>
#include <vector>

#include "toolkit/resource.h"
#include "toolkit/tty_screen.h"

namespace tk {

// A menu or button text without its '&' and the position of its mnemonic letter.
struct Mnemonic {
  std::string text;  // UTF-8
  size_t letterByte = std::string::npos;
  char letter = 0;  // lower case ASCII
};
Mnemonic ParseMnemonic(const std::string& utf8);

class CTtyMenus {
 public:
  bool IsOpen() const { return m_nOpen >= 0; }
  void Close() { m_nOpen = -1; }

  // The keys, for `menu` (null: the frame has none). Those that choose an item return
  // its command id (the menus close); the others return 0.
  void OnF10(const MenuTemplate* menu);
  void OnAltLetter(const MenuTemplate* menu, char letter);
  unsigned OnLetter(const MenuTemplate* menu, char letter);
  void OnArrow(const MenuTemplate* menu, char code);
  unsigned OnEnter(const MenuTemplate* menu);

  // The menu bar across `row`, the open popup's title shown reversed.
  void DrawBar(CTtyScreen& screen, const MenuTemplate* menu, int row);
  // The open popup as a box below the bar row `barRow`, over whatever is there.
  void DrawPopup(CTtyScreen& screen, const MenuTemplate* menu, int barRow) const;

 private:
  void Open(const MenuTemplate* menu, int popup);
  int FirstSelectable(const MenuTemplate* menu, int popup, int from, int step) const;
  unsigned Choose(unsigned id);

  int m_nOpen = -1;      // the open popup, -1: none
  int m_nSelected = -1;  // its highlighted item
  std::vector<int> m_popupCols;  // where each popup's title starts on the bar
};

}  // namespace tk
