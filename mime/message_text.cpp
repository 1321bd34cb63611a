// The walk over GMime's tree of a received message that collects its text parts and its
// attachment lines.
#include "mime/message_text.h"

#include <gmime/gmime.h>

#include <cstring>
#include <memory>
#include <optional>

#include "mime/charset.h"
#include "mime/html_text.h"
#include "res/vordex_texts.h"

namespace mime {
namespace {

struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref>;

GMimeParserOptions* ParserOptions() {
  static GMimeParserOptions* options = [] {
    g_mime_init();
    GMimeParserOptions* o = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    // Raw eight-bit parameter values (file names): UTF-8 when valid, else Shift_JIS.
    const char* fallback[] = {"UTF-8", "CP932", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, fallback);
    return o;
  }();
  return options;
}

// CR LF for every line end (LF, CR LF or a lone CR); NUL bytes are already gone. The next
// CR and the next LF are each found with memchr, the stretches between line ends appended
// whole.
void AppendLines(std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size() + text.size() / 16);
  const char* p = text.data();
  const char* const end = p + text.size();
  auto next = [end](const char* from, char c) {
    const void* at = std::memchr(from, c, static_cast<size_t>(end - from));
    return at ? static_cast<const char*>(at) : end;
  };
  const char* cr = next(p, '\r');
  const char* lf = next(p, '\n');
  while (cr != end || lf != end) {
    const char* at = cr < lf ? cr : lf;
    out->append(p, at);
    out->append("\r\n");
    p = at + 1;
    if (at == cr && p != end && *p == '\n') ++p;  // CR LF is one line end
    if (cr < p) cr = next(p, '\r');
    if (lf < p) lf = next(p, '\n');
  }
  out->append(p, end);
  if (!out->empty() && out->back() != '\n') out->append("\r\n");
}

std::string DecodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

size_t DecodedSize(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return 0;
  GPtr<GMimeStream> stream(g_mime_stream_null_new());
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  return GMIME_STREAM_NULL(stream.get())->written;
}

bool IsType(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

bool IsAttachment(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition && g_mime_content_disposition_is_attachment(disposition);
}

class Collector {
 public:
  void Object(GMimeObject* object) {
    if (GMIME_IS_MESSAGE_PART(object)) {
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
        if (GMimeObject* body = g_mime_message_get_mime_part(inner)) Object(body);
      }
    } else if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      if (IsType(object, "multipart", "alternative") && count > 0) {
        Object(Alternative(multipart, count));
      } else {
        for (int i = 0; i < count; ++i) Object(g_mime_multipart_get_part(multipart, i));
      }
    } else if (GMIME_IS_PART(object)) {
      Part(GMIME_PART(object));
    }
  }

  ReaderText Finish() { return std::move(m_result); }

 private:
  // text/plain, else text/html, else the richest (last) part.
  static GMimeObject* Alternative(GMimeMultipart* multipart, int count) {
    for (const char* subtype : {"plain", "html"}) {
      for (int i = 0; i < count; ++i) {
        GMimeObject* part = g_mime_multipart_get_part(multipart, i);
        if (IsType(part, "text", subtype) && !IsAttachment(part)) return part;
      }
    }
    return g_mime_multipart_get_part(multipart, count - 1);
  }

  void Part(GMimePart* part) {
    GMimeObject* object = GMIME_OBJECT(part);
    if (IsType(object, "text", "*") && !IsAttachment(object)) {
      const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
      const std::string content = DecodedContent(part);
      if (IsType(object, "text", "html")) {
        AppendLines(Utf8ToCp932(HtmlToText(ToUtf8(content, charset ? charset : ""))), &m_result.text);
      } else {
        AppendLines(ToCp932(content, charset ? charset : ""), &m_result.text);
      }
      return;
    }
    Attachment(part);
  }

  void Attachment(GMimePart* part) {
    const char* filename = g_mime_part_get_filename(part);
    GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
    const char* type = ct ? g_mime_content_type_get_mime_type(ct) : nullptr;
    std::string line = res::kAttachmentLabel;
    line += ' ';
    line += filename && *filename ? Utf8ToCp932(filename) : std::string(res::kAttachmentNoName);
    line += " (";
    line += type ? Utf8ToCp932(type) : std::string("application/octet-stream");
    const size_t kb = (DecodedSize(part) + 1023) / 1024;
    line += ", " + std::to_string(kb) + " KB)";
    if (type) g_free(const_cast<char*>(type));
    std::string clean;
    for (char c : line) clean.push_back(c == '\r' || c == '\n' ? ' ' : c);  // one line, whatever the name holds
    AppendLines(clean, &m_result.attachments);
  }

  ReaderText m_result;
};

