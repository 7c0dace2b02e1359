// The only door to the operating system. Narrow, plain functions with one
// meaning each, so that another system can implement this header beside the
// POSIX source. Functions that fail leave the reason in last_error().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tth::platform {

// The calling thread's last OS error value (errno on POSIX).
int last_error();
void set_last_error(int code);

// Writes the system's message text for code into buf, without any line end,
// and returns its length. Returns 0 (buf unspecified) when the system has no
// text for code or the text and its terminator do not fit in cap bytes.
size_t error_message(int code, char* buf, size_t cap);

// Opens an existing file for untranslated reading; the descriptor is not
// inherited by child processes. Returns the descriptor, or -1.
int fd_open_read(const char* name);

// fd_open_read for a name in UTF-8, opened through its UTF-16 form where the
// system's names are UTF-16 (Windows); elsewhere the same as fd_open_read. A
// name that is not valid UTF-8 there fails with error_bad_name().
int fd_open_read_utf8(const char* name);

// The error value for a name that cannot be turned into the system's form.
int error_bad_name();

// Closes a descriptor: 0, or -1.
int fd_close(int fd);

// Reads at most count bytes: their number, 0 at the end, or -1. May return
// fewer than asked before the end; an interrupted call is retried.
int32_t fd_read(int fd, void* buf, uint32_t count);

// Reads at most count bytes at offset: their number, 0 at or past the end, or
// -1 (also for pipes). May return fewer than asked before the end; an
// interrupted call is retried. Safe to call from several threads on one
// descriptor. POSIX leaves the descriptor's position alone; Windows cannot
// and leaves it behind the bytes read, so do not mix these with fd_read on
// one descriptor.
int32_t fd_pread(int fd, void* buf, uint32_t count, uint64_t offset);

// fd_pread of what the system holds in memory already, without waiting for
// a disk: the bytes read, or -1 when some of them would need the disk, or
// where the system cannot say (then nothing is read).
int32_t fd_pread_cached(int fd, void* buf, uint32_t count, uint64_t offset);

// The number of online processors, at least 1.
unsigned online_processors();

// The number of processors this process may run on (its affinity mask), at
// least 1: what "every processor" means for the threads it starts.
unsigned usable_processors();

// The size of the regular file behind fd: 0, or -1 (also for pipes, devices
// and directories, whose size says nothing about what a read delivers).
int fd_size(int fd, uint64_t* size);

// 1 when the regular file behind fd says a size that its content need not
// have, as those of /sys do (a page, on no block of the disk, holding a few
// bytes): what it holds is read to its end. 0 otherwise, also on failure.
int fd_size_unsure(int fd);

// The position of a seekable descriptor, where its next read starts: 0, or
// -1 (pipes and terminals have none).
int fd_position(int fd, uint64_t* position);

// Moves a seekable descriptor to position: 0, or -1.
int fd_seek(int fd, uint64_t position);

// The untranslated mode, the one a descriptor must be in to deliver its bytes
// unchanged.
constexpr int MODE_BINARY = 0x8000;

// Puts fd in mode (MODE_BINARY or a value an earlier call returned) and returns
// its former mode, or -1 when fd is no open descriptor. Where there is no text
// mode this only validates fd and reports MODE_BINARY.
int fd_set_mode(int fd, int mode);

// Creates name for writing untranslated, only if it does not exist yet: the
// stream, or null (errno says why, EEXIST for a name already taken).
std::FILE* file_create_new(const char* name);

// File mapping. A file and its mapping are OS handles held in an intptr_t;
// 0 is never a valid mapping, so it can stand for "none".

// The alignment that view offsets must have (the page size on POSIX, the
// allocation granularity on Windows).
uint32_t map_granularity();

// Opens an existing file for reading and mapping, not inherited by child
// processes: the handle, or -1.
intptr_t file_open_read(const char* name);

// The file's current size in bytes: 0, or -1.
int file_size(intptr_t file, uint64_t* size);

// Closes a file handle: 0, or -1.
int file_close(intptr_t file);

// A read-only mapping of the whole (non-empty) file: the handle, or 0.
intptr_t mapping_create(intptr_t file);

void mapping_close(intptr_t mapping);

// A read-only view of length bytes at offset, a multiple of the granularity,
// all inside the file: its address, or null.
const void* map_view(intptr_t mapping, uint64_t offset, uint32_t length);

