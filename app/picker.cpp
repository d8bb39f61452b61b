// The loop waits on the terminal and on a pipe the signal handlers write to,
// so a signal is dealt with between keys, where ncurses can give the terminal
// back; a handler itself may do nothing of the sort. Keys that arrive
// together (a paste, fast typing) are read as one batch and searched once,
// so searches never queue up behind the typing; a key that moves or acts
// searches first when the query changed, so that what was typed before it
// counts.
#include "app/picker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/search_endpoint.h"
#include "app/launcher.h"
#include "app/resume_here.h"
#include "app/session_records.h"
#include "app/terminal_text.h"
#include "index/search/search.h"
#include "platform/settings.h"

// ncurses' macros (move, clear, erase, ...) would stand in for the standard
// library's names; its functions do the same work.
#define NCURSES_NOMACROS
#include <curses.h>

namespace vellumark {

namespace {

// Sessions a query lists: a screenful, and at least this many. Each comes
// with its hits, and at 10,000 sessions fifty cost a broad query some 50 ms
// more than twenty.
constexpr size_t kListedAtLeast = 20;
constexpr int kEscapeDelayMs = 25;  // how long a lone Esc waits to be sure it is not a key's sequence
constexpr int kLeftStatus = 130;   // as a shell reports a program the user interrupted
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

constexpr int ctrl(char key) { return key & 0x1f; }

enum class Action { none, leave, resume, fork, open_page };

struct Listed {
  const SessionRecord* session;
  std::vector<SearchHit> hits;
};

struct Picker {
  std::vector<SessionRecord> sessions;  // newest first
  std::unordered_map<std::string_view, const SessionRecord*> by_id;
  std::string query;
  std::string listed_for;  // the query `listed` answers
  std::vector<Listed> listed;
  size_t matched = 0;
  size_t selected = 0, top = 0;
};

// --- signals ---------------------------------------------------------------

int signal_pipe[2] = {-1, -1};

void note_signal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// The terminal in the picker's hands from construction to destruction, with
// the signals that end a program or resize its terminal caught meanwhile.
// Handlers are in place before ncurses starts, so it leaves them alone.
struct Screen {
  SCREEN* screen = nullptr;
  struct sigaction saved[std::size(kEndingSignals) + 1]{};

  Screen() {
    if (pipe(signal_pipe) != 0) return;
    for (int fd : signal_pipe) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction caught{};
    caught.sa_handler = note_signal;
    sigemptyset(&caught.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &caught, &saved[i]);
    sigaction(SIGWINCH, &caught, &saved[std::size(kEndingSignals)]);

    // A UTF-8 locale lets ncurses draw titles in any script, and wcwidth
    // measure them.
    std::setlocale(LC_CTYPE, "");
    screen = newterm(nullptr, stdout, stdin);
    if (!screen) return;
    set_escdelay(kEscapeDelayMs);
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
  }

