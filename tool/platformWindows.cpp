// The Windows side of the platform layer: UTF-8 at the edges, wide-character
// calls inside.
#ifdef _WIN32

#include "platform.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <mutex>

#include <fcntl.h>
#include <io.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

namespace tarselTool {
namespace platform {

namespace {

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool widen(const std::string& text, std::wstring& wide)
{
    wide.clear();
    if (text.empty())
        return true;
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, &wide[0], n) == n;
}

std::string narrow(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], n, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(n - 1));
    return text;
}

} // namespace

std::vector<std::string> utf8Arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            args.push_back(narrow(wide[i]));
        LocalFree(wide);
        if (count == argc)
            return args;
        args.clear();
    }
    // The wide command line could not be had or disagrees with argv: keep argv.
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

bool readWholeFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    std::wstring widePath;
    if (!widen(path, widePath) || widePath.empty())
        return false;
    std::FILE* file = _wfopen(widePath.c_str(), L"rb");
    if (!file)
        return false;
    unsigned char buffer[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

int currentProcessor()
{
    return -1;
}

void avoidProcessor(int)
{
}

// Large pages on Windows need a privilege that a user's process rarely holds,
// so large buffers take ordinary memory there.
void* mapHugePages(std::size_t)
{
    return nullptr;
}

void unmapHugePages(void*, std::size_t)
{
}

bool readFilePart(const std::string& path, std::uint64_t offset, std::size_t count,
                  std::vector<unsigned char>& bytes)
{
    bytes.clear();
    std::wstring widePath;
    if (!widen(path, widePath) || widePath.empty() || offset > static_cast<std::uint64_t>(LLONG_MAX))
        return false;
    std::FILE* file = _wfopen(widePath.c_str(), L"rb");
    if (!file)
        return false;
    bool ok = _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
    if (ok) {
        bytes.resize(count);
        bytes.resize(std::fread(bytes.data(), 1, count, file));
        ok = std::ferror(file) == 0;
    }
    std::fclose(file);
    return ok;
}

std::uint64_t availableMemory(int)
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return 0;
    const std::uint64_t available = static_cast<std::uint64_t>(status.ullAvailPhys);
    const std::uint64_t margin = machineMargin(available);
    return available > margin ? available - margin : 1;
}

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
    quietSaved = _dup(_fileno(stderr));
    const int null = _open("NUL", _O_WRONLY);
    if (quietSaved >= 0 && null >= 0)
        _dup2(null, _fileno(stderr));
    if (null >= 0)
        _close(null);
}

QuietStandardError::~QuietStandardError()
{
    const std::lock_guard<std::mutex> lock(quietMutex);
    if (--quietCount > 0)
        return;
    std::fflush(stderr);
    if (quietSaved >= 0) {
        _dup2(quietSaved, _fileno(stderr));
        _close(quietSaved);
        quietSaved = -1;
    }
}

namespace {

// The temporary file of the write in progress, for the console control
// handler, which Windows runs on a thread of its own. While the file is being
// created or renamed (when its existence and the name can disagree) the
// handler waits for the step to finish.
enum WriteState : int { kIdle, kCreating, kWriting, kRenaming };
std::atomic<int> writeState{kIdle};
constexpr std::size_t kLongestPath = 32768;
wchar_t temporaryPath[kLongestPath];

BOOL WINAPI onConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    for (;;) {
        const int state = writeState.load();
        if (state == kCreating || state == kRenaming) {
            Sleep(1);
            continue;
        }
        if (state == kWriting)
            DeleteFileW(temporaryPath);
        break;
    }
    // Not handled: the next handler, the system's, ends the process as usual.
    return FALSE;
}

void installControlHandler()
{
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true))
        SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

// The file a write through path changes: a symbolic link or junction is
// followed to its final target where the target exists; otherwise path.
bool resolveTarget(const std::wstring& path, std::wstring& resolved, bool& exists)
{
    resolved = path;
    exists = false;
    const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return true;
    BY_HANDLE_FILE_INFORMATION information{};
    bool ok = GetFileInformationByHandle(handle, &information) != 0 &&
              (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
              GetFileType(handle) == FILE_TYPE_DISK;
    if (ok) {
        std::wstring finalPath(kLongestPath, L'\0');
        const DWORD n = GetFinalPathNameByHandleW(handle, &finalPath[0], static_cast<DWORD>(finalPath.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        ok = n > 0 && n < finalPath.size();
        if (ok) {
            finalPath.resize(n);
            resolved = finalPath;
            exists = true;
        }
    }
    CloseHandle(handle);
    return ok;
}

// Six characters from the clock, the process and a counter: enough to make a
// name that CREATE_NEW then makes exclusive.
std::wstring randomSuffix(unsigned attempt)
{
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    unsigned long long seed = static_cast<unsigned long long>(counter.QuadPart) ^
                              (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^
                              (static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ull);
    static const wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::wstring suffix;
    for (int i = 0; i < 6; ++i) {
        seed ^= seed >> 33;
        seed *= 0xFF51AFD7ED558CCDull;
        seed ^= seed >> 29;
        suffix.push_back(kLetters[seed % 62]);
    }
    return suffix;
}

bool writeAll(HANDLE file, const std::vector<unsigned char>& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t left = bytes.size() - written;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!WriteFile(file, bytes.data() + written, chunk, &n, nullptr) || n == 0)
            return false;
        written += n;
    }
    return true;
}

// ReplaceFileW has no write-through flag: flushing the replaced file through
// a handle of its own writes its metadata (the new content's extents) too. A
// target that cannot be opened for that is left to the system's own flush.
void flushReplaced(const std::wstring& target)
{
    const HANDLE file =
        CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    FlushFileBuffers(file);
    CloseHandle(file);
}

} // namespace

bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes, bool cleanUpOnInterrupt)
{
    std::wstring widePath, target;
    bool exists = false;
    if (!widen(path, widePath) || widePath.empty() || !resolveTarget(widePath, target, exists))
        return false;
    const std::size_t slash = target.find_last_of(L"/\\");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1);
    const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return false;

    int idle = kIdle;
    const bool covered = cleanUpOnInterrupt && writeState.compare_exchange_strong(idle, kCreating);
    if (covered)
        installControlHandler();
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = folder + L"." + name + L"." + randomSuffix(attempt);
        if (temporary.size() >= kLongestPath)
            break;
        if (covered)
            std::wmemcpy(temporaryPath, temporary.c_str(), temporary.size() + 1);
        // Shared for deletion, so that the control handler can remove it while
        // this thread still has it open.
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        if (covered)
            writeState.store(kIdle);
        return false;
    }
    if (covered)
        writeState.store(kWriting);

    bool ok = writeAll(file, bytes);
    // The content reaches the disk before the name does; the moves below ask
    // for the rename itself to be written through.
    ok = ok && FlushFileBuffers(file) != 0;
    ok = CloseHandle(file) != 0 && ok;
    if (covered)
        writeState.store(kRenaming);
    if (ok && exists) {
        // ReplaceFileW keeps the replaced file's attributes and security; where
        // it cannot (another volume, say), a plain replacing move still does the
        // atomic part.
        if (ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr) != 0)
            flushReplaced(target);
        else
            ok = MoveFileExW(temporary.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    } else if (ok) {
        ok = MoveFileExW(temporary.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!ok)
        DeleteFileW(temporary.c_str());
    if (covered)
        writeState.store(kIdle);
    return ok;
}

int threadsWithRoom(int wanted)
{
    return wanted > 1 ? wanted : 1;
}

} // namespace platform
} // namespace tarselTool

#endif
