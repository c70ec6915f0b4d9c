// What the tool needs from the operating system, in one place: the program's
// arguments as UTF-8, reading a file, and replacing a file atomically with the
// removal of the half-written temporary file when the user interrupts the run.
// platformPosix.cpp and platformWindows.cpp implement it; each compiles to
// nothing on the other system. Paths are UTF-8 everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarselTool {
namespace platform {

#ifdef _WIN32
// OpenCV's imread takes a path in the ANSI code page, so files are read into
// memory through the wide-character calls and decoded there.
constexpr bool kImreadTakesUtf8Paths = false;
constexpr const char* kPathSeparators = "/\\";
#else
constexpr bool kImreadTakesUtf8Paths = true;
constexpr const char* kPathSeparators = "/";
#endif

// The program's arguments as UTF-8: argv as it is on POSIX, the wide-character
// command line converted on Windows (argv there is in the ANSI code page).
std::vector<std::string> utf8Arguments(int argc, char** argv);

// The whole content of the file at path; false when it cannot be opened or
// read, or (POSIX) is not a regular file: a FIFO is refused without waiting
// for a writer.
bool readWholeFile(const std::string& path, std::vector<unsigned char>& bytes);

// Up to count bytes of the file at path from offset on, fewer at its end;
// false as for readWholeFile.
bool readFilePart(const std::string& path, std::uint64_t offset, std::size_t count,
                  std::vector<unsigned char>& bytes);

// The memory, in bytes, that the process may still take for its data while
// `threads` worker threads run: what the system says it can give without
// swapping (MemAvailable of /proc/meminfo on Linux, the available physical
// memory on Windows) less a margin for the rest of the machine, and under a
// limit on the address space (RLIMIT_AS, as ulimit -v sets it) no more than the
// room left in it less the room of the threads beyond the first (see
// threadsWithRoom). 0 where the system does not tell.
std::uint64_t availableMemory(int threads = 1);

// The margin left to the rest of the machine out of `available` bytes: a tenth,
// and at least 256 MiB. MemAvailable counts the page cache as free, but not all
// of it comes back at once (dirty and mapped pages, the kernel's own reserve
// of a few tens of MB), and over a run of minutes other processes go on
// allocating: a run estimated at 20.8 GB against 21.5 GB available, 3 % apart,
// was ended by the kernel. A tenth covers such a gap on every size of machine;
// the floor covers a small one, where a few processes starting matter more.
inline std::uint64_t machineMargin(std::uint64_t available)
{
    const std::uint64_t floor = std::uint64_t(256) << 20;
    return available / 10 > floor ? available / 10 : floor;
}

// How many worker threads fit in the address space, for a thread count that
// wants `wanted` (at least 1). OpenCV's pool starts its threads on the first
// parallel loop, and a thread that cannot be started there ends the process
// (TBB throws in a thread of its own, out of any caller's reach). Without a
// limit on the address space: wanted. Under one (RLIMIT_AS, as ulimit -v sets
// it): at most 1 + half of the room left / the room one more thread may take
// (its 4 MiB stack, and the 128 MiB that the C library maps while it sets up
// the thread's own heap), the other half kept for the images and the working
// arrays. Windows sets no such limit on a process of its own: wanted.
int threadsWithRoom(int wanted);

// Zeroed private memory for one large buffer, on transparent huge pages:
// bytes rounded up to whole pages, starting at a huge-page boundary (2 MiB) and
// advised to the kernel as huge-page memory (MADV_HUGEPAGE), so that each
// whole 2 MiB of it costs one page fault instead of 512. The tail beyond the
// last whole huge page stays in small pages, so the buffer's resident size is
// what it holds. nullptr where the system gives no such advice (Windows, POSIX
// systems other than Linux), the kernel refuses it, or the mapping fails: the
// caller takes ordinary memory then. Given back with unmapHugePages, with the
// same bytes.
void* mapHugePages(std::size_t bytes);
void unmapHugePages(void* at, std::size_t bytes);

// The processor that the calling thread runs on now; -1 where the system does
// not tell.
int currentProcessor();

// Keeps the calling thread off `processor` (from currentProcessor on another
// thread), where the thread may run on others: a helper thread that starts
// beside a busy one was otherwise left to share its processor until the
// scheduler moved one of them, which took the whole of a 12 ms decode here
// (Linux 6.18, in a virtual machine). Nothing for -1, where the thread may run
// on no other processor, and on Windows, whose scheduler puts a new thread on
// an idle processor itself.
void avoidProcessor(int processor);

// While an object of this type lives, whatever the process writes to its
// standard error goes nowhere. The image decoders (libpng, libjpeg, OpenCV's
// own) print their complaints about a damaged file there themselves, where the
// tool names the problem in one line of its own. The whole process is
// silenced, other threads too, so it is held only around a decoder call; such
// stretches on several threads overlap safely.
class QuietStandardError {
  public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;
};

#ifndef _WIN32
// The path of the file called name in the folder of the running executable.
std::string besideProgram(const std::string& name);

// The address of symbol in the shared library at path, loaded (once, however
// often this is asked) with its own dependencies kept out of the global
// scope. nullptr where it cannot be loaded or has no such symbol, with the
// loader's reason in error.
void* librarySymbol(const std::string& path, const char* symbol, std::string& error);
#endif

// Replaces the file at path by bytes so that no reader ever sees a partial
// file, and a failure leaves an existing file as it was.
//  - A symbolic link at path is followed: the file it points to is replaced,
//    and the link stays.
//  - The content goes to a temporary file ".NAME.XXXXXX" (NAME the target's
//    name, XXXXXX random) created exclusively in the target's folder, which is
//    then renamed over the target. A hard link to the old file keeps the old
//    content.
//  - An existing target keeps its permission bits (POSIX) or its attributes
//    and security (Windows); a new file gets 0666 less the umask.
//  - A target that exists but is not a regular file is refused.
//  - Durable once it returns true: the temporary file is flushed to the disk
//    before the rename, and the folder after it (fsync on POSIX; on Windows
//    FlushFileBuffers, and a move written through), so that a power cut leaves
//    the old file or the whole new one under the target's name, never a part.
//    A folder whose flush fails makes the write fail, though the new content
//    is then in place already.
// With cleanUpOnInterrupt, SIGINT, SIGTERM and SIGHUP (POSIX) or Ctrl-C,
// Ctrl-Break and closing the console (Windows) while the temporary file exists
// remove it before the process ends as that signal or event ends it. This
// installs process-wide handlers once, so only a caller that owns the
// process's signals (the tool's main) may ask for it; a signal its parent set
// to be ignored stays ignored. One such write is covered at a time; a
// concurrent one runs without the cleanup. False on any failure.
bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes, bool cleanUpOnInterrupt);

} // namespace platform
} // namespace tarselTool
