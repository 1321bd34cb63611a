// vordexctl convert DIRECTION: standard input to standard output through one codec
// operation, exactly as the gateway converts (tools/convert.h).
#include <cstdio>
#include <memory>

#include "tools/command.h"
#include "tools/convert.h"

namespace vordexctl {
namespace {

Handler SetUp(CLI::App* command) {
  auto direction = std::make_shared<std::string>();
  command->add_option("DIRECTION", *direction,
                      "sjis-to-jis, jis-to-sjis, encode-header or decode-header")
      ->required();
  return [direction](const Context&) { return RunConvert(*direction, stdin, stdout, stderr); };
}

}  // namespace

Command ConvertCommand() {
  return {"convert", "convert standard input to standard output as the gateway does", SetUp};
}

}  // namespace vordexctl
