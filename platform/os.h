// The one switch between the systems the program runs on: VELLUMARK_MACOS is
// 1 on macOS and 0 on Linux (and the other freedesktop systems). Code that
// differs by system lives in platform/ only, under this switch.
//
// Both branches of every switch compile against POSIX headers, so the check
// build on Linux defines VELLUMARK_PRETEND_MACOS and compiles the macOS
// branches here. The few calls that exist on macOS alone (the executable's
// own path, the socket option against SIGPIPE, the name of a file's
// modification time) are in platform/macos_only.cpp, which only a macOS
// build compiles; their Linux bodies sit beside their callers under !MACOS.
#pragma once

#if defined(__APPLE__) || defined(VELLUMARK_PRETEND_MACOS)
#define VELLUMARK_MACOS 1
#else
#define VELLUMARK_MACOS 0
#endif
