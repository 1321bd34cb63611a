// The nested pump: one message of the thread dispatched, or a wait of at most the given
// time that ends as soon as a socket, key or signal is ready. A posted quit stays for the
// outermost loop.
#include "net/mail_socket.h"
#include "net/socket_internal.h"

void CMailSocket::PumpWait(unsigned int milliseconds) {
  net_internal::FreeClosedWindows();
  const uint64_t deadline = tk::GetTickCount64() + milliseconds;
  for (;;) {
    // A quit stays for the outermost loop; every wait ends once one is posted.
    if (tk::QuitPosted()) return;
    PostTlsReadEvents();
    tk::MSG msg;
    if (tk::PeekMessage(&msg, 0, 0, 0, tk::PM_NOREMOVE)) {
      if (!tk::GetMessage(&msg, 0, 0, 0)) {
        tk::PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      tk::DispatchMessage(&msg);
      // Something happened: let the waiter look at its condition again.
      return;
    }
    const uint64_t now = tk::GetTickCount64();
    if (now >= deadline) return;
    // Returns as soon as a socket, key or signal is ready, or the time is up.
    tk::Sleep(static_cast<tk::UINT>(deadline - now));
    if (tk::GetTickCount64() >= deadline && !tk::PeekMessage(&msg, 0, 0, 0, tk::PM_NOREMOVE))
      return;
  }
}
