// The POSIX side of the platform layer.
#ifndef _WIN32

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarselTool {
namespace platform {

std::vector<std::string> utf8Arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

namespace {

// Opens path for reading only where it is a regular file. O_NONBLOCK keeps the
// open of a FIFO from waiting for a writer; it changes nothing for a regular
// file. -1 for anything else.
int openRegularFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to count bytes into data, from `offset` on where it is not
// negative (pread), from the file's position otherwise, until that many came,
// the file ended or a read failed; an interrupted read is tried again.
// Returns the bytes read, and sets ok to false where a read failed.
std::size_t readFully(int fd, unsigned char* data, std::size_t count, long long offset, bool& ok)
{
    std::size_t done = 0;
    ok = true;
    while (done < count) {
        const ssize_t n = offset >= 0 ? ::pread(fd, data + done, count - done,
                                                static_cast<off_t>(offset + static_cast<long long>(done)))
                                      : ::read(fd, data + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

std::string besideProgram(const std::string& name)
{
    std::string program(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= program.size()) {
        // No /proc: the object that holds this function is the executable.
        Dl_info info{};
        program =
            ::dladdr(reinterpret_cast<void*>(&besideProgram), &info) && info.dli_fname ? info.dli_fname : "";
    } else {
        program.resize(static_cast<std::size_t>(length));
    }
    const std::size_t slash = program.rfind('/');
    return (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/" + name;
}

void* librarySymbol(const std::string& path, const char* symbol, std::string& error)
{
    // RTLD_LOCAL: the library's dependencies resolve against the program's
    // global scope first and their own group after it, and add nothing to the
    // global scope, so no symbol of the program changes its definition.
    void* const library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* reason = library ? nullptr : ::dlerror();
    void* const address = library ? ::dlsym(library, symbol) : nullptr;
    if (library && !address)
        reason = ::dlerror();
    if (!address)
        error = reason ? reason : "unknown error";
    return address;
}

bool readWholeFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    const int fd = openRegularFile(path);
    if (fd < 0)
        return false;
    // Read in place at the size the file has now, with a byte to spare for the
    // read that finds the end: a buffer grown by chunks would fault in and
    // copy its pages again at each step. A file that grows meanwhile is read
    // to its new end all the same.
    struct stat status {};
    const std::size_t expected =
        ::fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
    std::size_t done = 0;
    bool ok = true;
    try {
        bytes.resize(expected + 1);
        for (;;) {
            done += readFully(fd, bytes.data() + done, bytes.size() - done, -1, ok);
            if (!ok || done < bytes.size())
                break;
            bytes.resize(done + std::max<std::size_t>(done / 2, std::size_t(1) << 16));
        }
    } catch (...) {
        ::close(fd);
        bytes.clear();
        throw;
    }
    ::close(fd);
    bytes.resize(done);
    return ok;
}

bool readFilePart(const std::string& path, std::uint64_t offset, std::size_t count,
                  std::vector<unsigned char>& bytes)
{
    bytes.assign(count, 0);
    const int fd = openRegularFile(path);
    if (fd < 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        if (fd >= 0)
            ::close(fd);
        bytes.clear();
        return false;
    }
    bool ok = true;
    const std::size_t done = readFully(fd, bytes.data(), count, static_cast<long long>(offset), ok);
    ::close(fd);
    bytes.resize(done);
    return ok;
}

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
// One more thread: its stack (TBB's default of 4 MiB) and the two heap sizes
// the C library maps at once to align a new thread's heap (64 MiB each).
constexpr std::uint64_t kThreadRoom = 132 * kMiB;

std::uint64_t memAvailable()
{
    std::ifstream in("/proc/meminfo");
    std::string name, unit;
    std::uint64_t amount = 0;
    while (in >> name >> amount) {
        std::getline(in, unit);
        if (name == "MemAvailable:")
            return unit.find("kB") != std::string::npos ? amount * 1024 : amount;
    }
    return 0;
}

// Whether bytes more of address space can be mapped now. PROT_NONE and
// MAP_NORESERVE: nothing is touched or committed, but the limit counts it.
bool canMap(std::uint64_t bytes)
{
    void* p = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    munmap(p, static_cast<std::size_t>(bytes));
    return true;
}

// The address space left under RLIMIT_AS, measured by mapping it, to the MiB:
// at most the limit. UINT64_MAX without a limit.
std::uint64_t addressSpaceRoom()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    std::uint64_t fits = 0, fails = static_cast<std::uint64_t>(limit.rlim_cur) / kMiB + 1;
    while (fails - fits > 1) {
        const std::uint64_t mid = fits + (fails - fits) / 2;
        if (canMap(mid * kMiB))
            fits = mid;
        else
            fails = mid;
    }
    return fits * kMiB;
}

} // namespace

std::uint64_t availableMemory(int threads)
{
    std::uint64_t available = memAvailable();
    if (available != 0) {
        const std::uint64_t margin = machineMargin(available);
        available = available > margin ? available - margin : 1;
    }
    const std::uint64_t room = addressSpaceRoom();
    if (room == UINT64_MAX)
        return available;
    const std::uint64_t threadsRoom = static_cast<std::uint64_t>(std::max(0, threads - 1)) * kThreadRoom;
    const std::uint64_t data = room > threadsRoom ? room - threadsRoom : 1;
    return available == 0 ? data : std::min(available, data);
}

int threadsWithRoom(int wanted)
{
    wanted = std::max(1, wanted);
    const std::uint64_t room = addressSpaceRoom();
    if (room == UINT64_MAX)
        return wanted;
    const std::uint64_t more = room / 2 / kThreadRoom;
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1 + more));
}

#ifdef __linux__
namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t wholePages(std::size_t bytes)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

} // namespace

void* mapHugePages(std::size_t bytes)
{
    if (bytes == 0 || bytes > SIZE_MAX / 2)
        return nullptr;
    const std::size_t length = wholePages(bytes);
    // Mapped with a huge page's room to spare, the part before the first
    // boundary and after the length given back at once: only address space.
    const std::size_t mapped = length + kHugePage;
    void* const start = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED)
        return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t aligned = (first + kHugePage - 1) & ~(std::uintptr_t(kHugePage) - 1);
    if (aligned > first)
        ::munmap(start, aligned - first);
    const std::size_t after = mapped - (aligned - first) - length;
    if (after > 0)
        ::munmap(reinterpret_cast<void*>(aligned + length), after);
    void* const at = reinterpret_cast<void*>(aligned);
    if (::madvise(at, length, MADV_HUGEPAGE) != 0) {
        ::munmap(at, length);
        return nullptr;
    }
    return at;
}

