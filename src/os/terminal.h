#pragma once

// Terminals: whether a descriptor is one, reading a secret from one without echo, and
// pseudo-terminals for programs that must see a terminal.

#include <string>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

inline constexpr base::Sentinel kErrInterrupted("interrupted by a signal");

// True when fd is an open terminal (a pipe, a file or a closed descriptor is not).
bool Isatty(int fd);

// Reads one line from fd with echo switched off and returns it without its line break (the
// text before end of input when no line break comes). The terminal's settings are restored on
// every way out; an interrupt, terminate or hang-up signal while waiting restores them from
// the signal handler, ends the read with kErrInterrupted and is then delivered as if it had
// arrived afterwards (so the default action still ends the process). One read at a time per
// process; fd need not be a terminal.
base::Result<std::string> ReadSecretLine(int fd);

// A pseudo-terminal: what is written to `controller` is what a program reading `terminal`
// types, and the program's output on `terminal` can be read from `controller`.
struct PseudoTerminal {
  UniqueFd controller;
  UniqueFd terminal;
};
base::Result<PseudoTerminal> OpenPseudoTerminal();
// Whether the terminal echoes what is typed.
bool EchoOn(int fd);

}  // namespace palvero::os
