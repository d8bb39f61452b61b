// The subcommands, one file each; command_line.cpp's table lists them.
#pragma once

#include "app/command_line.h"

namespace vellumark {

Subcommand search_command();
Subcommand list_command();
Subcommand resume_command();
Subcommand export_command();
Subcommand pick_command();
Subcommand usage_command();

}  // namespace vellumark