// Releases a view; length is the one it was mapped with.
void unmap_view(const void* view, uint32_t length);

// The error value for memory that cannot be had (ENOMEM).
int error_out_of_memory();

// Whether bytes more of address space can be had now (held in pieces at
// once, none of them touched, then given back): a process under a cap, or
// a 32-bit one, may have run out of it before its memory.
bool address_space_room(uint64_t bytes);

// The error value for a count too large for its type (EOVERFLOW).
int error_overflow();

// Nonzero when fd is a terminal (a console): where progress is drawn and
// names are shown with their control characters escaped.
int is_terminal(int fd);

// From now on a write to a pipe nobody reads fails with error_broken_pipe()
// instead of ending the process, so that the caller can end quietly.
void ignore_broken_pipe();

// The error value of a write to a pipe nobody reads (EPIPE).
int error_broken_pipe();

// The error value for a name that does not exist (ENOENT).
int error_not_found();

// Whether code says that a name exists already (EEXIST).
bool error_is_existing(int code);

// Whether code says that a name does not exist (on Windows also that a
// directory on its way does not).
bool error_is_missing(int code);

// The error value that says a range is no longer held by the file it was
// mapped from (the file shrank while open).
int error_range_gone();

// The device a file or directory lies on, named in UTF-8 where names are
// UTF-16 (Windows): 0 with *device, or -1.
int path_device(const char* name, uint64_t* device);

// path_device of the file behind fd: 0 with *device, or -1 (also where the
// system cannot tell it from a descriptor: Windows, whose devices are drives).
int fd_device(int fd, uint64_t* device);

// 1 when device (from path_device, or a disk from device_disk) is a disk
// that reports that it seeks (a spinning one), 0 when it does not or nothing
// says. A partition or a stack over one disk answers with that disk's flag.
int device_rotational(uint64_t device);

// The whole disk that device (from path_device or a file_id) lies on, so
// that the partitions of one disk share its reads: 0 with *disk (device
// itself where it is a whole disk; a disk is its own disk), or -1 where
// nothing says (no block device: tmpfs, network and FUSE mounts; a
// device-mapper or md stack over several disks or none that the system
// names). Linux: a dev_t, as st_dev is. Windows: a value of its own for the
// physical drive, that only this call and device_rotational take.
int device_disk(uint64_t device, uint64_t* disk);

// Where the first byte of the file behind fd that lies on the disk is, in
// bytes from the start of the file system's device (its partition, not the
// whole disk: places compare between files of one file system only), to
// read files in the order of their place on a disk that seeks: 0 with
// *place, or -1 where the system does not say (an empty file or one of holes
// alone; an extent not allocated yet, inline in the metadata, or allocated
// but never written; a file system or system without such a call).
int fd_disk_place(int fd, uint64_t* place);

// 1 when the file behind fd lies on a file system kept in memory alone
// (Linux tmpfs and ramfs: /dev/shm, /run), whose reads never wait for a
// disk; 0 when it lies on anything else or nothing says (every file on
// Windows), -1 when fd is no open descriptor.
int fd_in_memory(int fd);

// Advice on what will be read of the file behind fd; a length of 0, or one
// that reaches past what an offset can hold, means to the end of the file.
// A system without such advice takes it as done. 0, or -1 (also when fd is
// no open descriptor, on every system).
int fd_advise_sequential(int fd);                                    // from start to end
int fd_advise_willneed(int fd, uint64_t offset, uint64_t length);    // read soon: start it now
int fd_advise_dontneed(int fd, uint64_t offset, uint64_t length);    // read and done: drop it from memory

// What tells a file from every other and says when it changed: the device
// it lies on (Windows: the volume serial number), its inode (Windows: the
// file index), its size, and its modification time in nanoseconds since 1970
// (Windows: from the FILETIME, to 100 ns). The change time moves with every
// write and every change of the inode (a rename, a chmod, a new link);
// Windows' ChangeTime says the same. The birth time tells a file from an
// earlier one that had its inode: 0 where the system does not say (Linux
// before statx, file systems that keep none). links: the names the file has
// (hard links), 0 where the system does not say; no part of its sameness.
struct file_id {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    int64_t birth_ns = 0;
    uint32_t links = 0;
};

// The identity of the regular file or directory behind fd: 0, or -1 (also
// for pipes, terminals and devices, whose identity tells nothing of what a
// read delivers).
int fd_identity(int fd, file_id* out);

