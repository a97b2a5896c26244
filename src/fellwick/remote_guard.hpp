// The remote side's watch over an ssh session. An ssh session without a
// terminal tells the commands it runs nothing when its client goes away: sshd
// ends and its commands run on as orphans. The guards here end a step's
// remote work, on each host it reaches, once the session that started it is
// gone, so that ending the local ssh (a deadline, a timeout, a cancel, the
// daemon's stop or death, a host given up on after its keep-alives) ends the
// remote work too.
//
// A session counts as gone when its leader (the login shell sshd started) no
// longer has the parent it started with: sshd's process for the connection
// ends when the connection does. The guard checks that once a second and does
// not read the session's standard input, which stays the step's (secret lines
// first, then whatever the command reads). Ending means: the step's process
// tree and session are stopped, sent SIGHUP and SIGTERM (so that the shells'
// traps remove their askpass files), continued, and killed two seconds later
// if still there. A process that left both on purpose (setsid and its parent
// gone, a daemon) is not found. A step that ends by itself leaves alone what
// it started in the background: the detached image copy job is started so on
// purpose and outlives its start step.
//
// Everything here builds shell text only, never fails, and is thread-safe
// (constant data).
#pragma once

#include <string>
#include <string_view>

namespace tarsen::fellwick {

// Names (as $0) of the step guard and the terminal guard, so that their
// processes can be told apart on a host.
inline constexpr std::string_view kStepGuardName = "tarsen-guard";
inline constexpr std::string_view kTerminalGuardName = "tarsen-terminal-guard";

// Prefix of the directories in which a node terminal's password waits on the
// maintenance node for its relay ("<prefix>.<keeper pid>.<random>").
inline constexpr std::string_view kTerminalStashPrefix = "tarsen-terminal-stash";

// Shell text that runs `words` (shell words, already quoted) under the step
// guard: sh -c <guard> tarsen-guard "$$" <words>. It is to stand where the
// shell of the ssh session (or a shell below it, outside any sudo) expands
// "$$"; under sudo it runs as root and so can end root's processes. Standard
// input, output, error and the exit status are those of `words`. The guard
// also removes stashes whose keeper is gone.
std::string stepGuard(std::string_view words);

// The remote command of an interactive session (ssh -tt): the user's login
// shell under a guard that, when the session ends (hang-up or the shell's
// exit), ends every process of the session and of the shell's tree on the
// host, jobs started with nohup included.
std::string terminalGuard();

// The remote command that keeps a node terminal's password for its relay:
// reads one line from standard input into a fresh owner-only stash
// directory, prints the directory's path, and stays until the relay has
// taken the password, the session is gone, or a minute has passed; the
// stash is removed on every way out but SIGKILL, whose leftover the next
// step's guard removes. It first removes stashes whose keeper is gone.
std::string terminalStashKeeper();

// `text` (a display text of shell words) with every guard script above, at
// whatever depth of single-quote nesting it stands, shown by its name in angle
// brackets ("<tarsen-guard>"): the scripts are kilobytes long, the same in
// every step, and would otherwise make up most of each stored command.
std::string abbreviateGuards(std::string_view text);

}  // namespace tarsen::fellwick
