#!/usr/bin/env python3
"""The window tests' X server keeps taking clients after its last one has gone.

A window test restarts the program: the old window closes, and with it the X server's last
client, and the new one connects at once. An X server resets itself when its last client leaves
and refuses connections meanwhile, which on a busy machine failed a restart with "cannot open
the display". Run under tests/support/with-xvfb.sh, this opens and closes a connection many
times in a row, each the server's only client, and every one must be taken.
"""
import ctypes
import sys

ROUNDS = 300


def main():
    xcb = ctypes.CDLL("libxcb.so.1", use_errno=True)
    xcb.xcb_connect.restype = ctypes.c_void_p
    xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
    refused = []
    for i in range(ROUNDS):
        ctypes.set_errno(0)
        conn = xcb.xcb_connect(None, None)
        error = xcb.xcb_connection_has_error(conn)
        if error:
            refused.append((i, error, ctypes.get_errno()))
        xcb.xcb_disconnect(conn)
    if refused:
        print(f"{len(refused)} of {ROUNDS} connections refused (round, xcb error, errno): {refused[:10]}",
              file=sys.stderr)
        return 1
    print(f"{ROUNDS} connections taken")
    return 0


if __name__ == "__main__":
    sys.exit(main())