// fd_identity of a file or directory named in UTF-8 (through its UTF-16 form
// on Windows), following symbolic links: 0, or -1.
int path_identity(const char* utf8_name, file_id* out);

// Whether the name (UTF-8; symbolic links followed) is a regular file: 1,
// 0 for any other kind (a directory, FIFO, socket or device), or -1 when it
// cannot be told (error_is_missing of last_error() when nothing is there).
// Opens nothing that could block.
int path_is_regular(const char* utf8_name);

// The value of the environment variable name, in UTF-8 where the system's
// environment is UTF-16 (Windows), written to buf with a terminator: its
// length, or 0 when it is unset, empty, has no UTF-8 form, or does not fit
// in cap bytes.
size_t env_utf8(const char* name, char* buf, size_t cap);

// Writing a file whole: written beside its target under another name,
// handed to the disk, then renamed over the target, so that a crash at any
// moment leaves the old file or the new one, never a cut one.

// Creates name for writing, failing when it exists, with the permissions of
// the file like (UTF-8; when it exists) or the usual ones: a descriptor, or -1.
int fd_create_new_utf8(const char* name, const char* like);

// Writes up to count bytes: how many, or -1.
int32_t fd_write(int fd, const void* buf, uint32_t count);

// Hands what was written to the disk: 0, or -1.
int fd_sync(int fd);

// Renames from over to (both UTF-8), replacing it in one step, and hands the
// change of the directory to the disk: 0, or -1.
int path_replace_utf8(const char* from, const char* to);

// The end of writing a file whole: hands fd's file to the disk, renames from
// (the name fd was made under) over to as path_replace_utf8 does, and closes
// fd: 0, or -1 with to as it was. fd is closed either way. POSIX renames
// before the close, so that fd's lock (fd_lock_try) holds until the new name
// is in place; Windows cannot rename a file it holds open and closes first.
int fd_replace_utf8(int fd, const char* from, const char* to);

// Repairing a file in place (-c --repair-from): an existing file opened for
// writing, never created or cut, written at offsets, its time set back.

// Opens the existing file name (UTF-8) for reading and writing, untranslated,
// neither creating nor truncating it, not inherited: a descriptor, or -1.
int fd_open_existing_rw_utf8(const char* name);

// Writes up to count bytes at offset in one call (a file grows to reach
// it): how many, or -1. An interrupted call is retried. Leaves the
// descriptor's position alone on POSIX; Windows leaves it behind the bytes.
int32_t fd_pwrite(int fd, const void* buf, uint32_t count, uint64_t offset);

// Sets the modification time of the file behind fd (nanoseconds since 1970;
// Windows keeps 100 ns), its access time left as it is: 0, or -1.
int fd_set_mtime(int fd, int64_t mtime_ns);

// Removes the file name (UTF-8): 0, or -1.
int path_remove_utf8(const char* name);

// Takes a lock of the whole file behind fd without waiting, held until fd is
// closed: exclusive when fd is open for writing, shared when it is open for
// reading only, so that each tells the other is there. 0, or -1 (error_busy()
// while another open file of the file holds a lock that conflicts). POSIX:
// an open file description lock where the system has them, else flock.
int fd_lock_try(int fd);

// The error value of a lock another holds (EWOULDBLOCK; Windows:
// ERROR_LOCK_VIOLATION).
int error_busy();

// Removes name (UTF-8) only when it is a regular file, not a symbolic link,
// that no live process writes: on POSIX one on which nobody holds a lock
// (fd_lock_try), on Windows one nobody holds open without sharing its
// deletion. 1 when removed, 0 when left as it is, -1 when it cannot be
// looked at.
int path_remove_unheld_utf8(const char* name);

// Calls each(name, context) for every entry of the directory dir (UTF-8; ""
// is the current one) whose name starts with prefix, with the entry's name
// alone: 0, or -1 when the directory cannot be read.
int dir_each_prefixed_utf8(const char* dir, const char* prefix, void (*each)(const char* name, void* context),
                           void* context);

// Fills buf with count bytes of the system's random source (getrandom or
// /dev/urandom; Windows: rand_s): 0, or -1.
int random_bytes(void* buf, size_t count);

// This process's id, to name files of its own.
unsigned long process_id();

}  // namespace tth::platform
