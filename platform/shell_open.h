#pragma once
// Opening a file with the program the desktop associates with it.
//
// The desktop's opener is `xdg-open` (what Qt's desktop services start), run as a
// child of the program and watched: its exit tells whether the file was opened,
// which a request fired and forgotten never tells. The opener returns at once
// under a desktop environment and stays, without one, as long as the program it
// started; so the call does not wait for it. A failure found when it ends (no
// program for the file, the program failed) is handed to the caller's report on
// the user-interface thread, once the event loop runs.
//
// The opener's exit codes as errno values (its manual page):
//   1 bad arguments EINVAL, 2 no such file ENOENT, 3 no way to open it (no
//   program for the type, a tool missing) EOPNOTSUPP, 4 the opening failed EIO,
//   5 no permission to read the file EACCES; any other code, or a crash, EIO.
#include <QString>
#include <functional>

using OpenFailureReport = std::function<void(int err)>;

// Starts the opener on path (made absolute). False, with errno, when it could not
// be started (ENOENT: no xdg-open); true otherwise, and a later failure calls
// report(errno) unless report is empty.
bool OpenWithDesktop(const QString& path, OpenFailureReport report);

// The errno value for an exit code of the opener (0 for 0).
int OpenerExitError(int exitCode);

// How many openers started here still run (their results not yet judged).
int DesktopOpenersRunning();

inline constexpr char kDesktopOpener[] = "xdg-open";
