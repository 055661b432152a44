// The signals that ask a run to stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT) keep
// their action, the default one as a rule, so that they end a run at once
// wherever it waits (an open that an on-access scanner holds, an NFS hard mount,
// a lease holder). Only from just before a file's first write until its report
// line is written are they held back, so that no file is left changed without
// its line; one that came meanwhile takes effect once the line is out. One that
// was ignored at the start (nohup, `cmd &` in sh) stays ignored, and one that
// was blocked at the start stays blocked.
#pragma once

// Blocks the four in the calling thread, the main one: one pthread_sigmask
// (threads started by the run block every signal, so these reach the main thread alone). The mask the run had before is kept.
void HoldStopSignals();

// Sets the mask back to the one kept by HoldStopSignals: one pthread_sigmask. A
// stop signal that came while they were held acts now.
void ReleaseHeldSignals();