// Where the header ends: the offset of the body after the first empty line, or npos.
size_t BodyOffset(std::string_view message) {
  if (message.starts_with("\r\n")) return 2;
  if (message.starts_with("\n")) return 1;
  size_t at = message.find("\n\r\n");
  size_t skip = 3;
  if (const size_t lf = message.find("\n\n"); lf < at) at = lf, skip = 2;
  return at == std::string_view::npos ? at : at + skip;
}

// The unfolded value of header field `name` (without its colon), or nullopt.
std::optional<std::string> FieldValue(std::string_view header, std::string_view name) {
  for (size_t line = 0; line < header.size();) {
    const size_t end = header.find('\n', line);
    const size_t next = end == std::string_view::npos ? header.size() : end + 1;
    if (header.size() - line > name.size() && header[line + name.size()] == ':' &&
        g_ascii_strncasecmp(header.data() + line, name.data(), name.size()) == 0) {
      std::string value(header.substr(line + name.size() + 1, next - line - name.size() - 1));
      for (size_t more = next; more < header.size() && (header[more] == ' ' || header[more] == '\t');) {
        const size_t e = header.find('\n', more);
        const size_t n = e == std::string_view::npos ? header.size() : e + 1;
        value.append(header.substr(more, n - more));
        more = n;
      }
      return value;
    }
    line = next;
  }
  return std::nullopt;
}

// Most Japanese mail is one text/plain part without a transfer encoding: its text needs no
// tree. Nullopt for anything else (a transfer encoding, another type, a disposition, a
// field written with blanks before its colon), which the full parse reads.
std::optional<ReaderText> SinglePlainText(std::string_view message) {
  const size_t body = BodyOffset(message);
  if (body == std::string_view::npos) return std::nullopt;
  const std::string_view header = message.substr(0, body);
  if (header.find("ontent-") == std::string_view::npos) {
    ReaderText result;  // no MIME fields at all: unlabelled text
    AppendLines(UnlabelledToCp932(message.substr(body)), &result.text);
    return result;
  }
  if (FieldValue(header, "Content-Disposition")) return std::nullopt;
  if (const auto encoding = FieldValue(header, "Content-Transfer-Encoding")) {
    char* token = g_strstrip(g_ascii_strdown(encoding->c_str(), -1));
    const bool identity = !std::strcmp(token, "7bit") || !std::strcmp(token, "8bit") || !std::strcmp(token, "binary");
    g_free(token);
    if (!identity) return std::nullopt;
  }
  std::string charset;
  if (const auto type = FieldValue(header, "Content-Type")) {
    GPtr<GMimeContentType> ct(g_mime_content_type_parse(ParserOptions(), type->c_str()));
    if (!ct || !g_mime_content_type_is_type(ct.get(), "text", "plain")) return std::nullopt;
    if (const char* value = g_mime_content_type_get_parameter(ct.get(), "charset")) charset = value;
  } else {
    std::string lower(header);
    for (char& c : lower) c = g_ascii_tolower(c);
    if (lower.find("content-type") != std::string::npos) return std::nullopt;  // written oddly
  }
  ReaderText result;
  AppendLines(ToCp932(message.substr(body), charset), &result.text);
  return result;
}

// The body after the header's blank line, for a message GMime cannot read.
ReaderText Unstructured(std::string_view message) {
  ReaderText result;
  size_t at = message.find("\n\r\n");
  size_t skip = 3;
  if (const size_t lf = message.find("\n\n"); lf < at) at = lf, skip = 2;
  if (at == std::string_view::npos) return result;
  AppendLines(UnlabelledToCp932(message.substr(at + skip)), &result.text);
  return result;
}

}  // namespace

ReaderText MessageReaderText(std::string_view message) {
  if (auto plain = SinglePlainText(message)) return std::move(*plain);
  GMimeParserOptions* options = ParserOptions();
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(message.size()));
  g_byte_array_append(bytes, reinterpret_cast<const guint8*>(message.data()), static_cast<guint>(message.size()));
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(bytes));  // takes the array
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  // The top part alone: a whole GMimeMessage would also parse every address list and
  // decode every header field, which the store takes from the header itself.
  GPtr<GMimeObject> body(g_mime_parser_construct_part(parser.get(), options));
  if (!body) return Unstructured(message);
  Collector collector;
  collector.Object(body.get());
  return collector.Finish();
}

std::string ComposeBody(const ReaderText& reader, size_t room) {
  // Whole attachment lines only, as many as fit.
  std::string_view lines = reader.attachments;
  while (lines.size() > room) {
    const size_t end = lines.rfind('\n', lines.size() - 2);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(0, end + 1);
  }
  std::string body(CutCp932(reader.text, room - lines.size()));
  body += lines;
  return body;
}

}  // namespace mime