void unmapHugePages(void* at, std::size_t bytes)
{
    if (at)
        ::munmap(at, wholePages(bytes));
}

int currentProcessor()
{
    return ::sched_getcpu();
}

void avoidProcessor(int processor)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (processor < 0 || processor >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        !CPU_ISSET(processor, &allowed) || CPU_COUNT(&allowed) < 2)
        return;
    CPU_CLR(processor, &allowed);
    ::sched_setaffinity(0, sizeof allowed, &allowed);
}
#else
void* mapHugePages(std::size_t)
{
    return nullptr;
}

void unmapHugePages(void*, std::size_t)
{
}

int currentProcessor()
{
    return -1;
}

void avoidProcessor(int)
{
}
#endif

namespace {

// The standard error is one per process, and the flow may run on several
// threads at once (Python's run_tool): the first quiet stretch to begin saves
// it and the last to end puts it back.
std::mutex quietMutex;
int quietCount = 0;
int quietSaved = -1;

} // namespace

QuietStandardError::QuietStandardError()
{
    const std::lock_guard<std::mutex> lock(quietMutex);
    if (quietCount++ > 0)
        return;
    std::fflush(stderr);
    quietSaved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quietSaved >= 0 && null >= 0)
        ::dup2(null, STDERR_FILENO);
    if (null >= 0)
        ::close(null);
}

QuietStandardError::~QuietStandardError()
{
    const std::lock_guard<std::mutex> lock(quietMutex);
    if (--quietCount > 0)
        return;
    std::fflush(stderr);
    if (quietSaved >= 0) {
        ::dup2(quietSaved, STDERR_FILENO);
        ::close(quietSaved);
        quietSaved = -1;
    }
}

namespace {

// The temporary file of the write in progress, for the signal handler. The
// handler may run on any thread, at any point of the write, so the steps that
// create and rename the file (where the file's existence and the name in
// temporaryPath can disagree) are marked, and a signal that arrives in one is
// left to the writing thread, which acts on it when the step is done. The
// handler and the writer publish their side (pendingSignal, writeState) before
// reading the other's, so with sequentially consistent atomics at least one
// of them sees the signal while the file exists.
enum WriteState : int { kIdle, kCreating, kWriting, kRenaming };
std::atomic<int> writeState{kIdle};
std::atomic<int> pendingSignal{0};
char temporaryPath[PATH_MAX];

const int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the process as signal would have ended it without a handler.
void endBySignal(int signal)
{
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    // Only reached in a handler, where the signal is blocked until it returns.
}

extern "C" void onInterrupt(int signal)
{
    const int savedErrno = errno;
    pendingSignal.store(signal);
    const int state = writeState.load();
    if (state == kWriting)
        ::unlink(temporaryPath);
    if (state != kCreating && state != kRenaming)
        endBySignal(signal);
    errno = savedErrno;
}

// Installs onInterrupt for each interrupting signal that is neither ignored
// (as nohup leaves SIGHUP) nor handled already.
void installInterruptHandlers()
{
    for (const int signal : kInterruptSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0)
            continue;
        if (current.sa_handler == SIG_IGN || current.sa_handler == onInterrupt)
            continue;
        struct sigaction handler {};
        handler.sa_handler = onInterrupt;
        sigemptyset(&handler.sa_mask);
        for (const int other : kInterruptSignals)
            sigaddset(&handler.sa_mask, other);
        handler.sa_flags = SA_RESTART;
        sigaction(signal, &handler, nullptr);
    }
}

