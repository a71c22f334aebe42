// What differs between Linux (and macOS) and Windows, for the desk, the
// service and the tool: owner-only files, durable replaces, randomness and
// processes (the rule of the default folders is config/folders.hpp's).
// platform_posix.cpp and platform_win32.cpp hold the two sides, so that no
// other file of theirs needs an #ifdef for these.
//
// Files that hold guest data, card images or keys are the owner's alone: on
// Linux and macOS by their mode (0600, folders 0700), whatever the umask; on
// Windows by an access list of the user, SYSTEM and the administrators that
// inherits nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kelbra::util {

// --- Owner-only files and folders

// Creates the folder and its missing parents owner-only. A folder that
// exists is left as it is, unless restrict_existing (the service's own state
// folder).
bool make_private_folder(const std::filesystem::path& folder, std::error_code& ec, bool restrict_existing = false);

// std::fopen(file, mode) for writing ("ab", "wb"); a file it creates is
// owner-only from its first byte. Its folder must exist.
std::FILE* open_private(const std::filesystem::path& file, const char* mode);

// Creates the file empty and owner-only unless it exists (SQLite then opens
// it, and gives its -wal and -shm files the same mode); false when it could
// not be created.
bool create_private(const std::filesystem::path& file);

// Nothing when only its owner (and, on Windows, the system and the
// administrators) may read the file; otherwise who else may, e.g. "group or
// other users" or "Users". Also nothing for a file that cannot be opened:
// reading it then says so.
std::optional<std::string> readable_by_others(const std::filesystem::path& file);

// The command that makes the file private, for a message to whoever set it up.
std::string private_command(const std::string& file);

// --- Durable files

// What was already handed to the system (fflush) goes to the disk itself.
bool flush_to_disk(std::FILE* file);

// A handle of one's own on a file that another handle writes (SQLite's on
// its log): flushing through it holds none of that writer's locks, so writes
// go on meanwhile and the next flush covers them.
class FlushHandle {
 public:
  FlushHandle() = default;
  FlushHandle(const FlushHandle&) = delete;
  FlushHandle& operator=(const FlushHandle&) = delete;
  ~FlushHandle() { close(); }

  // Opens the file unless open already; false when it cannot be.
  bool open(const std::filesystem::path& file);
  void close();
  // What any handle wrote to the file goes to the disk itself.
  bool flush() const;

 private:
  std::intptr_t handle_ = -1;  // a descriptor or a HANDLE
};

// Renames from over to, and the rename itself reaches the disk; false (and
// from left as it was) when it could not be done.
bool replace_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// The file's new contents, owner-only, in one step: a reader sees the old
// text or the new, never a part, whenever the computer stops. Written to a
// file beside it, flushed to the disk, then renamed over it.
bool write_durably(const std::filesystem::path& file, std::string_view text);

// current becomes archive and next becomes current, so that at every moment
// a file named current holds a whole version.
bool replace_keeping(const std::filesystem::path& current, const std::filesystem::path& next,
                     const std::filesystem::path& archive);

// What tells one version of a file from the next, from one look at it: its
// time to the finest the system keeps, and its size; nothing for no file.
struct FileStamp {
  std::int64_t time = 0;
  std::int64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

// --- Randomness

// Fills bytes from the system's own generator (getrandom, BCryptGenRandom),
// never a seeded one: tokens and session ids come from here. Throws
// std::system_error in the rare case the system cannot give any.
void random_bytes(std::span<std::uint8_t> bytes);

// Overwrites a secret (a key, a file of keys) with zeros in a way the
// compiler does not leave out as a store never read.
void wipe_secret(void* data, std::size_t size);

// --- This computer and its processes

// The folder of the running program (kelbra.exe's, kelbra's), or nothing
// when the system cannot say.
std::optional<std::filesystem::path> program_folder();

// The machine's shared application data folder: on Windows C:\ProgramData as
// the shell knows it, which is where an installer puts it (a service's
// environment may name another: Wine gives its services C:\users\Public),
// %ProgramData% only when the shell cannot say. Empty when unknown, and on
// Linux and macOS, which have none.
std::filesystem::path machine_data_folder();

inline constexpr bool kWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

// The computer's name, or "desk" when it has none.
std::string host_name();

std::int64_t current_process_id();

// Whether a process of that id runs now (one of another user included).
bool process_alive(std::int64_t pid);

// What tells this run of the computer from the one before: Linux's boot id,
// on Windows "started:" and the second it started (which moves with clock
// corrections; same_boot() allows for that).
std::string boot_identity();
// Whether two boot_identity() texts name the same boot; an empty one (not
// known) never does.
bool same_boot(const std::string& a, const std::string& b);

// Whether stdout or stderr (or another stream) is a terminal.
bool is_terminal(std::FILE* stream);

// Makes the terminal behind stream act on escape sequences ("\x1b[K"),
// where it must be told to (a Windows console: its virtual-terminal
// processing, Windows 10 and later); false where it does not, and a line is
// then cleared by writing spaces over it.
bool enable_escape_sequences(std::FILE* stream);

// While one lives, Ctrl-C (and on Windows Ctrl-Break, or the console's
// close) is noted instead of ending the program, so that a wait can end
// cleanly; one at a time.
class InterruptCatch {
 public:
  InterruptCatch();
  ~InterruptCatch();
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;
  // Whether Ctrl-C came since this one was made.
  bool caught() const;
};

// Takes as many open files as the hard limit allows (connections count as
// files on Linux and macOS; Windows has no such limit for sockets). A warning
// to log when the limit could not be raised, else nothing.
std::optional<std::string> raise_open_file_limit();

// Opens the link in the user's browser, without a shell, so that nothing in
// it is run; false when no browser could be started.
bool open_in_browser(const std::string& url);

// Whether a listening socket takes the address while old connections to it
// linger (after a restart). On Windows the same option would let a second
// program take the port as well, so it is never set there.
#ifdef _WIN32
inline constexpr bool kReuseListeningAddress = false;
#else
inline constexpr bool kReuseListeningAddress = true;
#endif

}  // namespace kelbra::util
