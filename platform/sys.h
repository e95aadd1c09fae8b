// The system calls the program makes, one wrapper each. Every wrapper returns the call's
// result or the errno it failed with (never -1 with errno to look up later), so a caller
// cannot read a stale errno. EINTR is retried where a retry is harmless: open, read, write,
// pwrite, recv, send, accept, getrandom and poll (a call interrupted before it did anything). It is never
// retried for close (Linux has released the descriptor already; a retry could close a number
// reused meanwhile) nor for connect (the attempt goes on in the background; a second call
// answers EALREADY). Any thread may call them.
// The header names no system type and includes no system header: the layers above get the few
// constants they need under the names below, and only platform/ sees <fcntl.h> and the rest.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio> // SEEK_SET, SEEK_CUR, SEEK_END for Sys_Lseek
#include <string>

#include "platform/result.h"

struct sockaddr;
struct pollfd;

namespace platform {

// The flags of Sys_Open (sys.cpp checks them against the system's O_ values).
inline constexpr int Open_Read_Only = 00;
inline constexpr int Open_Write_Only = 01;
inline constexpr int Open_Read_Write = 02;
inline constexpr int Open_Create = 0100;
inline constexpr int Open_No_Tty = 0400;
inline constexpr int Open_Truncate = 01000;
inline constexpr int Open_Append = 02000;
inline constexpr int Open_Non_Block = 04000;
inline constexpr int Open_Close_On_Exec = 02000000;
// A file's permission bits (mode_t).
using TSys_Mode = uint32_t;
// A position in a file (off_t).
using TSys_Offset = int64_t;

// Any value of errno that a failed call left; a call that fails without one counts as EIO.
int Errno_Of_Failure();

TSys_Result<int> Sys_Open(const char *path, int flags, TSys_Mode mode = 0);
// 0 or the errno of close(); the descriptor is gone either way.
int Sys_Close(int fd);

// One read / write / positioned write: the count it took, which may be short.
TSys_Result<size_t> Sys_Read(int fd, void *data, size_t size);
TSys_Result<size_t> Sys_Write(int fd, const void *data, size_t size);
TSys_Result<size_t> Sys_Pwrite(int fd, const void *data, size_t size, TSys_Offset offset);

// Reads until size bytes are in or the end of the file: the count read, or the error of the
// read that failed (what came before it is in data).
TSys_Result<size_t> Sys_Read_Up_To(int fd, void *data, size_t size);
// The same from offset on, without moving the descriptor's position.
TSys_Result<size_t> Sys_Pread_Up_To(int fd, void *data, size_t size, TSys_Offset offset);
// Writes the rest again after a short write until all is out: 0, or the errno of the write that
// failed (ENOSPC for one that took nothing). Part of the data may be on disk after a failure.
int Sys_Write_All(int fd, const void *data, size_t size);
int Sys_Pwrite_All(int fd, const void *data, size_t size, TSys_Offset offset);

// What a look-up of a path or descriptor tells: which file it is, its size and its kind.
enum class TSys_File_Kind { Regular, Directory, Other };
struct TSys_File_Info {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    TSys_File_Kind Kind = TSys_File_Kind::Other;
    // Names the file has (0 once it was removed while still open).
    uint64_t Links = 0;
};
// stat (following links), lstat (the link itself) and fstat.
TSys_Result<TSys_File_Info> Sys_Stat(const char *path);
TSys_Result<TSys_File_Info> Sys_Lstat(const char *path);
TSys_Result<TSys_File_Info> Sys_Fstat(int fd);
// The new position of the descriptor (whence: SEEK_SET, SEEK_CUR, SEEK_END).
TSys_Result<int64_t> Sys_Lseek(int fd, int64_t offset, int whence);
// 0 or the errno of the call.
int Sys_Rename(const char *from, const char *to);
// rename that never replaces what is at to (EEXIST then); where the file system cannot promise
// that, a rename made only when nothing was found at to a moment before.
int Sys_Rename_No_Replace(const char *from, const char *to);
int Sys_Unlink(const char *path);
int Sys_Ftruncate(int fd, int64_t size);
// Waits until the file's bytes are on the disk (fdatasync).
int Sys_Fdatasync(int fd);
// Claims the blocks of the range (posix_fallocate): 0 or its error, EOPNOTSUPP or EINVAL where
// the file system cannot claim them ahead.
int Sys_Fallocate(int fd, int64_t offset, int64_t length);
// The path with every link and "." or ".." resolved (realpath).
TSys_Result<std::string> Sys_Realpath(const char *path);
// What a symbolic link holds (readlink); EINVAL when path is no link.
TSys_Result<std::string> Sys_Readlink(const char *path);
// The machine name of uname ("x86_64", "aarch64", ...).
TSys_Result<std::string> Sys_Machine();

TSys_Result<size_t> Sys_Recv(int fd, void *data, size_t size, int flags);
TSys_Result<size_t> Sys_Send(int fd, const void *data, size_t size, int flags);
// A connection taken from a listening socket: its descriptor.
TSys_Result<int> Sys_Accept(int fd, sockaddr *address, uint32_t *length, int flags);
// 0 or the errno of connect(), EINPROGRESS and EINTR included: for a non-blocking socket both
// mean that the attempt goes on and its end is told by the socket becoming writable.
int Sys_Connect(int fd, const sockaddr *address, uint32_t length);

// The number of ready descriptors, 0 on time-out. An interrupted wait goes on for the time that
// is left of timeout_ms (a negative timeout waits for ever).
TSys_Result<int> Sys_Poll(pollfd *fds, unsigned long count, int timeout_ms);
// Waits until fd can be read (or written) without blocking, or timeout_ms has passed: whether
// it can; an error or a hang-up counts as ready, so that the following call tells it.
enum class TSys_Wait_For { Read, Write };
TSys_Result<bool> Sys_Wait_Ready(int fd, TSys_Wait_For what, int timeout_ms);

// Up to size random bytes from the kernel: the count it gave.
TSys_Result<size_t> Sys_Getrandom(void *data, size_t size);

// A shared, writable mapping of the first size bytes of an open file (opened for reading and
// writing): what is copied into it is the file's content for every reader at once, as after a
// write, and stays there when the process is killed.
TSys_Result<void *> Sys_Map_Shared(int fd, size_t size);
void Sys_Unmap(void *address, size_t size);
// Copies into a mapping from Sys_Map_Shared. False when a page there is no longer backed by the
// file (it was cut short meanwhile, or a disk without room could not give a hole its block): part
// of the data may have been copied, and the caller writes it the ordinary way to learn why.
bool Sys_Copy_To_Mapping(void *to, const void *from, size_t size);

// Change notification for paths (non-blocking, closed on exec); its events are read with Sys_Read.
TSys_Result<int> Sys_Inotify_Init();
// The watch descriptor of path for the events in mask.
TSys_Result<int> Sys_Inotify_Add_Watch(int fd, const char *path, uint32_t mask);
void Sys_Inotify_Rm_Watch(int fd, int watch);

// A readiness set (closed on exec): descriptors added for input, their user data reported back.
TSys_Result<int> Sys_Epoll_Create();
// 0 or the errno of the change; events is ignored for removal.
int Sys_Epoll_Add(int ep, int fd, uint32_t events, uint64_t data);
int Sys_Epoll_Remove(int ep, int fd);
struct TSys_Ready {
    uint32_t Events;
    uint64_t Data;
};
// Up to count ready entries without waiting: how many were written to ready.
TSys_Result<int> Sys_Epoll_Ready(int ep, TSys_Ready *ready, int count);

} // namespace platform
