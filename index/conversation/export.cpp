/*
 * Builds the Markdown of one indexed session. conversation_markdown writes a heading and a line
 * about the session from its summary, then hands every entry of the transcript to a Writer;
 * entries are read in full pages through the conversation map. The Writer keeps its output as a
 * list of blocks, so a result can be spliced into the earlier block of the call it answers, found
 * by tool use id. Calls that started subagent runs are collected in Writer::runs. Each run's
 * transcript is then written by a fresh Writer with "###" headings and appended as a section of
 * its own.
 */
#include "index/conversation/export.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "index/conversation/conversation.h"
#include "index/digest/session_map.h"

namespace vellumark {

namespace {

// Entries read at once: full entries carry whole inputs and results, so a
// page is kept small.
constexpr int64_t kExportPage = 200;

// Only &, < and > are replaced; quotes and every other byte pass through unchanged.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A fenced block that no run of backticks inside `text` can close early.
std::string fenced(std::string_view text, std::string_view language) {
  // run counts the current stretch of backticks and longest the largest seen. For example, text
  // holding both ``` and ```` gives longest 4 and a fence of five backticks, while text with no
  // backticks gets the usual three.
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(std::max<size_t>(3, longest + 1), '`');
  std::string out = fence + std::string(language) + "\n" + std::string(text);
  // The closing fence must begin its own line, so a newline is added when the text lacks a final
  // one.
  if (!text.ends_with('\n')) out += '\n';
  return out + fence + "\n";
}

// `text` cut to kExportResultCut code points, saying how much was left out.
std::string cut_for_export(std::string_view text) {
  // Equal sizes mean nothing was cut, so the text is returned whole. Otherwise the note counts
  // what was dropped: a 4,500-code-point result keeps 4,000 and says "500 more characters".
  std::string_view cut = cut_code_points(text, kExportResultCut);
  if (cut.size() == text.size()) return std::string(text);
  return std::string(cut) + "\n\u2026 (" + std::to_string(count_code_points(text) - kExportResultCut) +
         " more characters)";
}

// The details of one call, in the form a developer reads that kind of call
// (the entry's "form", index/conversation/conversation.h).
std::string call_body(std::string_view form, const Json* input) {
  // No input, or an input that is not an object, gives an empty body, so the folded block shows
  // only its summary line.
  if (!input || !input->object()) return {};
  if (form == "shell") return fenced(cut_for_export(text_of(input->get("command"))), "sh");
  if (form == "edit") {
    std::string diff;
    // Marks each line with the sign, as a diff marks removed and added lines. The loop stops once
    // the text is empty, so a trailing newline adds no blank line and an empty string adds
    // nothing.
    auto add_lines = [&](std::string_view text, char sign) {
      while (!text.empty()) {
        size_t end = text.find('\n');
        diff += sign;
        diff += text.substr(0, end);
        diff += '\n';
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      }
    };
    auto add_edit = [&](const Json& edit) {
      add_lines(text_of(edit.get("old_string")), '-');
      add_lines(text_of(edit.get("new_string")), '+');
    };
    // When "edits" is an array, each element is read as one change with its own old and new
    // strings; otherwise the input itself is read as the single change.
    const Json* edits = input->get("edits");
    if (edits && edits->array()) {
      for (const Json& edit : *edits->array()) add_edit(edit);
    } else {
      add_edit(*input);
    }
    // The diff is cut as a whole, so a long edit can lose its later lines entirely.
    return fenced(cut_for_export(diff), "diff");
  }
  if (form == "write") return fenced(cut_for_export(text_of(input->get("content"))), "");
  // A task with an empty or missing prompt falls through to the JSON form below. So does any form
  // not named here, such as read, search and fetch.
  if (form == "task") {
    std::string_view prompt = text_of(input->get("prompt"));
    if (!prompt.empty()) return cut_for_export(prompt) + "\n";
  }
  return fenced(cut_for_export(to_json_text(*input)), "json");
}

// One transcript's conversation, written into blocks so that a result can
// join the block of the call it answers, wherever it comes.
struct Writer {
  // Empty braces let the designated initializers below leave members out.
  std::vector<std::string> blocks{};
  // A call stays here until its result is joined and is then erased, so a second result with the
  // same id is folded on its own.
  std::unordered_map<std::string, size_t> open_calls{};  // tool use id → its block
  std::vector<std::pair<std::string, std::string>> runs{};  // agent id, task summary
  std::string heading;  // "##" for the session, "###" in a subagent run's section
  // speaker compares against this so that consecutive turns by the same speaker share one heading.
  std::string last_speaker{};
  bool task_given = false;  // a subagent run's first prompt is its task

  void speaker(std::string_view who) {
    if (last_speaker == who) return;
    last_speaker = who;
    blocks.push_back(heading + " " + std::string(who) + "\n");
  }

  // The summary is escaped because it sits inside HTML, while the body stays Markdown; the blank
  // line after </summary> lets renderers read it as such. Every block ends in "</details>\n",
  // which add_result relies on.
  void folded(std::string_view summary, std::string_view body) {
    blocks.push_back("<details>\n<summary>" + html_escaped(summary) + "</summary>\n\n" + std::string(body) +
                     "\n</details>\n");
  }

