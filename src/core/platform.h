// The few operating-system calls the portable code needs for files: files by
// descriptor, folders, the local time and the per-user data folder. One
// implementation per platform (platform_posix.cpp, platform_windows.cpp); the
// rooms above core reach files through these too (the outbox's journal, the
// job-file readers' descriptors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelvu::platform {

// Opens a file for appending, creating it (mode 0600 where modes exist), not
// inherited by child processes; -1 on failure.
int openAppend(const std::filesystem::path& path);
// Like openAppend, but never through a link in the file's place, and the file
// is left with exactly mode 0600 (also one made earlier under another umask).
int openAppendPrivate(const std::filesystem::path& path);
// Creates a file that must not exist yet, for writing, with exactly mode 0600
// (whatever the umask), not following a link in its place; -1 on failure.
int createNew(const std::filesystem::path& path);
// Writes up to n bytes once (retried when interrupted); the count written,
// or a value below 1 on failure.
long long writeSome(int fd, const char* data, std::size_t n);
// Writes all of data; false when a write fails (errno tells why).
bool writeAll(int fd, std::string_view data);
// Reads up to n bytes once (retried when interrupted); the count read, 0 at
// the end of the file, or a value below 0 on failure (errno tells why).
long long readSome(int fd, char* buf, std::size_t n);
// Flushes the file's data and metadata to the disk.
bool syncFile(int fd);
// Flushes the file's data to the disk, with only the metadata needed to read
// it back (its size): what an appended line needs.
bool syncData(int fd);
bool closeFile(int fd);
// The file's size; -1 when it cannot be told.
std::int64_t fileSize(int fd);
// Cuts the file (or extends it with zeros) to size bytes; false on failure,
// and the file's length is then not known.
bool truncateFile(int fd, std::int64_t size);
// Flushes a folder's entries (a rename in it) to the disk where the platform
// needs it; failures are ignored.
void syncFolder(const std::filesystem::path& dir);
// Opens a file for reading bytes (std::fopen's "rb"); errno tells why not.
std::FILE* openForReading(const std::filesystem::path& path);

// Copies text to the standard error stream; a program without one loses it.
void writeToStderr(const std::string& text);

// The local time of t, and the local zone's offset from UTC at t in seconds.
std::tm localTime(std::time_t t);
long localOffsetSeconds(std::time_t t);

// Creates dir and every missing parent, with mode 0700 where modes exist.
// Existing folders keep their mode. Errors are ignored: later file operations
// report them.
void makePrivateFolders(const std::filesystem::path& dir);
// The folder under which the program's data folder is made for this user
// ("LOCALAPPDATA" on Windows; XDG_DATA_HOME, else ~/.local/share, elsewhere);
// empty when none is known.
std::filesystem::path userDataBase();

}  // namespace pelvu::platform
