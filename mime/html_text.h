// HTML as plain text for a reader, through the gumbo HTML5 parser: tags dropped, entities
// decoded, white space collapsed as a browser does, a line break for <br> and around every
// block (paragraphs, headings, list items, table rows), <pre> kept as it is; scripts,
// styles and the document head left out. UTF-8 in, UTF-8 out; lines end in LF.
#pragma once

#include <string>
#include <string_view>

namespace mime {

std::string HtmlToText(std::string_view utf8);

}  // namespace mime
