// The files the packages install beside the program: completions for bash,
// zsh and fish, and the man page vellumark(1), all written from the command
// line's table (command_line.h), so a subcommand or switch added there
// reaches them with no second list to keep. Session ids are completed from
// `vellumark list`, whose lines hold the start of each id at columns 19-26.
#pragma once

#include <string>

namespace vellumark {

std::string bash_completion();
std::string zsh_completion();
std::string fish_completion();
std::string man_page();  // roff, for man(1)

}  // namespace vellumark
