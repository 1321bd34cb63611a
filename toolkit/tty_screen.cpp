// The terminal frontend's cell grid.
#include "toolkit/tty_screen.h"

#include <wchar.h>

#include <algorithm>

#include "text/utf8.h"

namespace tk {

// Draws text into a grid of cells and turns the grid into one string of escape sequences. Put and
// Fill write through SetCell, which keeps double-width pairs whole, and Render walks the grid and
// skips the empty right halves. Put and TextWidth measure with the same Width, so text takes the
// cells it was measured at unless it is clipped. Reset has to size the grid first: until then
// there are no rows and drawing does nothing.
CTtyScreen::CTtyScreen() : m_utf8(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {}

CTtyScreen::~CTtyScreen() {
  if (m_utf8 != nullptr) ::freelocale(m_utf8);
}

void CTtyScreen::Reset(int cols, int rows) {
  m_nCols = cols;
  m_nRows = rows;
  m_grid.assign(rows, std::vector<Cell>(cols));
}

int CTtyScreen::Width(uint32_t cp) const {
  if (m_utf8 == nullptr) return 1;
  // uselocale switches the calling thread only, so the process-wide locale is left alone.
  const locale_t old = ::uselocale(m_utf8);
  const int w = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(old);
  // wcwidth gives -1 for an unprintable character; counting it as one cell keeps Put advancing.
  return w < 0 ? 1 : w;
}

int CTtyScreen::Put(int row, int col, std::string_view text, int maxWidth, unsigned char attr,
                    size_t underlineByte) {
  if (row < 0 || row >= m_nRows) return 0;
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const uint32_t cp = NextCodePoint(text, i);
    const int w = Width(cp);
    if (w == 0) continue;  // combining marks are dropped rather than mis-placed
    // A double-width glyph that would cross the limit is left out whole: with maxWidth 5, two of
    // them fill 4 cells and the third is not drawn.
    if (used + w > maxWidth || col + used + w > m_nCols) break;
    const unsigned char a = static_cast<unsigned char>(attr | (start == underlineByte ? kUnderline : 0));
    SetCell(row, col + used, Cell{std::string(text.substr(start, i - start)), a});
    if (w == 2) SetCell(row, col + used + 1, Cell{"", a});
    used += w;
  }
  return used;
}

void CTtyScreen::Fill(int row, int col, int width, unsigned char attr) {
  for (int c = std::max(col, 0); c < col + width && c < m_nCols; ++c) SetCell(row, c, Cell{" ", attr});
}

// Never leaves half of a double-width glyph behind: a lone half would make the terminal
// shift (or wrap) the rest of the row.
void CTtyScreen::SetCell(int row, int col, Cell cell) {
  if (row < 0 || row >= m_nRows || col < 0 || col >= m_nCols) return;
  auto& line = m_grid[row];
  // Overwriting a right half blanks its left half. The empty cell Put writes after a wide glyph is
  // exempt, or it would erase that glyph.
  if (line[col].glyph.empty() && col > 0 && !cell.glyph.empty()) line[col - 1].glyph = " ";
  if (col + 1 < m_nCols && line[col + 1].glyph.empty()) line[col + 1].glyph = " ";
  line[col] = std::move(cell);
}

int CTtyScreen::TextWidth(std::string_view text) const {
  int w = 0;
  for (size_t i = 0; i < text.size();) w += Width(NextCodePoint(text, i));
  return w;
}

std::string CTtyScreen::Render() const {
  std::string out = "\x1b[H";
  for (int r = 0; r < m_nRows; ++r) {
    unsigned char attr = kPlain;
    out += "\x1b[0m";
    for (int c = 0; c < m_nCols; ++c) {
      const Cell& cell = m_grid[r][c];
      if (cell.glyph.empty()) continue;
      if (cell.attr != attr) {
        attr = cell.attr;
        // Each change starts from 0 to drop the old attributes: reverse with bold gives
        // "\x1b[0;7;1m".
        out += "\x1b[0";
        if (attr & kReverse) out += ";7";
        if (attr & kUnderline) out += ";4";
        if (attr & kBold) out += ";1";
        out += 'm';
      }
      out += cell.glyph;
    }
    out += "\x1b[0m";
    // A line break after the last row would scroll the screen.
    if (r + 1 < m_nRows) out += "\r\n";
  }
  return out;
}

uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const text::Utf8Char c = text::DecodeUtf8At(s, i);
  i += c.length;
  return c.codePoint;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace tk
