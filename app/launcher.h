// How a start runs, once the start-up steps are done. Installed, the program
// started without "--serve" is a short-lived launcher: it makes sure a server
// answers on 127.0.0.1:PORT (starting its own executable with "--serve" as a
// detached child when nothing does), opens URL in the browser and ends. Run
// from the build tree it is always the foreground server, and "--open" opens
// the browser as well. The command line (command_line.h) hands it only these
// two switches, each as an argument equal to it.
#pragma once

#include <string>
#include <vector>

namespace vellumark {

// True exactly when a TCP connection to 127.0.0.1:PORT is established within
// 0.5 s. Sends and reads nothing, and closes the connection at once. Every
// connect failure is false; throws std::system_error only when no socket can
// be made.
bool port_in_use();

// Launcher mode. Probes the port; when nothing answers, starts
// `server_program` with the one argument "--serve" in a session of its own,
// never waits for it, and probes up to 40 times, 0.25 s apart, until it
// answers. Then opens `url` (URL, or a place in the page under it) in the
// browser, whatever the outcome. Returns the
// exit status: 0, or 1 with a message on standard error and no browser when
// the probe or the child cannot be started.
int run_launcher(const std::string& server_program, const std::string& url);

// Runs the mode that PACKAGED and the switches among `args` (the command
// line without the program's name) call for, and returns the process's exit
// status once serving has ended and a browser timer, if armed, has run: 0,
// also when another Vellumark already serves (whose page "--open" opens),
// and 1 when another program holds the port or it cannot be bound.
int run_start_decision(const std::vector<std::string>& args);

}  // namespace vellumark
