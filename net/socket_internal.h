// What the files of CMailSocket share and nothing else sees: the notification windows
// closed inside a dispatch (freed once no handler is on the stack) and the test for a
// non-blocking call that would have blocked.
#pragma once

#include <memory>

#include "net/mail_socket.h"

namespace net_internal {

// True while a socket notification is being handled.
bool InsideDispatch();
// Keeps a window destroyed inside a dispatch until the dispatch has returned.
void KeepClosedWindow(std::unique_ptr<CSocketNotifyWnd> window);
// Frees the kept windows, unless a dispatch is still on the stack.
void FreeClosedWindows();

bool WouldBlock(int error);

}  // namespace net_internal
