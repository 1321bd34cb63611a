// The terminal frontend's screen: a grid of cells, each holding one glyph with its
// attributes (a double-width glyph takes two cells), drawn into and then rendered as one
// string of escape sequences. Text is UTF-8; widths are the C.UTF-8 locale's wcwidth.
#pragma once

#include <locale.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

enum TtyAttr : unsigned char { kPlain = 0, kReverse = 1, kUnderline = 2, kBold = 4 };

class CTtyScreen {
 public:
  CTtyScreen();
  ~CTtyScreen();
  CTtyScreen(const CTtyScreen&) = delete;
  CTtyScreen& operator=(const CTtyScreen&) = delete;

  // A blank grid of the given size.
  void Reset(int cols, int rows);
  int Cols() const { return m_nCols; }
  int Rows() const { return m_nRows; }

  // Puts text at row/col, at most maxWidth cells wide (and never past the right edge);
  // the glyph that starts at byte `underlineByte` is underlined. Returns the cells used.
  int Put(int row, int col, std::string_view text, int maxWidth, unsigned char attr = kPlain,
          size_t underlineByte = std::string::npos);
  void Fill(int row, int col, int width, unsigned char attr);
  // Cells the text takes.
  int TextWidth(std::string_view text) const;
  // The whole grid from the top left corner, each row's attributes reset at its end.
  std::string Render() const;

 private:
  struct Cell {
    std::string glyph = " ";  // empty: the right half of a double-width glyph
    unsigned char attr = kPlain;
  };
  int Width(uint32_t cp) const;
  void SetCell(int row, int col, Cell cell);

  locale_t m_utf8 = nullptr;
  int m_nCols = 0;
  int m_nRows = 0;
  std::vector<std::vector<Cell>> m_grid;
};

// Decodes one UTF-8 sequence at s[i] (a byte that is not UTF-8 stands for itself);
// advances i.
uint32_t NextCodePoint(std::string_view s, size_t& i);
// `s` n times.
std::string Repeat(std::string_view s, int n);

}  // namespace tk
