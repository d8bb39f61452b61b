// A program run on a pseudo-terminal of its own, as a shell runs it in a
// terminal window: in a session of its own, the terminal its controlling
// terminal and its standard input, output and error. The test types into the
// terminal and reads what the program drew. Standard library and POSIX only,
// so that benchmarks can drive a program the same way.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

struct PseudoTerminal {
  std::string output;  // everything the program wrote so far

  // Starts `argv` with the inherited environment, HOME=home, TERM=xterm and
  // `env` ("NAME=value"), on a terminal of `rows` by `columns`.
  PseudoTerminal(const std::string& home, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {}, int rows = 24, int columns = 80);
  ~PseudoTerminal();  // kills the program if it still runs
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `keys` as if typed.
  void type(std::string_view keys) const;

  // Reads what the program writes for at most `milliseconds`; the number of
  // bytes read, 0 when nothing came.
  size_t read_some(int milliseconds);

  // Reads until `text` appears in the output after byte `from`; false when
  // the program ended or `seconds` passed first.
  bool wait_for(std::string_view text, size_t from = 0, double seconds = 30);

  // Reads until the program ends; its exit status, 128 + the signal when one
  // ended it, -1 when it still ran after `seconds`.
  int wait_for_exit(double seconds = 30);

  // Gives the terminal a new size, which sends the program SIGWINCH.
  void resize(int rows, int columns) const;

  // The terminal's modes as they stand.
  termios modes() const;

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reap(bool wait);
};

}  // namespace vellumark::testing
