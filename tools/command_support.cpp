// Helpers shared by vordexctl's commands: argument conversion at the edge, the store, output.
#include "tools/command_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/cp932.h"
#include "toolkit/diag_line.h"
#include "tools/text_edge.h"

namespace vordexctl {

using storelib::CStoreAdmin;
using storelib::Principal;
using storelib::PrincipalKind;

// Gives the commands their common steps: declaring arguments, converting them to Shift_JIS,
// opening the store and writing output. The conversion and opening helpers print the reason
// through Fail before they return false, so a caller only has to return kExitFailure. A command
// can ignore the result of Out, because Finish checks the stream's error flag at the end.
void AddTarget(CLI::App* command, Target* target) {
  command->add_option("NAME", target->name, "user name, or board name with --board")->required();
  command->add_flag("--board", target->board, "NAME is a board");
}

// CLI11 refuses a missing, zero or negative ID while parsing, so no handler sees one.
void AddId(CLI::App* command, int64_t* id) {
  command->add_option("ID", *id, "message id, as list prints it")
      ->required()
      ->check(CLI::PositiveNumber);
}

int Fail(const std::string& sjisMessage) {
  tk::DiagLine(tk::LinePriority::kError, "vordexctl: " + ForTerminal(text::SjisToUtf8(sjisMessage), true));
  return kExitFailure;
}

bool ToSjis(const char* label, const std::string& utf8, std::string* sjis) {
  std::string why;
  if (text::Utf8ToSjis(utf8, sjis, &why)) return true;
  Fail(std::string(label) + ": " + why);
  return false;
}

bool ToSjis(const char* label, const std::optional<std::string>& utf8,
            std::optional<std::string>* sjis) {
  if (!utf8) {
    sjis->reset();
    return true;
  }
  // Converted aside first, so a refusal leaves *sjis as it was.
  std::string converted;
  if (!ToSjis(label, *utf8, &converted)) return false;
  *sjis = std::move(converted);
  return true;
}

// The kind is set even when the name is refused; use *who only after true.
bool ToPrincipal(const Target& target, Principal* who) {
  who->kind = target.board ? PrincipalKind::kBoard : PrincipalKind::kUser;
  return ToSjis("the name", target.name, &who->name);
}

bool OpenStore(const std::string& url, CStoreAdmin* admin) {
  if (admin->Open(url)) return true;
  Fail(admin->Error());
  return false;
}

std::string Utf8(const std::string& sjis) { return text::SjisToUtf8(sjis); }

std::string Line(const std::string& sjis) { return ForTerminal(Utf8(sjis), true); }

bool Out(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int Finish() {
  // A flush can succeed after an earlier write has failed; ferror still remembers that failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    tk::DiagLine(tk::LinePriority::kError,
                 std::string("vordexctl: cannot write to standard output: ") + std::strerror(errno));
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace vordexctl