  ~Screen() {
    if (screen) {
      endwin();
      delscreen(screen);
    }
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &saved[i], nullptr);
    sigaction(SIGWINCH, &saved[std::size(kEndingSignals)], nullptr);
    for (int& fd : signal_pipe) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
};

// Ends the program by `signal`, as it would have ended without the picker,
// once the Screen is gone.
[[noreturn]] void end_by(int signal) {
  std::fflush(stdout);
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void fit_to_terminal() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resizeterm(size.ws_row, size.ws_col);
  }
}

// --- layout ----------------------------------------------------------------

struct Layout {
  int list_top = 2, list_rows = 0, preview_top = 0, preview_rows = 0, hint_row = 0;
};

Layout layout() {
  Layout out;
  out.hint_row = LINES - 1;
  int room = std::max(LINES - 3, 0);  // less the query, the status and the hints
  if (room >= 8) {
    out.list_rows = room / 2;
    out.preview_top = out.list_top + out.list_rows + 1;
    out.preview_rows = out.hint_row - out.preview_top;
  } else {
    out.list_rows = room;
  }
  return out;
}

// --- what is listed --------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// What the search is asked: the last word, once it has two letters and is
// a plain word being typed, as the start of words.
std::string search_query(std::string_view typed) {
  std::string query(typed);
  size_t start = query.find_last_of(" \t");
  std::string_view last = std::string_view(query).substr(start == std::string::npos ? 0 : start + 1);
  bool in_phrase = std::count(query.begin(), query.end(), '"') % 2 == 1;
  unsigned char end = last.empty() ? 0 : static_cast<unsigned char>(last.back());
  bool word_end = (end >= '0' && end <= '9') || (end >= 'a' && end <= 'z') || (end >= 'A' && end <= 'Z') || end >= 0x80;
  if (last.size() >= 2 && !in_phrase && last.front() != '-' && word_end) query += '*';
  return query;
}

// Hexadecimal digits and dashes, long enough not to be a common word's start.
bool looks_like_id(std::string_view text) {
  return text.size() >= 4 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

void list_sessions(Picker& picker) {
  size_t listed = std::max(kListedAtLeast, static_cast<size_t>(layout().list_rows));
  picker.listed.clear();
  picker.selected = picker.top = 0;
  picker.listed_for = picker.query;
  std::string_view typed = trimmed(picker.query);
  if (typed.empty()) {
    for (size_t i = 0; i < picker.sessions.size() && i < listed; ++i) picker.listed.push_back({&picker.sessions[i], {}});
    picker.matched = picker.sessions.size();
    return;
  }
  if (looks_like_id(typed)) {
    for (const SessionRecord& session : picker.sessions) {
      if (session.id.starts_with(typed) && picker.listed.size() < listed) picker.listed.push_back({&session, {}});
    }
  }
  size_t by_id = picker.listed.size();
  size_t matched = 0;
  for (SearchResult& result : search_sessions(search_query(typed), listed, {}, &matched)) {
    auto found = picker.by_id.find(result.id);
    if (found == picker.by_id.end()) continue;
    auto same = [&](const Listed& shown) { return shown.session == found->second; };
    if (std::any_of(picker.listed.begin(), picker.listed.begin() + by_id, same)) continue;
    picker.listed.push_back({found->second, std::move(result.hits)});
  }
  picker.matched = by_id + matched;
}

// Lists again when the query changed since the last listing: before a key
// that moves or acts, and once a batch of keys is read.
void list_if_typed(Picker& picker) {
  if (picker.query != picker.listed_for) list_sessions(picker);
}

// --- drawing ---------------------------------------------------------------

// One line of text as a terminal can show it: controls become spaces.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// `text` at row y, column x, within `width` columns; returns the columns used.
int put(int y, int x, std::string_view text, int width, attr_t attributes = A_NORMAL) {
  if (width <= 0 || y < 0 || y >= LINES) return 0;
  std::string fitted = fit_columns(one_line(text), static_cast<size_t>(width));
  attr_on(attributes, nullptr);
  mvaddstr(y, x, fitted.c_str());
  attr_off(attributes, nullptr);
  return static_cast<int>(display_width(fitted));
}

// A hit's snippet with its matched words in bold.
void put_snippet(int y, int x, const SearchHit& hit, int width) {
  std::string snippet = one_line(hit.snippet);
  std::string fitted = fit_columns(snippet, static_cast<size_t>(std::max(width, 0)));
  put(y, x, snippet, width);
  size_t shown = fitted.size() < snippet.size() ? fitted.size() - 3 : snippet.size();  // before the "…"
  for (auto [from, to] : hit.marks) {
    size_t start = byte_at_utf16(snippet, static_cast<size_t>(from));
    size_t end = std::min(byte_at_utf16(snippet, static_cast<size_t>(to)), shown);
    if (start >= end) continue;
    int column = x + static_cast<int>(display_width(std::string_view(snippet).substr(0, start)));
    put(y, column, std::string_view(snippet).substr(start, end - start), width - (column - x), A_BOLD);
  }
}

void draw_row(int y, const Listed& listed, bool selected) {
  const SessionRecord& session = *listed.session;
  attr_t row = selected ? A_REVERSE : A_NORMAL;
  if (selected) mvhline(y, 0, ' ', COLS);
  int x = put(y, 0, selected ? "> " : "  ", COLS, row | A_BOLD);
  std::string when = session.ended.empty() ? std::string(16, ' ') : local_time(session.ended);
  x += put(y, x, when, COLS - x, row | A_DIM) + 2;
  int folder_width = std::min(24, std::max(COLS - x - 20, 0));
  if (folder_width > 0) x += put(y, x, home_relative(session.cwd), folder_width, row | A_DIM) + 2;
  put(y, x, session.title, COLS - x, row);
}

std::string prompt_of(const SessionRecord& session, const char* member) {
  return std::string(text_of(summary_json(*session.summary).get(member)));
}

void draw_preview(const Layout& at, const Listed& listed) {
  const SessionRecord& session = *listed.session;
  int y = at.preview_top, end = at.preview_top + at.preview_rows;
  if (y < end) put(y++, 0, session.title, COLS, A_BOLD);
  if (y < end) {
    std::string facts = local_time(session.ended) + "  " + home_relative(session.cwd) + "  " + session.id;
    put(y++, 0, facts, COLS, A_DIM);
  }
  std::vector<std::string> labels;
  size_t width = 0;
  for (const SearchHit& hit : listed.hits) {
    std::string label(where_name(hit.where));
    if (hit.prompt > 0) label.append(" ").append(std::to_string(hit.prompt));
    width = std::max(width, label.size());
    labels.push_back(std::move(label));
  }
  for (size_t i = 0; i < listed.hits.size() && y < end; ++i, ++y) {
    labels[i].resize(width, ' ');
    int x = 2 + put(y, 2, labels[i], COLS - 2, A_DIM) + 2;
    put_snippet(y, x, listed.hits[i], COLS - x);
  }
  std::string first = prompt_of(session, "firstPrompt"), last = prompt_of(session, "lastPrompt");
  for (auto [label, text] : {std::pair{"first", &first}, std::pair{"last ", &last}}) {
    if (y >= end || text->empty() || (text == &last && last == first)) continue;
    int x = 2 + put(y, 2, label, COLS - 2, A_DIM) + 2;
    put(y++, x, *text, COLS - x);
  }
}

void draw(Picker& picker) {
  erase();
  Layout at = layout();
  if (picker.selected < picker.top) picker.top = picker.selected;
  if (at.list_rows > 0 && picker.selected >= picker.top + at.list_rows) picker.top = picker.selected - at.list_rows + 1;

  std::string status;
  if (trimmed(picker.query).empty()) {
    status = std::to_string(picker.matched) + (picker.matched == 1 ? " session" : " sessions") + ", newest first";
  } else if (picker.matched == 0) {
    status = "no session matches";
  } else {
    status = std::to_string(picker.matched) + (picker.matched == 1 ? " session matches" : " sessions match") +
             ", best first";
  }
  put(1, 2, status, COLS - 2, A_DIM);
  for (int row = 0; row < at.list_rows; ++row) {
    size_t i = picker.top + static_cast<size_t>(row);
    if (i >= picker.listed.size()) break;
    draw_row(at.list_top + row, picker.listed[i], i == picker.selected);
  }
  if (at.preview_rows > 0) {
    mvhline(at.preview_top - 1, 0, ACS_HLINE, COLS);
    if (picker.selected < picker.listed.size()) draw_preview(at, picker.listed[picker.selected]);
  }
  if (at.hint_row > 1) put(at.hint_row, 0, "Enter resume  Ctrl-F fork  Ctrl-O open in the page  Esc leave", COLS, A_DIM);

  // The query last, so the cursor stays where typing goes.
  std::string query = one_line(picker.query);
  int room = COLS - 2;
  // A query wider than the terminal shows its end.
  while (room > 0 && display_width(query) > static_cast<size_t>(room - 1)) {
    size_t i = 0;
    char32_t cp;
    decode_one(query, i, cp);
    query.erase(0, std::max<size_t>(i, 1));
  }
  put(0, 0, "> ", COLS, A_BOLD);
  put(0, 2, query, room);
  refresh();
}

// --- keys ------------------------------------------------------------------

// The start of the last character of UTF-8 `text`.
size_t last_character(const std::string& text) {
  size_t i = text.size();
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i;
  return i > 0 ? i - 1 : 0;
}

void move_by(Picker& picker, long steps) {
  list_if_typed(picker);
  if (picker.listed.empty()) return;
  long last = static_cast<long>(picker.listed.size()) - 1;
  picker.selected = static_cast<size_t>(std::clamp(static_cast<long>(picker.selected) + steps, 0L, last));
}

Action take_key(Picker& picker, int key) {
  long page = std::max(layout().list_rows, 1);
  switch (key) {
    case 27:
    case ctrl('C'):
    case ctrl('G'):
      return Action::leave;
    case '\r':
    case '\n':
    case KEY_ENTER:
      return Action::resume;
    case ctrl('F'):
      return Action::fork;
    case ctrl('O'):
      return Action::open_page;
    case KEY_UP:
    case ctrl('P'):
      move_by(picker, -1);
      return Action::none;
    case KEY_DOWN:
    case ctrl('N'):
      move_by(picker, 1);
      return Action::none;
    case KEY_PPAGE:
      move_by(picker, -page);
      return Action::none;
    case KEY_NPAGE:
      move_by(picker, page);
      return Action::none;
    case KEY_BACKSPACE:
    case 127:
    case ctrl('H'):
      if (!picker.query.empty()) picker.query.erase(last_character(picker.query));
      return Action::none;
    case ctrl('U'):
      picker.query.clear();
      return Action::none;
    case ctrl('W'): {
      size_t end = picker.query.find_last_not_of(" \t");
      size_t start = end == std::string::npos ? 0 : picker.query.find_last_of(" \t", end);
      picker.query.erase(start == std::string::npos ? 0 : start + 1);
      return Action::none;
    }
    default:
      // The bytes of UTF-8 text come one by one; a key ncurses names and
      // other controls are not text.
      if (key >= 0x20 && key <= 0xFF && key != 0x7f && picker.query.size() < kMaxQueryBytes) {
        picker.query += static_cast<char>(key);
      }
      return Action::none;
  }
}

// What the user chose; `signal` when one ended the picker instead.
struct Choice {
  Action action = Action::leave;
  const SessionRecord* session = nullptr;
  int signal = 0;
};

Choice run_loop(Picker& picker) {
  list_sessions(picker);
  draw(picker);
  for (;;) {
    pollfd polled[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
    if (poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (polled[1].revents & POLLIN) {
      unsigned char caught[16];
      ssize_t n = read(signal_pipe[0], caught, sizeof caught);
      for (ssize_t i = 0; i < n; ++i) {
        if (caught[i] != SIGWINCH) return {.signal = caught[i]};
        fit_to_terminal();
      }
    }
    if (polled[0].revents) {
      int keys = 0;
      for (int key; (key = getch()) != ERR; ++keys) {
        Action action = take_key(picker, key);
        if (action == Action::none) continue;
        if (action == Action::leave) return {};
        list_if_typed(picker);
        if (picker.selected < picker.listed.size()) return {action, picker.listed[picker.selected].session};
      }
      // Readable with nothing to read: the terminal is gone.
      if (keys == 0) return {};
    }
    list_if_typed(picker);
    draw(picker);
  }
}

}  // namespace

bool can_pick() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

int pick_session(std::string_view words, bool fork) {
  Picker picker;
  picker.sessions = newest_sessions();
  for (const SessionRecord& session : picker.sessions) picker.by_id.emplace(session.id, &session);
  picker.query = words;
  Choice choice;
  {
    Screen screen;
    if (!screen.screen) {
      const char* term = std::getenv("TERM");
      std::fprintf(stderr, "vellumark: cannot use this terminal (TERM=%s)\n", term ? term : "");
      return 1;
    }
    choice = run_loop(picker);
  }
  if (choice.signal) end_by(choice.signal);
  switch (choice.action) {
    case Action::resume:
    case Action::fork:
      return resume_here(*choice.session, fork || choice.action == Action::fork);
    case Action::open_page:
      return run_launcher(executable_path(), std::string(URL) + "/#/session/" + choice.session->id);
    case Action::none:
    case Action::leave:
      break;
  }
  return kLeftStatus;
}

}  // namespace vellumark
