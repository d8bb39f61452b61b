// The desktop around the server, chosen at run time: on macOS, Terminal
// driven by osascript and `open`; on Linux, the user's terminal emulator,
// xdg-open and the file manager over D-Bus. All platform glue lives here.
//
// The operations run each command from an argument list (no shell in
// between) with the server's environment and working directory, and wait
// for it to end, however long it takes.
#pragma once

#include <string>
#include <string_view>

namespace vellumark {

enum class Desktop { macos, freedesktop };

// The desktop this program runs on.
Desktop this_desktop();

// How a desktop command ended, as the page is told. `ok`: it exited with
// status 0. `err`: its standard error as text (invalid UTF-8 repaired, line
// ends as LF, white space trimmed at both ends). A command that cannot be
// started at all gives ok false and "<command> not found", or the reason
// when it exists but cannot run.
struct CommandOutcome {
  bool ok = false;
  std::string err;
};

// The shell command line that reopens session `id` with working directory
// `cwd`: cd '<cwd>' && claude --resume '<id>', then " --fork-session" when
// `fork` is set. `claude` is looked up on the user's own search path.
std::string resume_command_line(std::string_view cwd, std::string_view id, bool fork);

// The AppleScript that brings Terminal to the front and runs `command_line`
// in a new window; the line stands in it as a string literal that gives it
// back character for character.
std::string terminal_script(std::string_view command_line);

// Runs `command_line` in a new terminal window. macOS: osascript with
// terminal_script. Linux: `sh -c` in the first terminal emulator found of
// $TERMINAL, x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal,
// kitty, alacritty, wezterm and xterm; once the line is done, the window
// stays open on the user's $SHELL.
CommandOutcome run_in_new_terminal(Desktop desktop, const std::string& command_line);

// Shows the folder that holds `path`, with the item selected. macOS:
// open -R. Linux: the file manager's ShowItems over D-Bus (through gdbus,
// else dbus-send); when neither is there or no file manager answers,
// xdg-open of the folder that holds the path.
CommandOutcome reveal_path(Desktop desktop, const std::string& path);

// Opens `path` with the application that the desktop assigns to it: `open`
// on macOS, xdg-open on Linux.
CommandOutcome open_path(Desktop desktop, const std::string& path);

// Opens `url` in the user's default web browser; whether a browser could be
// started is not reported.
void open_in_browser(const std::string& url);

}  // namespace vellumark
