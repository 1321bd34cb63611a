// Whole runs of the incoming side: taro with a POP3 account and no mail address (so the
// outgoing phase has nothing to do), mail as a server holds it, scripts for the scripted
// peer, and the checks that end every case: the inbox holds each message once and whole,
// and a run against a well-behaved server stores what the last one could not.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {

// A message as the server holds it: CR LF line ends, not yet dot-stuffed.
struct PopMail {
  std::string id;  // Message-Id
  std::string header;  // with its blank line
  std::string body;
  std::string Text() const { return header + body; }
};
PopMail MakePopMail(const std::string& id, const std::string& subject, const std::string& body);
// The mailbox most cases serve: two plain messages, the second with a dot-stuffed line.
const std::vector<PopMail>& TwoMessages();

// The text with a "." doubled at every line start, as a server sends it.
std::string Stuff(const std::string& text);
// "+OK COUNT SIZE" for the mailbox.
std::string StatReply(const std::vector<PopMail>& mailbox);

// Script pieces, each as a well-behaved server plays it.
vtest::ScriptedPeer& PopLogin(vtest::ScriptedPeer& peer);
vtest::ScriptedPeer& PopStat(vtest::ScriptedPeer& peer, const std::vector<PopMail>& mailbox);
// The CAPA after a STAT that shows a changed mailbox, refused: the walk reads every header.
vtest::ScriptedPeer& PopNoCapa(vtest::ScriptedPeer& peer);
// STAT, then a CAPA that lists UIDL and PIPELINING and the UIDL listing (ids u1, u2, ...).
vtest::ScriptedPeer& PopStatUids(vtest::ScriptedPeer& peer, const std::vector<PopMail>& mailbox);
// RETR n's whole response, dot-stuffed.
std::string RetrResponse(const PopMail& mail);
vtest::ScriptedPeer& PopTop(vtest::ScriptedPeer& peer, int n, const PopMail& mail);
vtest::ScriptedPeer& PopRetr(vtest::ScriptedPeer& peer, int n, const PopMail& mail);
vtest::ScriptedPeer& PopQuit(vtest::ScriptedPeer& peer);

class PopRun : public GatewayRun {
 protected:
  // taro with a POP3 account on `popHost` (user taro, password "secret").
  void AddPopUser(const std::string& popHost);
  void SetPopHost(const std::string& popHost);
  // A message of the mailbox already stored in `folder`, `daysAgo` days back.
  void Preload(const PopMail& mail, const char* folder, int daysAgo);
  std::vector<storelib::MessageData> Inbox();
  // The Message-Ids of the inbox, in the order they were stored.
  std::vector<std::string> InboxIds();
  // Every stored message of `mailbox` holds its header and body whole.
  void ExpectStoredWhole(const std::vector<PopMail>& mailbox);
  // A run against a sound server holding `mailbox` (its STAT gives no size, so the walk
  // is never skipped): it reads every header, fetches only what is not yet stored, and
  // afterwards the inbox holds every message once, whole, and the store is sound.
  void ExpectNextRunStoresTheRest(const std::vector<PopMail>& mailbox);
};

}  // namespace e2e
