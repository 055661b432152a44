// The signals that ask a run to stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT) take
// effect only where no file is left changed without its report line: before a
// file's first write, or after a report line.
#pragma once

// Catches each of the four that is not ignored (nohup, or `cmd &` in sh, leave
// SIGHUP or SIGINT ignored, and they stay so). A caught signal only sets a flag;
// SA_RESTART lets the call it interrupted go on.
void CatchStopSignals();

// Where one of them came, ends the process by it: its default action, raised.
// Costs no system call otherwise.
void StopIfAsked();

// Gives the signals caught their default action back, so that they take effect
// at once again, and stops if one came meanwhile.
void ReleaseStopSignals();
