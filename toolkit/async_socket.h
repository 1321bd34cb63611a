// Window-message notifications for non-blocking sockets, delivered through the idle wait.
// AsyncSelect(fd, window, message, events) posts `message` to `window` with the socket in
// wParam and MAKELPARAM(event, error) in lParam:
//   - kFdRead when data is readable and no read event is outstanding; it stays outstanding
//     until the next AsyncRecv on that socket (so an event left unread posts no more);
//   - kFdWrite once a connect in progress completes (or at once for a connected socket),
//     and again after an AsyncSend that would have blocked, once the socket takes data;
//   - kFdConnect (only when asked for) when a connect in progress ends, its error in the
//     high word (0 also for a connection made and reset before the wait saw it: its data
//     and a close event with the reset's errno follow);
//   - kFdClose exactly once, when the peer has closed and no unread data is left in the
//     socket (error 0), or when the connection was reset (the errno in the high word).
// Events are only ever posted from tk::Sleep, never from inside the calls below. Errors are
// -1 with errno set, as the system calls report them.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "toolkit/toolkit.h"

namespace tk {

inline constexpr long kFdRead = 0x01;
inline constexpr long kFdWrite = 0x02;
inline constexpr long kFdConnect = 0x10;
inline constexpr long kFdClose = 0x20;

// Makes fd non-blocking and watches it for `events` (a mask of the kFd* values). A second
// call for the same fd replaces the first; events 0 stops watching. 0 or -1.
int AsyncSelect(int fd, HWND window, UINT message, long events);
// How a connect in progress on a watched fd ended, as its connect event told it: 0 made,
// else the errno; -1 when the watch has not seen it end (or fd is not watched). The
// socket's pending error is taken by whoever looks first; this keeps it for the other.
int AsyncConnectOutcome(int fd);
// recv() without blocking; re-enables the read event. Returns what recv() returns.
ssize_t AsyncRecv(int fd, void* buffer, size_t length);
// send() without blocking and without SIGPIPE; a send that would block arms the write
// event. Returns what send() returns.
ssize_t AsyncSend(int fd, const void* data, size_t length);
// Stops watching fd and closes it. Returns what close() returns.
int AsyncClose(int fd);

}  // namespace tk
