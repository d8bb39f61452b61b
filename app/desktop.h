// The desktop around the server, chosen at run time: on macOS, Terminal
// driven by osascript and `open`; on Linux, the user's terminal emulator,
// xdg-open and the file manager over D-Bus. All platform glue lives here.
#pragma once

#include <string>

namespace vellumark {

// Opens `url` in the user's default web browser; whether a browser could be
// started is not reported.
void open_in_browser(const std::string& url);

}  // namespace vellumark
