// SPDX-License-Identifier: Apache-2.0
// File access for the whole system: safe whole-file reads, atomic writes, folders,
// listings, and the user's XDG folders that stand in for the macOS library folders.
//
// Errors: failures of system calls use the POSIX domain with errno as code; a file
// over the caller's size limit is NSCocoaErrorDomain 263 (file too large); a file
// that changes size while it is read, or is not a regular file, is
// NSCocoaErrorDomain 256 (read failure). Every file error carries the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"

struct sockaddr_un;

namespace ns {

inline constexpr std::int64_t kFileReadUnknownError = 256;
inline constexpr std::int64_t kFileReadTooLargeError = 263;
inline constexpr std::int64_t kFileWriteUnknownError = 512;

struct ReadOptions {
    // Files larger than this are refused before anything is read.
    std::size_t maxSize = std::size_t{1} << 30;
    // Refuse a symbolic link as the last path component (O_NOFOLLOW).
    bool noFollow = false;
};

// Reads a regular file whole: open (O_NOFOLLOW when asked, never blocking on a FIFO),
// fstat of the opened descriptor, read() to the size fstat gave; no mmap, so a file
// truncated by another process cannot fault the reader. A file whose size differs
// from the fstat size when reading ends is refused.
std::optional<Bytes> readFile(const std::string& path, qx::Error* error, ReadOptions options = {});
std::optional<std::string> readTextFile(const std::string& path, qx::Error* error, ReadOptions options = {});

// Writes into a new temporary file in the same folder, fsyncs it, sets the
// permissions and renames it over `path`, then fsyncs the folder. Readers see the old
// or the new content, never a mixture; on failure the temporary file is removed and
// the old file is untouched. A writer that is killed cannot remove its temporary
// file: each write first removes the temporaries of the same target that earlier,
// dead writers left (each writer holds a lock on its own until the rename, so a
// write in progress elsewhere keeps its file).
bool writeFileAtomically(const std::string& path, const void* bytes, std::size_t length, qx::Error* error,
                         mode_t permissions = 0644);
inline bool writeFileAtomically(const std::string& path, const Bytes& bytes, qx::Error* error,
                                mode_t permissions = 0644) {
    return writeFileAtomically(path, bytes.data(), bytes.size(), error, permissions);
}
inline bool writeFileAtomically(const std::string& path, std::string_view text, qx::Error* error,
                                mode_t permissions = 0644) {
    return writeFileAtomically(path, text.data(), text.size(), error, permissions);
}
// The same without either fsync: readers still see the old or the new content,
// and the new content outlives the process, but not a crash of the system. For a
// last write at exit that must not wait for a slow disk.
bool writeFileAtomicallyUnflushed(const std::string& path, std::string_view text, qx::Error* error,
                                  mode_t permissions = 0644);

namespace testing {
// Arms one failure of the next atomic write in this process: it puts at most
// `bytes` bytes of its content into the temporary file, then fails with EIO as a
// full disk would, so that tests see what a failed write leaves behind.
void failNextAtomicWrite(std::size_t bytes);
}  // namespace testing

// Creates the folder (and its missing parents when `intermediates`); an existing
// folder is success. New folders get `permissions`; existing ones are left alone.
bool createDirectory(const std::string& path, bool intermediates, qx::Error* error, mode_t permissions = 0755);
// A real folder of this user that nobody else can enter (for sockets and locks):
// created 0700 with its parents when missing, closed to others when it exists; a
// link, a file or a folder of another user is refused.
bool preparePrivateDirectory(const std::string& path, qx::Error* error);
// The address of a local socket at `path`; false when the path is too long for one.
bool fillUnixSocketAddress(const std::string& path, sockaddr_un* address);
// Removes a file, a symbolic link or an empty folder; a missing path is success.
bool removeItem(const std::string& path, qx::Error* error);

struct FileInfo {
    std::string name;  // last path component
    bool isDirectory = false;
    bool isSymbolicLink = false;
    bool isRegularFile = false;
    std::uint64_t size = 0;
    double modificationTime = 0;  // Unix seconds
    std::uint64_t fileNumber = 0;  // inode
};
// Information on the path itself (a symbolic link is not followed).
std::optional<FileInfo> fileInfo(const std::string& path, qx::Error* error);
bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);
// The entries of a folder ("." and ".." left out; hidden names only when asked),
// sorted by name. Symbolic links are reported, not followed.
std::optional<std::vector<FileInfo>> contentsOfDirectory(const std::string& path, qx::Error* error,
                                                         bool includeHidden = false);

// Joins path components with exactly one '/'.
std::string appendPathComponent(std::string_view base, std::string_view component);
std::string lastPathComponent(std::string_view path);
std::string deletingLastPathComponent(std::string_view path);
// The extension without the dot ("cube"), empty when none.
std::string pathExtension(std::string_view path);

// The user's folders. Environment values are used only when they are absolute paths
// (as the XDG rules ask); otherwise the default under the home folder applies.
std::string homeDirectory();         // $HOME, else the password database
std::string userDataDirectory();     // $XDG_DATA_HOME, ~/.local/share   (Application Support)
std::string userCacheDirectory();    // $XDG_CACHE_HOME, ~/.cache        (Caches)
std::string userConfigDirectory();   // $XDG_CONFIG_HOME, ~/.config      (Preferences)
std::string userStateDirectory();    // $XDG_STATE_HOME, ~/.local/state  (Logs)
// $XDG_VIDEOS_DIR, else XDG_VIDEOS_DIR in <config>/user-dirs.dirs (read as text,
// "$HOME/..." or an absolute path), else ~/Videos                    (Movies)
std::string userVideosDirectory();
// $XDG_RUNTIME_DIR when it is an absolute path, else empty.
std::string userRuntimeDirectory();
// $TMPDIR when absolute, else /tmp.
std::string temporaryDirectory();

}  // namespace ns