  void add(const Json& entry) {
    std::string_view kind = text_of(entry.get("kind"));
    std::string_view text = text_of(entry.get("text"));
    if (kind == "prompt") {
      // Only a subagent writer, whose heading "###" is longer than two characters, heads its first
      // prompt "Task". Every later prompt, and every prompt of the session, is headed "You".
      speaker(heading.size() > 2 && !task_given ? "Task" : "You");
      task_given = true;
      blocks.push_back(std::string(text) + "\n");
    } else if (kind == "reply") {
      speaker("Claude");
      // Any isError member that is present makes the reply a quoted error, whatever its value.
      blocks.push_back(entry.get("isError") ? "> **Error:** " + std::string(text) + "\n" : std::string(text) + "\n");
    } else if (kind == "note") {
      folded("Note", fenced(cut_for_export(text), "text"));
    } else if (kind == "interruption") {
      blocks.push_back("*" + html_escaped(text) + "*\n");
    } else if (kind == "compaction") {
      // Clearing the speaker makes the next prompt or reply open a new heading after the break.
      last_speaker.clear();
      // An empty text is the compaction's boundary line, which carries no summary; it is shown as
      // a rule.
      if (text.empty()) {
        blocks.push_back("---\n\n*The conversation was compacted.*\n");
      } else {
        folded("Summary the session went on from", cut_for_export(text) + "\n");
      }
    } else if (kind == "call") {
      add_call(entry);
    } else if (kind == "result") {
      add_result(entry, text);
    }
  }

  void add_call(const Json& entry) {
    std::string_view tool = text_of(entry.get("tool"));
    std::string_view summary = text_of(entry.get("summary"));
    std::string_view agent = text_of(entry.get("agentId"));
    std::string body;
    if (agent.empty()) {
      body = call_body(text_of(entry.get("form")), entry.get("input"));
    } else {  // its section gives the task, so it is not given twice
      // A call that started a run gets no input body. Its title goes into runs, so
      // conversation_markdown writes the run as a section of that name after the session.
      std::string title = "Subagent run: " + std::string(summary.empty() ? agent : summary);
      body = "*The task and its run follow as the section \u201c" + html_escaped(title) + "\u201d.*\n";
      runs.emplace_back(agent, title);
    }
    std::string name = summary.empty() ? std::string(tool) : std::string(tool) + ": " + std::string(summary);
    folded(name, body);
    std::string_view id = text_of(entry.get("id"));
    // The block's index is kept so that a result arriving later, even after other blocks, is
    // inserted into this block.
    if (!id.empty()) open_calls[std::string(id)] = blocks.size() - 1;
  }

  void add_result(const Json& entry, std::string_view text) {
    // Unlike a reply, a result counts as an error only when its isError member is present and
    // non_empty() holds for it.
    bool error = entry.get("isError") && entry.get("isError")->non_empty();
    std::string shown = (error ? "**Error:**\n\n" : "**Result:**\n\n") + fenced(cut_for_export(text), "text");
    auto call = open_calls.find(std::string(text_of(entry.get("id"))));
    // A result whose call was never seen, or was already answered, stands alone as its own folded
    // block.
    if (call == open_calls.end()) return folded(error ? "Result (error)" : "Result", shown);
    std::string& block = blocks[call->second];
    // Inserts just before the closing "</details>\n" that folded put at the block's end, so the
    // result shows inside the call's fold, under its input.
    block.insert(block.size() - std::string_view("</details>\n").size(), shown + "\n");
    open_calls.erase(call);
  }
};

// Writes the transcript at `path` into `writer`; false when it cannot be read.
bool write_transcript(const std::string& path, Writer& writer) {
  std::shared_ptr<const ConversationMap> map = conversation_map(path);
  if (!map) return false;
  // Pages are read with full set, so whole inputs and results arrive and cut_for_export shortens
  // them here.
  for (int64_t from = 0; from < map->total; from += kExportPage) {
    for (const Json& entry : read_conversation(path, *map, from, kExportPage, true)) writer.add(entry);
  }
  return true;
}

// Every block ends in a newline, so the '\n' added between blocks leaves a blank line that keeps
// paragraphs and <details> blocks apart.
std::string joined(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& block : blocks) {
    if (!out.empty()) out += '\n';
    out += block;
  }
  return out;
}

}  // namespace

std::optional<std::string> conversation_markdown(std::string_view session_id) {
  std::optional<std::string> path = indexed_transcript(session_id);
  if (!path) return std::nullopt;
  // A session with no summary still exports: the record is an empty Json, so folder and times are
  // left out and the id serves as the title.
  Summary summary = find_session(session_id);
  Json record = summary ? summary_json(*summary) : Json();
  std::string_view title = text_of(record.get("title"));
  std::string out = "# " + std::string(title.empty() ? session_id : title) + "\n\nSession `" +
                    std::string(session_id) + "`";
  std::string_view cwd = text_of(record.get("cwd")), started = text_of(record.get("started")),
                   ended = text_of(record.get("ended"));
  if (!cwd.empty()) out += " in `" + std::string(cwd) + "`";
  if (!started.empty()) out += " \u00b7 " + std::string(started);
  if (!ended.empty()) out += " to " + std::string(ended);
  out += "\n\n";

  Writer session{.heading = "##"};
  // Only an unreadable session transcript fails the export; a subagent run that cannot be found or
  // read is skipped below.
  if (!write_transcript(*path, session)) return std::nullopt;
  out += joined(session.blocks);
  // Runs follow in the order their calls appeared, each as a "##" section after the whole session.
  for (const auto& [agent, title] : session.runs) {
    std::optional<std::string> run_path = subagent_transcript(*path, agent);
    Writer run{.heading = "###"};
    if (!run_path || !write_transcript(*run_path, run)) continue;
    out += "\n## " + title + "\n\n" + joined(run.blocks);
  }
  return out;
}

}  // namespace vellumark
