// Helpers for the tests that run the built program on real files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wavlen_32bit/report_texts.h"

namespace support {

namespace fs = std::filesystem;

// The tests are built with the program's flags: a sanitized program makes system
// calls of its own (for its memory) in the middle of a file's, and cannot start
// without /proc.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A scratch folder, removed with everything in it at the end of the test. It is
// open to every user, so the program can also be run as an unprivileged user.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "wavlen-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::permissions(path_, fs::perms::all);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A string literal with its zero bytes kept.
template <std::size_t N>
std::string B(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// A report line with its %s filled in with `path`. Built by appending, as g++ 12
// at -O3 warns falsely (-Wrestrict) of a replace.
inline std::string Line(std::string_view line, const std::string& path) {
  const auto at = line.find("%s");
  std::string filled(line.substr(0, at));
  if (at == std::string_view::npos) return filled;
  filled += path;
  filled += line.substr(at + 2);
  return filled;
}

// The program's report lines, from its own texts: a test names the line it
// expects and never spells it out. The golden test alone keeps them as bytes.
inline std::string NotFound(const std::string& path) { return Line(texts::kNotFound, path); }
inline std::string NoData() { return texts::kNoData; }
inline std::string Incomplete(const std::string& path) { return Line(texts::kIncomplete, path); }
inline std::string TooLarge(const std::string& path) { return Line(texts::kTooLarge, path); }
inline std::string Correct(const std::string& path) { return Line(texts::kCorrect, path); }
inline std::string Fixed(const std::string& path) { return Line(texts::kFixed, path); }
inline std::string Unwritten(const std::string& path) { return Line(texts::kUnwritten, path); }
inline std::string ListMissing(const std::string& list) { return Line(texts::kListMissing, list); }
inline std::string ListCount(int files) { return Line(texts::kListCount, std::to_string(files)); }

// "f7.wav" for 7: the names of the files of a long batch. Built by appending,
// as g++ 12 at -O3 warns falsely (-Wrestrict) of "f" + std::to_string(n).
inline std::string NumberedName(int n) {
  std::string name = "f";
  name += std::to_string(n);
  name += ".wav";
  return name;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads `count` bytes at `offset` (for sparse files too large to read whole).
inline std::string ReadAt(const std::string& path, long long offset, std::size_t count) {
  std::string bytes(count, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const ssize_t n = ::pread(fd, bytes.data(), count, offset);
  ::close(fd);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}


// Sizes as stored: little-endian, big-endian (RIFX), and the 64-bit sizes of ds64.
inline std::string Le32(std::uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(n >> (8 * i));
  return s;
}

inline std::string Be32(std::uint32_t n) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>(n >> (8 * i));
  return s;
}

inline std::string Le64(std::uint64_t n) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>(n >> (8 * i));
  return s;
}

// A canonical 44-byte PCM header (16-bit stereo, 44100 Hz, frames of 4 bytes)
// whose data size field holds `sizeField`, followed by `payload`. Its RIFF size
// is `riffSize`; by default the one that ends the data chunk its size field
// states (36 for a size of 0, which a writer to a pipe leaves), so that a file
// whose data size is right has a right RIFF size too.
inline std::string Canonical(const std::string& sizeField, const std::string& payload,
                             std::optional<std::uint32_t> riffSize = std::nullopt) {
  std::uint64_t stated = 0;
  for (std::size_t i = 4; i-- > 0;) stated = stated << 8 | static_cast<unsigned char>(sizeField[i]);
  const auto riff = riffSize ? *riffSize : static_cast<std::uint32_t>(std::min<std::uint64_t>(36 + stated, 0xFFFFFFFF));
  return "RIFF" + Le32(riff) +
         std::string("WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00\x10\xb1\x02\x00\x04\x00\x10\x00"
                     "data", 32) +
         sizeField + payload;
}

// `file` with `bytes` in place of its own at `offset`.
inline std::string Patched(std::string file, std::size_t offset, const std::string& bytes) {
  return file.replace(offset, bytes.size(), bytes);
}

// A chunk: its ID, the body's length, the body, and a pad byte after an odd
// body unless `pad` is false.
inline std::string Chunk(const char* id, const std::string& body, bool pad = true) {
  return id + Le32(static_cast<std::uint32_t>(body.size())) + body + (pad && body.size() % 2 ? std::string(1, '\0') : "");
}

// A WAVE file of form `form` ("RIFF", "RF64", ...) holding `chunks`.
inline std::string Wave(const std::string& chunks, const char* form = "RIFF") {
  return form + Le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

inline std::string Le16(std::uint16_t n) { return std::string{static_cast<char>(n), static_cast<char>(n >> 8)}; }

// A "fmt " chunk: format tag, channels, block align and bits per sample (the
// rate 8000 Hz), and `extra` bytes of body after the first 16.
inline std::string Fmt(std::uint16_t tag, std::uint16_t channels, std::uint16_t align, std::uint16_t bits,
                       const std::string& extra = "") {
  return Chunk("fmt ", Le16(tag) + Le16(channels) + Le32(8000) + Le32(8000u * align) + Le16(align) + Le16(bits) + extra);
}

// 16-bit stereo PCM at 44100 Hz (frames of 4 bytes), and 8-bit mono PCM (frames of 1).
inline const std::string kFmt = Chunk("fmt ", B("\x01\x00\x02\x00\x44\xac\x00\x00\x10\xb1\x02\x00\x04\x00\x10\x00"));
inline const std::string kFmt8 = Fmt(1, 1, 1, 8);

// An RF64 file: ds64 (RIFF size, data size, sample count, no table), fmt, and a
// data chunk whose 32-bit size is `size32`, the marker by default. ds64's RIFF
// size states the file's end where the data chunk reaches it.
inline std::string Rf64(std::uint64_t dataSize, const std::string& audio, const char* form = "RF64",
                        std::uint32_t size32 = 0xFFFFFFFF, const std::string& fmt = kFmt) {
  const std::uint64_t riffSize = 4 + (8 + 28) + fmt.size() + 8 + dataSize;
  return Wave(Chunk("ds64", Le64(riffSize) + Le64(dataSize) + Le64(0) + Le32(0)) + fmt + "data" + Le32(size32) + audio,
              form);
}

struct RunOptions {
  std::string cwd;                 // empty: the test's own
  std::string stdinText;           // fed on standard input, which is then closed
  bool keepInputOpen = false;      // standard input stays open after stdinText, as a pipe whose writer waits
  // Fed once the program took all of stdinText and waits in read() for more: a
  // pipe whose writer sends its bytes in two pieces, the second after a pause.
  std::string stdinLater;
  long long fileSizeLimit = -1;    // when >= 0: RLIMIT_FSIZE, with SIGXFSZ at its default
  std::string stdoutPath;          // when set: standard output is this file (such as /dev/full)
  int stdoutFlags = O_WRONLY | O_CREAT | O_TRUNC;  // how stdoutPath is opened (O_RDONLY, O_PATH, ...)
  bool stdoutClosed = false;       // the program starts with no standard output at all
  bool stdoutReaderGone = false;   // standard output is a pipe whose reader has already closed it
  bool stderrReaderGone = false;   // standard error is a pipe whose reader has already closed it
  bool onePageOutput = false;      // standard output is a one-page pipe: the program runs at most a page ahead
  bool asNobody = false;           // run as user nobody (needs root; see CanRunAsNobody)
  bool dacOverride = false;        // with asNobody: with CAP_DAC_OVERRIDE in the effective set
  std::vector<std::string> prefix;  // words the program is started through (unshare, script, nohup)
  std::vector<std::pair<std::string, std::string>> env;  // set in the program's environment
  // When non-zero: standard output is a one-page pipe, so the program cannot run
  // far ahead of the reader, and it is killed (SIGKILL) once that many lines came.
  std::size_t killAfterLines = 0;
  // When non-zero: this signal is sent once, at the first of these that is set:
  // signalAfterLines lines came; (signalWhenOutputFull) standard output, a
  // one-page pipe left unread, is full and the program waits in write();
  // (signalWhenInputTaken) the program took all of stdinText and waits in read()
  // for more; signalWhenReadable has something to read. Reading goes on after
  // the signal. Where the awaited event has not come in kGiveUpMicros, the signal
  // is never sent: the test fails, saying what did not come, and the program is
  // killed, so that no test can hang.
  int signal = 0;
  std::size_t signalAfterLines = 0;
  bool signalWhenOutputFull = false;
  bool signalWhenInputTaken = false;
  int signalWhenReadable = -1;  // a descriptor (a fanotify group, a pipe)
  // After the signal, standard output is left unread until the program has
  // ended: a program that waits on it to write a line ends only by the signal.
  bool holdOutputAfterSignal = false;
  // Where the program has not ended kGiveUpMicros after the signal, the test
  // fails, saying so, and the program is killed and not waited for.
  bool killSoonAfterSignal = false;

  static RunOptions InDir(const std::string& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
  }
  static RunOptions WithInput(std::string text) {
    RunOptions o;
    o.stdinText = std::move(text);
    return o;
  }
  static RunOptions AsNobody(bool yes) {
    RunOptions o;
    o.asNobody = yes;
    return o;
  }
};

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  long maxRssKiB = 0;  // the program's peak resident memory
  bool signalSent = false;  // the signal of RunOptions was sent while the program ran
  bool endedUnread = false;  // with holdOutputAfterSignal: the program ended with its output unread
  long micros = 0;          // from the start to the end of the program's output
};

// How long the harness waits for an event that a signal waits for, or for the
// end of a program after its signal, before it fails the test: only so that no
// test can hang, and long enough for a program under valgrind on a busy machine.
inline constexpr long long kGiveUpMicros = 60'000'000;

// Whether the pipe that `fd` is an end of holds no bytes.
inline bool PipeEmpty(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n == 0;
}

inline bool CanRunAsNobody() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// Whether process `pid` waits inside system call `number` (from /proc/PID/syscall).
inline bool InSystemCall(pid_t pid, long number) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long now = -1;
  return static_cast<bool>(in >> now) && now == number;
}

// Runs `program` with `args` and collects its standard output and error.
inline Result RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& opt = {}) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that stops reading its input must not kill the test
  std::vector<std::string> words;
  if (opt.asNobody) {
    words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (opt.dacOverride) words.insert(words.end(), {"--inh-caps=+dac_override", "--ambient-caps=+dac_override"});
  }
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The environment is built before fork: the child of a threaded test may only
  // call async-signal-safe functions.
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const bool replaced = std::any_of(opt.env.begin(), opt.env.end(), [&](const auto& kv) {
      return entry.substr(0, entry.find('=')) == kv.first;
    });
    if (!replaced) envText.emplace_back(entry);
  }
  for (const auto& [name, value] : opt.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (opt.killAfterLines || opt.signalWhenOutputFull || opt.onePageOutput) ::fcntl(out[0], F_SETPIPE_SZ, 4096);
  int stdoutFd = out[1];
  const auto readerGone = [] {
    int gone[2];
    if (::pipe2(gone, O_CLOEXEC)) throw std::runtime_error("pipe");
    ::close(gone[0]);
    return gone[1];
  };
  if (!opt.stdoutPath.empty()) {
    stdoutFd = ::open(opt.stdoutPath.c_str(), opt.stdoutFlags | O_CLOEXEC, 0644);
    if (stdoutFd < 0) throw std::runtime_error("cannot open " + opt.stdoutPath);
  } else if (opt.stdoutReaderGone) {
    stdoutFd = readerGone();
  }
  const int stderrFd = opt.stderrReaderGone ? readerGone() : err[1];
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The program starts as from a shell: every signal at its default (the
    // harness ignores SIGPIPE, and a child would inherit that) and none blocked;
    // and it leaves no core file.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::dup2(in[0], 0);
    if (opt.stdoutClosed) {
      ::close(1);
    } else {
      ::dup2(stdoutFd, 1);
    }
    ::dup2(stderrFd, 2);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(126);
    if (opt.fileSizeLimit >= 0) {
      const auto bytes = static_cast<rlim_t>(opt.fileSizeLimit);
      const rlimit limit{bytes, bytes};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (stdoutFd != out[1]) ::close(stdoutFd);
  if (stderrFd != err[1]) ::close(stderrFd);

  Result r;
  std::string input = opt.stdinText;
  bool laterPending = !opt.stdinLater.empty();
  std::size_t fed = 0;
  int inFd = in[1];
  if (input.empty() && !opt.keepInputOpen && !laterPending) {
    ::close(inFd);
    inFd = -1;
  }
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  };
  const auto lines = [&] { return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')); };
  bool outOpen = true, errOpen = true, killed = false, signalled = false, ended = false, gaveUp = false;
  int ws = 0;
  rusage usage{};
  long long signalledAt = 0;
  const auto sendSignal = [&] {
    signalled = true;
    signalledAt = elapsed();
    r.signalSent = ::kill(pid, opt.signal) == 0;
  };
  // No test hangs: where what is awaited has not come in kGiveUpMicros, the
  // test fails with its cause and the program is killed.
  const auto giveUp = [&](const std::string& cause) {
    ADD_FAILURE() << cause << " in " << kGiveUpMicros / 1'000'000 << " s; the program was killed";
    ::kill(pid, SIGKILL);
    killed = true;
    gaveUp = true;
  };
  const bool awaitsEvent = opt.signalWhenOutputFull || opt.signalWhenInputTaken || opt.signalWhenReadable >= 0;
  char buf[65536];
  while (outOpen || errOpen) {
    const bool signalPending = opt.signal && !signalled && !gaveUp;
    // While the program is to fill its output, that output is left unread; and
    // after the signal, where asked, until the program has ended.
    const bool holdAfter = signalled && opt.holdOutputAfterSignal && !ended && !killed;
    const bool holdOutput = (signalPending && opt.signalWhenOutputFull) || holdAfter;
    const bool feeding = inFd >= 0 && fed < input.size();
    const bool watchReady = signalPending && opt.signalWhenReadable >= 0;
    pollfd fds[4] = {{outOpen && !holdOutput ? out[0] : -1, POLLIN, 0},
                     {errOpen ? err[0] : -1, POLLIN, 0},
                     {feeding ? inFd : -1, POLLOUT, 0},
                     {watchReady ? opt.signalWhenReadable : -1, POLLIN, 0}};
    int timeout = -1;
    if ((signalPending && awaitsEvent) || laterPending) timeout = 1;
    if (holdOutput || (signalled && opt.killSoonAfterSignal && !ended && !killed)) timeout = 1;
    const int ready = ::poll(fds, 4, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    const bool inputTaken = inFd >= 0 && fed == input.size() && PipeEmpty(inFd);
    if (laterPending && !gaveUp && inputTaken && InSystemCall(pid, SYS_read)) {
      input += opt.stdinLater;
      laterPending = false;
    } else if (laterPending && !gaveUp && elapsed() > kGiveUpMicros) {
      giveUp("the program did not come to wait for the rest of its input");
    }
    if (signalPending && ((watchReady && fds[3].revents) ||
                          (opt.signalWhenOutputFull && InSystemCall(pid, SYS_write)) ||
                          (opt.signalWhenInputTaken && inputTaken && InSystemCall(pid, SYS_read)))) {
      sendSignal();
    } else if (signalPending && awaitsEvent && elapsed() > kGiveUpMicros) {
      giveUp(opt.signalWhenOutputFull ? "the program did not come to wait on its full standard output"
             : opt.signalWhenInputTaken ? "the program did not come to wait for more input"
                                        : "the descriptor the signal waits for had nothing to read");
    }
    if (holdAfter && ::wait4(pid, &ws, WNOHANG, &usage) == pid) {
      ended = true;
      r.endedUnread = true;
    }
    if (signalled && opt.killSoonAfterSignal && !ended && !killed && elapsed() - signalledAt > kGiveUpMicros) {
      giveUp("the program had not ended after signal " + std::to_string(opt.signal));
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        if (i == 0 && opt.killAfterLines && !killed && lines() >= opt.killAfterLines) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
        if (i == 0 && opt.signal && opt.signalAfterLines && !signalled && lines() >= opt.signalAfterLines) {
          sendSignal();
        }
      } else {
        ::close(fds[i].fd);
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
    if (feeding && fds[2].revents) {
      const ssize_t n = ::write(inFd, input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || (fed == input.size() && !opt.keepInputOpen && !laterPending)) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  r.micros = static_cast<long>(elapsed());
  if (outOpen) ::close(out[0]);
  if (errOpen) ::close(err[0]);
  if (inFd >= 0) ::close(inFd);
  if (!ended) ::wait4(pid, &ws, 0, &usage);
  r.maxRssKiB = usage.ru_maxrss;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// WAVLEN_WRAPPER, when set, is a command (absolute path first, words split at
// spaces) that the program is run under, such as a valgrind command line.
inline std::vector<std::string> Wrapper() {
  std::vector<std::string> words;
  const char* text = std::getenv("WAVLEN_WRAPPER");
  for (std::string_view rest = text ? text : ""; !rest.empty();) {
    const auto cut = std::min(rest.find(' '), rest.size());
    if (cut) words.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  return words;
}

#ifdef WAVLEN_BINARY
// The build folder may be closed to other users: user nobody runs a copy of the
// program from a scratch folder open to all.
inline std::string BinaryFor(const RunOptions& opt) {
  if (!opt.asNobody) return WAVLEN_BINARY;
  static const TempDir dir;
  static const std::string copy = [] {
    const std::string path = dir / "wavlen_32bit";
    fs::copy_file(WAVLEN_BINARY, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }();
  return copy;
}

// Runs the built wavlen_32bit with `args` (under WAVLEN_WRAPPER, when set),
// started through opt.prefix.
inline Result Tool(const std::vector<std::string>& args, const RunOptions& opt = {}) {
  std::vector<std::string> words = opt.prefix;
  const auto wrapper = Wrapper();
  words.insert(words.end(), wrapper.begin(), wrapper.end());
  if (words.empty()) return RunProgram(BinaryFor(opt), args, opt);
  words.push_back(BinaryFor(opt));
  words.insert(words.end(), args.begin(), args.end());
  Result r = RunProgram(words.front(), {words.begin() + 1, words.end()}, opt);
  if (wrapper.empty()) return r;
  // valgrind's own notes stand on lines that begin "--PID--": the one that says
  // it does not know openat2 (the program then walks the path itself) is the
  // wrapper's, not the program's. Its error reports ("==PID==") stay.
  std::string err;
  for (std::size_t at = 0; at < r.err.size();) {
    const std::size_t end = std::min(r.err.find('\n', at), r.err.size() - 1) + 1;
    const std::string_view line = std::string_view(r.err).substr(at, end - at);
    const std::size_t digits = line.find_first_not_of("0123456789", 2);
    const bool note = line.starts_with("--") && digits > 2 && digits != std::string_view::npos &&
                      line.substr(digits).starts_with("-- ");
    if (!note) err += line;
    at = end;
  }
  r.err = err;
  return r;
}
#endif

// The kernel's lease-break time, set for a test and put back after it. It is
// the whole machine's: tests that set it run one at a time (a lock on a file in
// /tmp, held from before the time is read until it is put back), though ctest
// runs test programs side by side.
class LeaseBreakTime {
 public:
  static constexpr const char* kPath = "/proc/sys/fs/lease-break-time";
  LeaseBreakTime() : lock_(TakeLock()), before_(ReadFile(kPath)) {}
  ~LeaseBreakTime() {
    if (!before_.empty()) Set(before_);
    if (lock_ >= 0) ::close(lock_);
  }
  LeaseBreakTime(const LeaseBreakTime&) = delete;
  LeaseBreakTime& operator=(const LeaseBreakTime&) = delete;
  static bool Set(const std::string& seconds) {
    const int fd = ::open(kPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool set = ::write(fd, seconds.data(), seconds.size()) == static_cast<ssize_t>(seconds.size());
    ::close(fd);
    return set;
  }
  bool known() const { return !before_.empty(); }

 private:
  static int TakeLock() {
    const int fd = ::open("/tmp/wavlen-tests-lease-break-time.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    return fd;
  }

  int lock_;
  std::string before_;
};

inline int gLeaseFd = -1;
inline int gAskedFd = -1;

// A process that holds a lease on `path` until it ends: one that answers lets
// go when asked (SIGIO); one that never answers keeps it, and writes a byte to
// asked() each time it is asked.
class LeaseHolder {
 public:
  LeaseHolder(const std::string& path, int lease, bool answers) {
    int ready[2], asked[2];
    if (::pipe(ready) != 0 || ::pipe(asked) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(asked[0]);
      ::alarm(120);  // never left behind
      gAskedFd = asked[1];
      struct sigaction onAsked {};
      onAsked.sa_handler = answers ? [](int) { ::_exit(::fcntl(gLeaseFd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 3); }
                                   : [](int) {
                                       if (::write(gAskedFd, "a", 1) != 1) ::_exit(4);
                                     };
      ::sigaction(SIGIO, &onAsked, nullptr);
      gLeaseFd = ::open(path.c_str(), lease == F_WRLCK ? O_RDWR : O_RDONLY);
      if (gLeaseFd < 0 || ::fcntl(gLeaseFd, F_SETLEASE, lease) != 0) ::_exit(2);
      if (::write(ready[1], "y", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ::close(asked[1]);
    asked_ = asked[0];
    char y = 0;
    leased_ = pid_ > 0 && ::read(ready[0], &y, 1) == 1;
    ::close(ready[0]);
  }
  ~LeaseHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
      // Its bound, only so that it is never left behind, let the lease go.
      if (WIFSIGNALED(ws) && WTERMSIG(ws) == SIGALRM) ADD_FAILURE() << "the lease holder was still needed after 120 s";
    }
    if (asked_ >= 0) ::close(asked_);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  bool leased() const { return leased_; }
  int asked() const { return asked_; }

 private:
  pid_t pid_ = -1;
  int asked_ = -1;
  bool leased_ = false;
};

}  // namespace support