// Moves to state and acts on a signal that came during the step just done.
void enterState(int state, bool removeTemporary)
{
    writeState.store(state);
    const int signal = pendingSignal.load();
    if (signal != 0) {
        if (removeTemporary)
            ::unlink(temporaryPath);
        endBySignal(signal);
        std::_Exit(128 + signal);
    }
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links at the last component of path to the file that a
// write through path would change; that file need not exist. False for a loop.
bool resolveTarget(std::string path, std::string& resolved)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            resolved = path;
            return true;
        }
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size())
            return false;
        const std::string target(link.data(), static_cast<std::size_t>(n));
        path = target[0] == '/' ? target : folderOf(path) + target;
    }
    return false;
}

// Gives the new file the old one's owner where this process may (as root),
// else its group where that is one of ours; otherwise the file stays ours, as
// a new file would be. Permission bits are set after this, since a change of
// owner may clear some.
void keepOwner(int fd, const struct stat& existing)
{
    if (existing.st_uid == ::geteuid() && existing.st_gid == ::getegid())
        return;
    if (::fchown(fd, existing.st_uid, existing.st_gid) == 0)
        return;
    const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    static_cast<void>(groupOnly);
}

// Flushes the folder's entries, so that a rename into it survives a power cut.
// A file system that cannot flush a folder (EINVAL) makes no such promise to
// anyone, and the write stands.
bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
        return false;
    int result = 0;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    const bool ok = result == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const std::vector<unsigned char>& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes, bool cleanUpOnInterrupt)
{
    std::string target;
    if (!resolveTarget(path, target))
        return false;
    const std::size_t slash = target.find_last_of('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return false;
    // The mode the result gets: the target's permission bits where it exists,
    // else what a plain create would give.
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return false;
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 0777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    const std::string pattern =
        (slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1)) + "." + name +
        ".XXXXXX";
    if (pattern.size() >= sizeof temporaryPath)
        return false;

    // Only one write at a time can be covered by the handler's single slot.
    int idle = kIdle;
    const bool covered = cleanUpOnInterrupt && writeState.compare_exchange_strong(idle, kCreating);
    if (covered)
        installInterruptHandlers();
    char localPath[sizeof temporaryPath];
    char* const temporary = covered ? temporaryPath : localPath;
    std::memcpy(temporary, pattern.c_str(), pattern.size() + 1);
    const int fd = ::mkstemp(temporary);
    if (fd < 0) {
        if (covered)
            enterState(kIdle, false);
        return false;
    }
    if (covered)
        enterState(kWriting, true);
#ifdef TARSEL_PAUSE_IN_WRITE
    // Test builds only: stop here, with the temporary file in place, until the
    // test has sent its signal and a SIGCONT; then a write that takes three
    // seconds, so that the signal, whichever thread takes it, is handled while
    // the file is still being written.
    std::raise(SIGSTOP);
    for (int i = 0; i < 300; ++i) {
        const struct timespec tenMilliseconds = {0, 10000000};
        ::nanosleep(&tenMilliseconds, nullptr);
    }
#endif

    if (exists)
        keepOwner(fd, existing);
    bool ok = ::fchmod(fd, mode) == 0;
    ok = ok && writeAll(fd, bytes);
    // The content reaches the disk before the name does: otherwise a power cut
    // after the rename could leave the final name on a short or empty file.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (covered)
        enterState(kRenaming, true);
    ok = ok && std::rename(temporary, target.c_str()) == 0;
    if (!ok)
        ::unlink(temporary);
    if (covered)
        enterState(kIdle, false);
    // The new file is in place; whether its name survives a power cut is up
    // to the folder's flush. When that fails the write is reported as failed,
    // though the target already has the new content.
    return ok && syncFolder(slash == std::string::npos ? std::string() : target.substr(0, slash + 1));
}

} // namespace platform
} // namespace tarselTool

#endif
