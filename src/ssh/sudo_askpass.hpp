// The one-time askpass that gives sudo a login's password on a POSIX server, shared by the remote
// scripts that have the password before sudo starts (they read it first, then run sudo).
//
// The script reads the password line from its standard input into `pw`, then calls
// `fifo_askpass`: it makes a private folder `$d` (removed when the script exits), a FIFO `$d/p`
// and an askpass program `$d/a` that prints what the FIFO holds once and removes it, starts a
// writer in the background (its process id in `$k`) that puts the password into the FIFO, and
// clears `pw`. The script then runs `SUDO_ASKPASS="$d/a" sudo -A ...`, keeps sudo's status and
// calls `fifo_askpass_end`, which stops the writer when sudo never asked. `fifo_askpass` fails
// (with `pw` cleared) when any of it cannot be made, and the script reports that its own way.
// So the password is never in an argument list or an environment on the server (sudo would hand
// an environment on to what it runs), only in the shell's variable, the FIFO and the pipe to the
// askpass.
//
// The two halves may also be called apart: `fifo_askpass_make` makes the folder, the FIFO and the
// askpass (no password is needed for that, so a script can make them while it waits for
// something else), and `fifo_askpass_fill` starts the writer with `pw` and clears it.
//
// Each program started here costs a process on the server while sudo, and so the run, waits: the
// askpass reads the FIFO with the shell's own `read` and prints with its `printf`, and one chmod
// sets both modes (the folder is mktemp's, 0700 already, until then).
#pragma once

#include <string_view>

namespace tavlin::ssh {

// Shell function definitions (POSIX; dash on Debian), placed before a script that calls them
// (joined to it with JoinedText of core/text).
inline constexpr std::string_view sudo_askpass_functions = R"sh(fifo_askpass_make() {
  d=$(mktemp -d) && trap 'rm -rf "$d"' EXIT && mkfifo -m 600 "$d/p" &&
    printf '#!/bin/sh\n[ -p "%s/p" ] || exit 1\nIFS= read -r x < "%s/p"\nrm -f "%s/p"\nprintf "%%s\\n" "$x"\n' \
      "$d" "$d" "$d" > "$d/a" && chmod 700 "$d" "$d/a"
}
fifo_askpass_fill() {
  printf '%s\n' "$pw" > "$d/p" &
  k=$!
  pw=
}
fifo_askpass() {
  if fifo_askpass_make; then
    fifo_askpass_fill
    return 0
  fi
  pw=
  return 1
}
fifo_askpass_end() {
  kill "$k" 2>/dev/null
  wait "$k" 2>/dev/null
}
)sh";

}  // namespace tavlin::ssh
