// The gateway's side of the SMTP benchmark: sends the benchmark outbox with CSmtpClient,
// one session per message (Reopen, SendMail, Disconnect) as the outgoing phase does, and
// prepares the same messages as files for the other clients.
//
//   smtp_bench send HOST:PORT N    send N messages; exit 1 when any was not accepted
//   smtp_bench prepare DIR N       DIR/NNNN.wire (the DATA stream as we send it),
//                                  DIR/NNNN.eml (the message as a server stores it),
//                                  DIR/NNNN.rcpt (its recipient)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/smtp/bench_messages.h"
#include "smtp/smtp_client.h"

namespace {

std::string Unstuffed(const std::string& data) {
  std::string out;
  size_t at = 0;
  while (at < data.size() - 3) {
    size_t next = data.find("\r\n", at) + 2;
    if (data[at] == '.') ++at;
    out.append(data, at, next - at);
    at = next;
  }
  return out;
}

int Prepare(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    auto record = std::make_unique<MessageRecord>();
    FillBenchRecord(i, record.get());
    ComposedMail mail;
    if (ComposeMail(*record, nullptr, kBenchSender, &mail) != ComposeError::kNone) return 1;
    char stem[32];
    std::snprintf(stem, sizeof stem, "/%04d", i);
    std::ofstream(dir + stem + ".wire", std::ios::binary) << mail.data;
    std::ofstream(dir + stem + ".eml", std::ios::binary) << Unstuffed(mail.data);
    std::ofstream(dir + stem + ".rcpt", std::ios::binary) << mail.recipients.at(0);
  }
  return 0;
}

int Send(const std::string& host, int count) {
  ServerSettings settings{};
  std::snprintf(settings.smtpHost, sizeof settings.smtpHost, "%s", host.c_str());
  CSmtpClient client;
  if (!client.Start(nullptr, settings, kBenchSender)) return 1;
  client.Disconnect();
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto record = std::make_unique<MessageRecord>();
    FillBenchRecord(i, record.get());
    if (client.Reopen()) {
      if (!client.SendMail(record.get(), nullptr)) ++failed;
      client.Disconnect();
    } else {
      ++failed;
    }
  }
  if (failed) std::fprintf(stderr, "smtp_bench: %d messages not accepted\n", failed);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) return Send(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "prepare") == 0) return Prepare(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: smtp_bench send HOST:PORT N | prepare DIR N\n");
  return 2;
}
