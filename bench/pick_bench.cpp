// pick_bench: how fast `vellumark pick` answers a key, over the history under
// a HOME directory, measured as a user sees it: on a pseudo-terminal, from a
// key written to the terminal to the last byte of the screen drawn in answer.
//
//   pick_bench <HOME-dir> [--words "flaky indexer"] [--rounds N]
//
// The picker is started once (the warm pass first; its start to the first
// screen is reported), then, N times (default 5): each letter of the words
// typed one at a time, each a search of what is typed so far; Down pressed
// 5 times; Ctrl-U, back to the newest sessions. The words must match
// sessions of the history (the default ones match gen_history's), or a move
// has nothing to draw. A screen is taken as drawn
// when nothing more comes for 100 ms; that pause is not counted. Median, p90
// and the longest, per kind of key. Goal: ≤ 50 ms a key at 10,000 sessions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/pseudo_terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The time from `keys` typed to the last byte of the screen drawn for them;
// a negative figure when nothing was drawn within 10 s.
double key_to_screen(vellumark::testing::PseudoTerminal& terminal, const std::string& keys) {
  auto typed = Clock::now();
  terminal.type(keys);
  if (terminal.read_some(10000) == 0) return -1;
  auto last = Clock::now();
  while (terminal.read_some(100) > 0) last = Clock::now();
  return ms_since(typed, last);
}

void report(const char* what, std::vector<double> figures) {
  if (figures.empty()) return;
  std::sort(figures.begin(), figures.end());
  std::printf("%-28s n=%-3zu median %6.1f ms  p90 %6.1f ms  max %6.1f ms\n", what, figures.size(),
              figures[figures.size() / 2], figures[figures.size() * 9 / 10], figures.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pick_bench <HOME-dir> [--words \"w1 w2\"] [--rounds N]\n");
    return 2;
  }
  std::string home = argv[1], words = "flaky indexer";
  int rounds = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--words") == 0) words = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }

  auto started = Clock::now();
  vellumark::testing::PseudoTerminal terminal(home, {VELLUMARK_EXE, "pick"});
  if (!terminal.wait_for("leave", 0, 120)) {
    std::fprintf(stderr, "pick_bench: the picker drew nothing:\n%s\n", terminal.output.c_str());
    return 1;
  }
  std::printf("start to first screen (warm pass included): %.0f ms\n", ms_since(started, Clock::now()));
  std::fflush(stdout);
  while (terminal.read_some(100) > 0) {
  }

  std::vector<double> letters, moves, clears;
  for (int round = 0; round < rounds; ++round) {
    for (char letter : words) letters.push_back(key_to_screen(terminal, std::string(1, letter)));
    for (int i = 0; i < 5; ++i) moves.push_back(key_to_screen(terminal, "\x0e"));
    clears.push_back(key_to_screen(terminal, "\x15"));
  }
  terminal.type("\x1b");
  terminal.wait_for_exit();
  for (auto* figures : {&letters, &moves, &clears}) {
    if (std::any_of(figures->begin(), figures->end(), [](double ms) { return ms < 0; })) {
      std::fprintf(stderr, "pick_bench: a key drew nothing within 10 s\n");
      return 1;
    }
  }
  report("a letter typed (a search)", letters);
  report("Ctrl-N (a move)", moves);
  report("Ctrl-U (the newest again)", clears);
  return 0;
}
