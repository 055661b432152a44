/*
 * Counts verdicts and draws them as one status line that is rewritten in place on standard error.
 * Count only adds; Show draws, and `showing_` remembers that a line is on the screen. Other output
 * has to go through BeforeStderr or BeforeStdout first, or it would run into that line. Finish
 * ends with the summary, terminal or not.
 */
#include "wavlen/progress.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "common/output.h"

namespace wavlen {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kEvery = kSecond / 4;

// Set by the constructor and cleared by the destructor, so that code without the object can have
// the line erased.
Progress* gProgress = nullptr;

// The monotonic clock, so setting the system time does not disturb the intervals.
std::int64_t Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

// Seconds with one decimal: "12.3".
std::string Seconds(std::int64_t nanos) {
  // Half a tenth is added to round: 12.35 s gives 124 tenths, "12.4", and 12.34 s gives "12.3".
  const std::int64_t tenths = (nanos + kSecond / 20) / (kSecond / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

Progress::Progress(bool stderrTerminal, bool sameTerminal)
    : terminal_(stderrTerminal), sameTerminal_(sameTerminal), start_(Now()) {
#ifdef WAVLEN_TEST_HOOKS
  everyFile_ = std::getenv("WAVLEN_PROGRESS_EVERY_FILE") != nullptr;
#endif
  // The first status line therefore waits a quarter of a second too.
  lastShown_ = start_;
  gProgress = this;
}

Progress::~Progress() { gProgress = nullptr; }

void Progress::Count(Verdict verdict) {
  ++files_;
  // The tests are independent of each other, and nothing makes the counts add up to `files_`.
  if (IsTrouble(verdict)) ++trouble_;
  if (verdict == Verdict::Correct) ++correct_;
  if (verdict == Verdict::NeedsRepair) ++needRepair_;
  if (verdict == Verdict::Fixed) ++fixed_;
}

void Progress::Erase() {
  // Show sets the flag only on a terminal, so no escape bytes reach a redirected standard error.
  if (!showing_) return;
  showing_ = false;
  WriteWhole(STDERR_FILENO, "\r\x1b[K");
}

void Progress::BeforeStderr() { Erase(); }

void Progress::BeforeStdout() {
  if (sameTerminal_) Erase();
}

void Progress::Show() {
  if (!terminal_) return;
  const std::int64_t now = Now();
  if (!everyFile_ && now - lastShown_ < kEvery) return;
  lastShown_ = now;
  showing_ = true;  // written over in place: a carriage return first, and the rest of the line erased
  std::string line = StatusText(now - start_);
  line.insert(0, 1, '\r');
  line.append("\x1b[K");
  WriteWhole(STDERR_FILENO, line);
}

void Progress::Finish() {
  Erase();
  WriteWhole(STDERR_FILENO, SummaryText(Now() - start_) + "\n");
}

std::string Progress::StatusText(std::int64_t nanos) const {
  // Cut to a whole number: 15 files in 2 s show as 7. No time passed gives 0, not a division by
  // zero.
  const std::uint64_t perSecond =
      nanos > 0 ? static_cast<std::uint64_t>(static_cast<double>(files_) * kSecond / static_cast<double>(nanos)) : 0;
  return "wavlen: " + std::to_string(files_) + " looked at, " + std::to_string(needRepair_) + " need repair, " +
         std::to_string(fixed_) + " fixed, " + std::to_string(trouble_) + " in trouble, " +
         std::to_string(perSecond) + " files/s";
}

std::string Progress::SummaryText(std::int64_t nanos) const {
  return "wavlen: " + std::to_string(files_) + (files_ == 1 ? " file" : " files") + " looked at: " +
         std::to_string(correct_) + " correct, " + std::to_string(needRepair_) + " need repair, " +
         std::to_string(fixed_) + " fixed, " + std::to_string(trouble_) + " in trouble, in " + Seconds(nanos) + " s";
}

void ProgressBeforeStderr() {
  if (gProgress) gProgress->BeforeStderr();
}

}  // namespace wavlen
