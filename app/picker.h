// The picker: every session in the terminal, found as you type, one key to
// resume. An empty query lists the newest sessions; words are searched in
// full text as they are typed, the last word read as the start of a word
// once it has two letters; a query that is the start of session ids lists
// those sessions first. The selected session's best hits and prompts show
// below the list. Enter resumes it here, Ctrl-F resumes a fork, Ctrl-O opens
// it in the page, Esc (or Ctrl-C, Ctrl-G) leaves.
//
// The terminal is given back as it was on every way out: a choice, Esc, an
// error, the end of input, and the signals that end a program from outside
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM), after which the signal is raised again
// so that the caller sees how the program ended. SIGWINCH redraws at the new
// size.
#pragma once

#include <string_view>

namespace vellumark {

// Whether the picker can run here: standard input and output are terminals.
bool can_pick();

// Runs the picker over the session map and the search index as the last
// refresh_sessions left them, with `words` as its first query, and does
// what the user chose; with `fork`, Enter resumes a fork as Ctrl-F does.
// Returns the exit status: resume_here's or the launcher's, 130 when the user
// left without choosing, 1 with a message when the terminal cannot be used.
int pick_session(std::string_view words, bool fork = false);

}  // namespace vellumark
