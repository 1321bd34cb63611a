// Fills a store for the SMTP benchmark's gateway run: user "bench" with a sending
// address, the SMTP server, and the benchmark's N messages in the outbox.
//
//   smtp_bench_seed STORE SMTP_HOST N
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/smtp/bench_messages.h"
#include "storelib/admin.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: smtp_bench_seed STORE SMTP_HOST N\n");
    return 2;
  }
  storelib::CStoreAdmin admin;
  const storelib::Principal user{storelib::PrincipalKind::kUser, "bench"};
  storelib::AccountChange account;
  account.mailAddress = kBenchSender;
  bool ok = admin.Open(argv[1]) && admin.WriteServers(std::string("127.0.0.1:1"), std::string(argv[2])) &&
            admin.AddPrincipal(user) && admin.WriteAccount(user, account);
  for (int i = 0, n = std::atoi(argv[3]); ok && i < n; ++i) {
    auto record = std::make_unique<MessageRecord>();
    FillBenchRecord(i, record.get());
    storelib::MessageDraft draft;
    draft.to = {record->to};
    draft.subject = record->subject;
    draft.messageId = record->messageId;
    draft.body = record->body;
    int64_t id = 0;
    ok = admin.Compose(user, draft, &id);
  }
  if (!ok) std::fprintf(stderr, "smtp_bench_seed: %s\n", admin.Error().c_str());
  return ok ? 0 : 1;
}
