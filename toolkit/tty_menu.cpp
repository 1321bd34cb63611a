// The terminal frontend's menu bar and popups.
#include "toolkit/tty_menu.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "toolkit/frontend.h"

namespace tk {

// Tracks the open popup and its highlighted item, turns keys into command ids and draws both bar
// and popup. The key methods change only m_nOpen and m_nSelected; a choice closes the menus and
// hands its id to the caller, 0 meaning that nothing was chosen. DrawBar has to run before
// DrawPopup, because it records the title columns that place the box. Matching a letter and
// drawing its underline both rest on the same parse of the '&' marks.
Mnemonic ParseMnemonic(const std::string& utf8) {
  Mnemonic m;
  for (size_t i = 0; i < utf8.size(); ++i) {
    // "&&" gives one literal '&', and a '&' at the very end stays as text.
    if (utf8[i] == '&' && i + 1 < utf8.size()) {
      ++i;
      if (utf8[i] != '&' && m.letter == 0 && static_cast<unsigned char>(utf8[i]) < 0x80) {
        // Taken before the letter is appended, so it is an offset into the stripped text: "E&xit"
        // gives "Exit" and 1.
        m.letterByte = m.text.size();
        m.letter = static_cast<char>(std::tolower(static_cast<unsigned char>(utf8[i])));
      }
    }
    m.text += utf8[i];
  }
  return m;
}

void CTtyMenus::OnF10(const MenuTemplate* menu) {
  if (IsOpen())
    Close();
  else if (menu != nullptr && !menu->popups.empty())
    Open(menu, 0);
}

void CTtyMenus::Open(const MenuTemplate* menu, int popup) {
  m_nOpen = popup;
  m_nSelected = FirstSelectable(menu, popup, 0, +1);
}

// Tries each item once from `from` in direction `step`, wrapping round and skipping separators
// (null text) and disabled items. Returns -1 when none is left.
int CTtyMenus::FirstSelectable(const MenuTemplate* menu, int popup, int from, int step) const {
  if (menu == nullptr) return -1;
  const auto& items = menu->popups[popup].items;
  const int n = static_cast<int>(items.size());
  for (int k = 0; k < n; ++k) {
    // C++ keeps the sign in %, hence the second one: going up from item 0 of 5 asks for -1, which
    // becomes 4.
    const int i = ((from + step * k) % n + n) % n;
    if (items[i].text != nullptr && !items[i].disabled) return i;
  }
  return -1;
}

void CTtyMenus::OnAltLetter(const MenuTemplate* menu, char letter) {
  if (menu == nullptr) return;
  for (size_t p = 0; p < menu->popups.size(); ++p) {
    if (ParseMnemonic(SjisToDisplayUtf8(menu->popups[p].text)).letter == letter) {
      Open(menu, static_cast<int>(p));
      return;
    }
  }
}

unsigned CTtyMenus::OnLetter(const MenuTemplate* menu, char letter) {
  if (!IsOpen() || menu == nullptr) return 0;
  const auto& items = menu->popups[m_nOpen].items;
  for (const MenuItemTemplate& item : items) {
    if (item.text != nullptr && !item.disabled && ParseMnemonic(SjisToDisplayUtf8(item.text)).letter == letter)
      return Choose(item.id);
  }
  return 0;
}

void CTtyMenus::OnArrow(const MenuTemplate* menu, char code) {
  if (!IsOpen() || menu == nullptr) return;
  const int popups = static_cast<int>(menu->popups.size());
  switch (code) {
    case 'C': Open(menu, (m_nOpen + 1) % popups); break;
    // Adding popups - 1 steps left without going negative: of 3 popups, 0 leads to 2.
    case 'D': Open(menu, (m_nOpen + popups - 1) % popups); break;
    case 'B': m_nSelected = FirstSelectable(menu, m_nOpen, m_nSelected + 1, +1); break;
    case 'A': m_nSelected = FirstSelectable(menu, m_nOpen, m_nSelected - 1, -1); break;
    default: break;
  }
}

unsigned CTtyMenus::OnEnter(const MenuTemplate* menu) {
  // With nothing selectable the popup stays open and Enter chooses nothing.
  if (!IsOpen() || m_nSelected < 0 || menu == nullptr) return 0;
  return Choose(menu->popups[m_nOpen].items[m_nSelected].id);
}

unsigned CTtyMenus::Choose(unsigned id) {
  Close();
  return id;
}

void CTtyMenus::DrawBar(CTtyScreen& screen, const MenuTemplate* menu, int row) {
  screen.Fill(row, 0, screen.Cols(), kPlain);
  if (menu == nullptr) return;
  int col = 1;
  m_popupCols.clear();
  for (size_t p = 0; p < menu->popups.size(); ++p) {
    const Mnemonic m = ParseMnemonic(SjisToDisplayUtf8(menu->popups[p].text));
    m_popupCols.push_back(col);
    const unsigned char attr = static_cast<int>(p) == m_nOpen ? kReverse : kPlain;
    col += screen.Put(row, col, m.text, screen.Cols(), attr, m.letterByte) + 2;
  }
}

void CTtyMenus::DrawPopup(CTtyScreen& screen, const MenuTemplate* menu, int barRow) const {
  if (menu == nullptr || m_nOpen < 0 || m_nOpen >= static_cast<int>(menu->popups.size())) return;
  const auto& items = menu->popups[m_nOpen].items;
  std::vector<std::pair<Mnemonic, std::string>> rows;  // text, shortcut
  int width = 0;
  for (const MenuItemTemplate& item : items) {
    if (item.text == nullptr) {
      // A separator gets an empty entry too, so that rows and items share their indexes in the
      // drawing loop.
      rows.push_back({});
      continue;
    }
    std::string text = SjisToDisplayUtf8(item.text, true);
    std::string shortcut;
    if (size_t tab = text.find("\xe2\x90\x89"); tab != std::string::npos) {  // the tab's picture
      shortcut = text.substr(tab + 3);
      text.resize(tab);
    }
    Mnemonic m = ParseMnemonic(text);
    // Two columns part label and shortcut: widths 4 and 6 make 12.
    width = std::max(width, screen.TextWidth(m.text) + (shortcut.empty() ? 0 : screen.TextWidth(shortcut) + 2));
    rows.push_back({std::move(m), std::move(shortcut)});
  }
  const int left = m_popupCols.empty() ? 0 : m_popupCols[m_nOpen] - 1;
  const int inner = width + 2;
  int row = barRow + 1;
  screen.Put(row++, left, "┌" + Repeat("─", inner) + "┐", inner + 2);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (items[i].text == nullptr) {
      screen.Put(row++, left, "├" + Repeat("─", inner) + "┤", inner + 2);
      continue;
    }
    const unsigned char attr = static_cast<int>(i) == m_nSelected ? kReverse : kPlain;
    screen.Put(row, left, "│", 1);
    screen.Fill(row, left + 1, inner, attr);
    screen.Put(row, left + 2, rows[i].first.text, width,
               items[i].disabled ? static_cast<unsigned char>(kPlain) : attr, rows[i].first.letterByte);
    // Right-aligned with one free column before the border: with left 0, inner 14 and a shortcut
    // of 6, it covers columns 8 to 13.
    if (!rows[i].second.empty())
      screen.Put(row, left + 1 + inner - 1 - screen.TextWidth(rows[i].second), rows[i].second, width, attr);
    screen.Put(row++, left + 1 + inner, "│", 1);
  }
  screen.Put(row, left, "└" + Repeat("─", inner) + "┘", inner + 2);
}

}  // namespace tk
