// Lines of a transcript as the assistant tool writes them, for tests that
// lay one out. Every text argument is written as a JSON string (escaped);
// arguments named `*_json` are JSON already and go in as they are, and so
// do `members`: further top-level members ("\"isMeta\": true"), written
// before the message.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::testing {

// `text` as a JSON string, quotes included.
std::string json_text(std::string_view text);

// {"type": "user", <members>, "message": {"role": "user", "content": <content_json>}}
std::string user_line(std::string_view content_json, std::string_view members = "");

// A user line whose content is `text`.
std::string prompt_line(std::string_view text, std::string_view members = "");

// {"type": "assistant", <members>, "message": {"role": "assistant", "content": <content_json>}}
std::string assistant_line(std::string_view content_json, std::string_view members = "");

// An assistant line with one text block.
std::string reply_line(std::string_view text, std::string_view members = "");

// A tool_use block and a tool_result block, for the content of the lines above.
std::string tool_use_block(std::string_view name, std::string_view input_json, std::string_view id = "c1");
std::string tool_result_block(std::string_view text, bool error = false, std::string_view id = "c1");

}  // namespace vellumark::testing
