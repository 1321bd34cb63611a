// The walk over gumbo's tree that writes the text of an HTML document.
#include "mime/html_text.h"

#include <gumbo.h>

namespace mime {
namespace {

// Parses the document with gumbo and walks its tree depth first, appending what a reader would see
// to one string. Outside preformatted text, white space is not written when met: it sets a flag,
// and the next visible character writes one blank unless it opens a line or a cell. Line breaks
// look at the last character written, so nested blocks that open or close together give one break.
// Finish moves the string out, so it must come last.
bool IsBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_LI: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_TR: case GUMBO_TAG_TABLE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE: case GUMBO_TAG_HR: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FORM:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_CAPTION:
      return true;
    default:
      return false;
  }
}

bool IsHidden(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD ||
         tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_TITLE;
}

class TextWriter {
 public:
  void Walk(const GumboNode* node, bool pre) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        Text(node->v.text.text, pre);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        // Template nodes share the element member of the union with ordinary elements, so both go
        // on to the code below.
        break;
      default:
        return;
    }
    const GumboElement& element = node->v.element;
    // Returning before the children are visited drops the whole subtree, text included.
    if (IsHidden(element.tag)) return;
    if (element.tag == GUMBO_TAG_BR) {
      // Added whatever stands before it, unlike LineBreak, so two <br> in a row leave an empty
      // line.
      m_out += '\n';
      m_space = false;
      return;
    }
    const bool block = IsBlock(element.tag);
    if (block) LineBreak();
    if (element.tag == GUMBO_TAG_TD || element.tag == GUMBO_TAG_TH) {
      // Cells of one row are parted by a tab; the first follows the row's line break and gets
      // none.
      if (!m_out.empty() && m_out.back() != '\n') m_out += '\t';
      m_space = false;
    }
    for (unsigned i = 0; i < element.children.length; ++i) {
      Walk(static_cast<const GumboNode*>(element.children.data[i]), pre || element.tag == GUMBO_TAG_PRE);
    }
    if (block) LineBreak();
  }

  std::string Finish() {
    while (!m_out.empty() && (m_out.back() == '\n' || m_out.back() == ' ')) m_out.pop_back();
    if (!m_out.empty()) m_out += '\n';
    return std::move(m_out);
  }

 private:
  void LineBreak() {
    if (!m_out.empty() && m_out.back() != '\n') m_out += '\n';
    m_space = false;
  }
  void Text(const char* text, bool pre) {
    if (pre) {
      m_out += text;
      m_space = false;
      return;
    }
    for (const char* p = text; *p; ++p) {
      const char c = *p;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        m_space = true;
        continue;
      }
      if (m_space && !m_out.empty() && m_out.back() != '\n' && m_out.back() != '\t') m_out += ' ';
      m_space = false;
      m_out += c;
    }
  }

  std::string m_out;
  // Kept between text nodes: "a " followed by " b" in another element gives "a b".
  bool m_space = false;
};

}  // namespace

std::string HtmlToText(std::string_view utf8) {
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = gumbo_parse_with_options(&options, utf8.data(), utf8.size());
  TextWriter writer;
  writer.Walk(output->root, false);
  // The tree owns the text the nodes point to; the writer holds its own copy by now.
  gumbo_destroy_output(&options, output);
  return writer.Finish();
}

}  // namespace mime
