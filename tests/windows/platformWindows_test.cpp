// The Windows side of the platform layer (tool/platformWindows.cpp), run. A
// program of its own, with no GoogleTest and no OpenCV, built with MinGW-w64 as
// one static executable together with the layer; scripts/windows-check.sh runs
// it under Wine, and it runs as it is on Windows. It works in a fresh folder
// with a non-ASCII name and a space under the current folder, which it removes
// at the end, prints one line per failed check and a summary line, and exits 1
// on any failure.
//
// Every expected value is stated in UTF-16 by the test itself and checked
// through the wide-character calls, so a wrong code page anywhere in the layer
// shows as a name or an argument that does not match.
//
// Where Wine is not Windows, the test checks only what Wine can know:
//  - Wine keeps the read-only attribute as Unix permissions, and its
//    MoveFileExW renames over such a file as Unix rename() does, which asks
//    only for a writable folder (and as root, not even that): a read-only
//    output is replaced, where Windows refuses. Checked on Windows only.
//  - Wine's ReplaceFileW does not carry the replaced file's attributes (hidden,
//    say) to the new one, and security descriptors are not Unix's to keep.
//    Checked on Windows only.
//  - Windows' symbolic links and junctions are reparse points that Wine does
//    not make; a Unix symbolic link shows as a plain file there. Not checked.
//  - Wine's default console control handler ends the process with exit code 0
//    where Windows uses STATUS_CONTROL_C_EXIT (0xC000013A).
//  - A failing ReplaceFileW of Wine leaves a backup file of its own,
//    "rfaNNNN.tmp", in the folder. Only the layer's ".NAME.XXXXXX" files count
//    as leftovers.
//
// Roles, by the first argument: none runs the tests; "--arguments" checks the
// rest of its command line against kArguments; "--write PATH MIB" replaces
// PATH by MIB mebibytes and is what the Ctrl-C test interrupts.
#include "platform.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <winioctl.h>

namespace platform = tarselTool::platform;

namespace {

int failures = 0;

void expect(bool ok, int line, const char* condition, const std::string& context)
{
    if (ok)
        return;
    ++failures;
    std::printf("FAILED line %d: %s%s%s\n", line, condition, context.empty() ? "" : " -- ", context.c_str());
    std::fflush(stdout);
}

#define EXPECT(condition, context) expect((condition), __LINE__, #condition, (context))

bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// UTF-16 to UTF-8 for messages and for paths that the system gave in UTF-16.
std::string utf8(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], n, nullptr,
                        nullptr);
    return text;
}

std::string hex(const std::string& bytes)
{
    std::string text;
    char digits[4];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        text += digits;
    }
    return text;
}

// A path in both forms: UTF-8 for the layer, UTF-16 for the checks.
struct Path {
    std::string utf8;
    std::wstring wide;
};

Path operator/(const Path& folder, const Path& name)
{
    return {folder.utf8 + "\\" + name.utf8, folder.wide + L"\\" + name.wide};
}

Path spelt(const char* utf8, const wchar_t* wide)
{
    return {utf8, wide};
}

// One name spelt twice by the compiler, from one literal.
#define NAME(text) spelt(u8##text, L##text)

std::vector<unsigned char> pattern(std::size_t size, unsigned seed)
{
    std::vector<unsigned char> bytes(size);
    std::uint32_t state = 2463534242u ^ seed;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

bool writeWide(const std::wstring& path, const std::vector<unsigned char>& bytes)
{
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    const bool ok =
        bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) != 0 &&
                          n == bytes.size());
    return CloseHandle(file) != 0 && ok;
}

bool readWide(const std::wstring& path, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    unsigned char buffer[1 << 16];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    CloseHandle(file);
    return ok;
}

bool holds(const std::wstring& path, const std::vector<unsigned char>& expected)
{
    std::vector<unsigned char> bytes;
    return readWide(path, bytes) && bytes == expected;
}

std::vector<std::wstring> listing(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

std::string show(const std::vector<std::wstring>& names)
{
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + utf8(name);
    return "[" + text + "]";
}

// ".NAME." followed by six letters or digits.
bool isTemporaryOf(const std::wstring& candidate, const std::wstring& name)
{
    const std::wstring prefix = L"." + name + L".";
    if (candidate.size() != prefix.size() + 6 || candidate.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(
        candidate.begin() + static_cast<std::ptrdiff_t>(prefix.size()), candidate.end(), [](wchar_t c) {
            return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
        });
}

bool looksTemporary(const std::wstring& candidate)
{
    return candidate.size() > 8 && candidate[0] == L'.' && candidate[candidate.size() - 7] == L'.';
}

std::vector<std::wstring> leftovers(const std::wstring& folder)
{
    std::vector<std::wstring> found;
    for (const auto& name : listing(folder))
        if (looksTemporary(name))
            found.push_back(name);
    return found;
}

bool isFolder(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void removeTree(const std::wstring& path)
{
    if (isFolder(path)) {
        for (const auto& name : listing(path))
            removeTree(path + L"\\" + name);
        RemoveDirectoryW(path.c_str());
        return;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

std::wstring selfPath()
{
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size())));
    return path;
}

bool startSelf(const std::wstring& arguments, PROCESS_INFORMATION& process)
{
    std::wstring commandLine = L"\"" + selfPath() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    process = PROCESS_INFORMATION{};
    return CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process) != 0;
}

DWORD finish(PROCESS_INFORMATION& process, DWORD milliseconds)
{
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    return code;
}

void close(PROCESS_INFORMATION& process)
{
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// The names that appear in and leave a folder, as the system reports them
// (ReadDirectoryChangesW). Started before the step it watches, it misses
// nothing that the step does, however briefly a file lives.
class FolderWatch {
  public:
    struct Change {
        DWORD action;
        std::wstring name;
    };

    explicit FolderWatch(const std::wstring& folder)
    {
        handle_ = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        started_ = handle_ != INVALID_HANDLE_VALUE && overlapped_.hEvent && ask();
    }
    ~FolderWatch()
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CancelIo(handle_);
            DWORD n = 0;
            GetOverlappedResult(handle_, &overlapped_, &n, TRUE);
            CloseHandle(handle_);
        }
        if (overlapped_.hEvent)
            CloseHandle(overlapped_.hEvent);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool started() const { return started_; }

    // The changes so beyond4GiB, waiting for more until done says they are complete or
    // two seconds pass; the system reports them a little after the fact.
    const std::vector<Change>& until(const std::function<bool(const std::vector<Change>&)>& done)
    {
        const ULONGLONG end = GetTickCount64() + 2000;
        while (started_ && !done(changes_)) {
            const ULONGLONG now = GetTickCount64();
            if (now >= end ||
                WaitForSingleObject(overlapped_.hEvent, static_cast<DWORD>(end - now)) != WAIT_OBJECT_0)
                break;
            DWORD n = 0;
            if (!GetOverlappedResult(handle_, &overlapped_, &n, FALSE))
                break;
            for (DWORD offset = 0; n > 0;) {
                const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + offset);
                changes_.push_back({entry->Action, std::wstring(entry->FileName, entry->FileNameLength / 2)});
                if (entry->NextEntryOffset == 0)
                    break;
                offset += entry->NextEntryOffset;
            }
            if (!ask())
                break;
        }
        return changes_;
    }

  private:
    bool ask()
    {
        ResetEvent(overlapped_.hEvent);
        return ReadDirectoryChangesW(handle_, buffer_, sizeof buffer_, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                     nullptr, &overlapped_, nullptr) != 0;
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped_{};
    bool started_ = false;
    alignas(DWORD) unsigned char buffer_[1 << 16];
    std::vector<Change> changes_;
};

// The temporary files of name that the changes show created.
std::vector<std::wstring> temporariesCreated(const std::vector<FolderWatch::Change>& changes,
                                             const std::wstring& name)
{
    std::vector<std::wstring> created;
    for (const auto& change : changes)
        if (change.action == FILE_ACTION_ADDED && looksTemporary(change.name) &&
            change.name.compare(1, name.size(), name) == 0)
            created.push_back(change.name);
    return created;
}

bool left(const std::vector<FolderWatch::Change>& changes, const std::wstring& name)
{
    return std::any_of(changes.begin(), changes.end(), [&](const FolderWatch::Change& change) {
        return change.name == name &&
               (change.action == FILE_ACTION_REMOVED || change.action == FILE_ACTION_RENAMED_OLD_NAME);
    });
}

// --- Arguments --------------------------------------------------------------

// What the child's command line below must arrive as: non-ASCII letters of
// two and three bytes, a character outside the Basic Multilingual Plane (a
// surrogate pair in UTF-16), spaces, an empty argument, a quote, and a
// trailing backslash inside quotes.
const char* const kArguments[] = {
    u8"фото.bin", u8"写真 с пробелом.png", u8"", u8"a\"b", u8"😀", u8"C:\\dir with space\\", u8"-r",
};
const wchar_t kArgumentsCommandLine[] =
    L"фото.bin \"写真 с пробелом.png\" \"\" a\\\"b 😀 \"C:\\dir with space\\\\\" -r";

int checkOwnArguments(int argc, char** argv)
{
    const std::vector<std::string> args = platform::utf8Arguments(argc, argv);
    const std::size_t expected = sizeof kArguments / sizeof kArguments[0];
    int status = 0;
    if (args.size() != expected + 2) {
        std::printf("FAILED: %zu arguments arrived, %zu expected\n", args.size(), expected + 2);
        return 1;
    }
    for (std::size_t i = 0; i < expected; ++i)
        if (args[i + 2] != kArguments[i]) {
            std::printf("FAILED: argument %zu arrived as %s, expected %s\n", i + 2, hex(args[i + 2]).c_str(),
                        hex(kArguments[i]).c_str());
            status = 1;
        }
    std::fflush(stdout);
    return status;
}

void testArguments()
{
    PROCESS_INFORMATION child;
    const bool started = startSelf(std::wstring(L"--arguments ") + kArgumentsCommandLine, child);
    EXPECT(started, "could not start the argument check");
    if (!started)
        return;
    const DWORD code = finish(child, 30000);
    EXPECT(code == 0, "the arguments arrived other than typed (exit code " + std::to_string(code) + ")");
    if (code == STILL_ACTIVE)
        TerminateProcess(child.hProcess, 1);
    close(child);
}

// --- Reading ----------------------------------------------------------------

void testReading(const Path& folder)
{
    // Sizes around the 64 KiB buffer of the whole-file read, under names that
    // only the UTF-8 to UTF-16 conversion finds.
    const struct {
        Path name;
        std::size_t size;
    } files[] = {
        {NAME("фото.bin"), 0},        {NAME("写真.bin"), 1},     {NAME("a b.bin"), 65535},
        {NAME("😀 emoji.bin"), 65536}, {NAME("çà ñ.bin"), 65537}, {NAME("mixed Ж字.bin"), 200000},
    };
    unsigned seed = 1;
    for (const auto& file : files) {
        const Path path = folder / file.name;
        const std::vector<unsigned char> content = pattern(file.size, seed++);
        EXPECT(writeWide(path.wide, content), path.utf8);
        std::vector<unsigned char> bytes{1, 2, 3};
        EXPECT(platform::readWholeFile(path.utf8, bytes) && bytes == content, path.utf8);
    }

    const Path part = folder / NAME("часть.bin");
    const std::vector<unsigned char> content = pattern(100000, 99);
    EXPECT(writeWide(part.wide, content), part.utf8);
    const struct {
        std::uint64_t offset;
        std::size_t count, expected;
    } parts[] = {
        {0, 10, 10},    {65530, 20, 20}, {99990, 100, 10},    {100000, 5, 0},
        {200000, 5, 0}, {12345, 0, 0},   {0, 100000, 100000},
    };
    for (const auto& c : parts) {
        const std::string context =
            "offset " + std::to_string(c.offset) + ", count " + std::to_string(c.count);
        std::vector<unsigned char> bytes{7};
        const bool ok = platform::readFilePart(part.utf8, c.offset, c.count, bytes);
        EXPECT(ok && bytes.size() == c.expected, context);
        if (ok && bytes.size() == c.expected)
            EXPECT(std::equal(bytes.begin(), bytes.end(),
                              content.begin() + static_cast<std::ptrdiff_t>(c.offset)),
                   context);
    }

    // An offset beyond 4 GiB, where a 32-bit seek (long is 32 bits on Windows)
    // lands elsewhere. The file is sparse, so it takes no room on disk.
    const Path large = folder / NAME("большой.bin");
    const std::uint64_t beyond4GiB = (5ull << 30) + 3;
    const unsigned char marker[] = {'f', 'a', 'r', '!'};
    const HANDLE file = CreateFileW(large.wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    bool made = file != INVALID_HANDLE_VALUE;
    if (made) {
        DWORD n = 0;
        DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr);
        LARGE_INTEGER position;
        position.QuadPart = static_cast<LONGLONG>(beyond4GiB);
        made = SetFilePointerEx(file, position, nullptr, FILE_BEGIN) &&
               WriteFile(file, marker, sizeof marker, &n, nullptr) && n == sizeof marker;
        CloseHandle(file);
    }
    EXPECT(made, "could not make a sparse file of 5 GiB");
    if (made) {
        std::vector<unsigned char> bytes;
        EXPECT(platform::readFilePart(large.utf8, beyond4GiB, 8, bytes) &&
                   bytes == std::vector<unsigned char>(marker, marker + sizeof marker),
               "the part beyond 4 GiB");
    }
    DeleteFileW(large.wide.c_str());

    // Refusals, each of which also empties the bytes it was given.
    const std::string refused[] = {
        (folder / NAME("missing.bin")).utf8,
        folder.utf8,
        std::string("\xff\xfe.bin"),
        std::string(),
    };
    for (const auto& path : refused) {
        std::vector<unsigned char> bytes{1, 2, 3};
        EXPECT(!platform::readWholeFile(path, bytes) && bytes.empty(), "whole file of " + hex(path));
        bytes = {1, 2, 3};
        EXPECT(!platform::readFilePart(path, 0, 4, bytes) && bytes.empty(), "part of " + hex(path));
    }
    std::vector<unsigned char> bytes{1};
    EXPECT(!platform::readFilePart(part.utf8, static_cast<std::uint64_t>(LLONG_MAX) + 1, 4, bytes) &&
               bytes.empty(),
           "an offset beyond the largest signed 64-bit one");
}

// --- Replacing --------------------------------------------------------------

void testReplacing(const Path& folder)
{
    // New and existing targets, each under a name that only the UTF-8
    // conversion finds; the system's own record of the folder shows one
    // temporary file, ".NAME.XXXXXX", that leaves by the rename onto the
    // target.
    const struct {
        Path name;
        bool existing;
        std::size_t size;
    } targets[] = {
        {NAME("новый.png"), false, 3000},
        {NAME("写真 out.png"), false, 0},
        {NAME("старый.png"), true, 70000},
        {NAME("existing 😀.png"), true, 1},
    };
    unsigned seed = 50;
    for (const auto& target : targets) {
        const Path path = folder / target.name;
        const std::vector<unsigned char> old = pattern(5000, seed++);
        if (target.existing)
            EXPECT(writeWide(path.wide, old), path.utf8);
        const std::vector<unsigned char> content = pattern(target.size, seed++);
        FolderWatch watch(folder.wide);
        EXPECT(watch.started(), "cannot watch the folder");
        EXPECT(platform::replaceFile(path.utf8, content, false), path.utf8);
        EXPECT(holds(path.wide, content), path.utf8);
        const auto& changes = watch.until([&](const std::vector<FolderWatch::Change>& so) {
            const auto created = temporariesCreated(so, target.name.wide);
            return !created.empty() && left(so, created.back());
        });
        const auto created = temporariesCreated(changes, target.name.wide);
        EXPECT(created.size() == 1 && isTemporaryOf(created[0], target.name.wide),
               path.utf8 + ": temporary files " + show(created));
        EXPECT(leftovers(folder.wide).empty(), path.utf8 + ": left " + show(leftovers(folder.wide)));
    }

    // The same with a path relative to the current folder, which has no folder
    // part, and with forward slashes.
    const Path relative = NAME("relative ж.png");
    const std::vector<unsigned char> relativeContent = pattern(10, 7);
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    SetCurrentDirectoryW(folder.wide.c_str());
    EXPECT(platform::replaceFile(relative.utf8, relativeContent, false), relative.utf8);
    SetCurrentDirectoryW(current);
    EXPECT(holds((folder / relative).wide, relativeContent), relative.utf8);
    std::string slashed = (folder / NAME("slash ж.png")).utf8;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT(platform::replaceFile(slashed, relativeContent, false), slashed);
    EXPECT(holds((folder / NAME("slash ж.png")).wide, relativeContent), slashed);

    // A hard link to the old file keeps the old content.
    const Path linked = folder / NAME("linked.png"), link = folder / NAME("link.png");
    const std::vector<unsigned char> before = pattern(100, 1), after = pattern(200, 2);
    EXPECT(writeWide(linked.wide, before), linked.utf8);
    if (CreateHardLinkW(link.wide.c_str(), linked.wide.c_str(), nullptr)) {
        EXPECT(platform::replaceFile(linked.utf8, after, false), linked.utf8);
        EXPECT(holds(linked.wide, after) && holds(link.wide, before), "the hard link");
    }

    // Targets that are refused before any file is made: a missing folder (with
    // and without a trailing separator), the folder itself, bytes that are not
    // UTF-8, nothing.
    const Path sub = folder / NAME("папка");
    EXPECT(CreateDirectoryW(sub.wide.c_str(), nullptr), sub.utf8);
    const std::vector<std::wstring> inFolder = listing(folder.wide);
    const std::string refused[] = {
        (folder / NAME("нет") / NAME("out.png")).utf8,
        (folder / NAME("нет")).utf8 + "\\",
        sub.utf8,
        sub.utf8 + "\\",
        folder.utf8 + "\\\xff\xfe.png",
        std::string(),
    };
    for (const auto& path : refused) {
        EXPECT(!platform::replaceFile(path, pattern(10, 3), false), hex(path));
        EXPECT(listing(folder.wide) == inFolder, hex(path) + ": " + show(listing(folder.wide)));
        EXPECT(listing(sub.wide).empty() && isFolder(sub.wide), hex(path));
    }
    EXPECT(!exists((folder / NAME("нет")).wide), "a missing folder was made");

    // A failure after the temporary file exists: the target is held open
    // without sharing, so neither ReplaceFileW nor MoveFileExW may rename onto
    // it. The temporary file is made and removed, and the target keeps its
    // content.
    const Path held = folder / NAME("занят.png");
    const std::vector<unsigned char> heldContent = pattern(300, 4);
    EXPECT(writeWide(held.wide, heldContent), held.utf8);
    const HANDLE holder = CreateFileW(held.wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT(holder != INVALID_HANDLE_VALUE, held.utf8);
    {
        FolderWatch watch(folder.wide);
        EXPECT(!platform::replaceFile(held.utf8, pattern(400, 5), false), "replaced a file held open");
        const auto& changes = watch.until([&](const std::vector<FolderWatch::Change>& so) {
            const auto created = temporariesCreated(so, L"занят.png");
            return !created.empty() && left(so, created.back());
        });
        const auto created = temporariesCreated(changes, L"занят.png");
        EXPECT(created.size() == 1 && isTemporaryOf(created[0], L"занят.png") && left(changes, created[0]),
               "temporary files " + show(created));
    }
    CloseHandle(holder);
    EXPECT(holds(held.wide, heldContent), held.utf8);
    EXPECT(leftovers(folder.wide).empty(), "left " + show(leftovers(folder.wide)));

    if (!underWine()) {
        // See the top of the file for why these are not checked under Wine.
        const Path readOnly = folder / NAME("только чтение.png");
        EXPECT(writeWide(readOnly.wide, heldContent), readOnly.utf8);
        SetFileAttributesW(readOnly.wide.c_str(), FILE_ATTRIBUTE_READONLY);
        EXPECT(!platform::replaceFile(readOnly.utf8, pattern(10, 6), false), "replaced a read-only file");
        EXPECT(holds(readOnly.wide, heldContent), readOnly.utf8);
        SetFileAttributesW(readOnly.wide.c_str(), FILE_ATTRIBUTE_NORMAL);

        const Path hidden = folder / NAME("hidden.png");
        EXPECT(writeWide(hidden.wide, heldContent), hidden.utf8);
        SetFileAttributesW(hidden.wide.c_str(), FILE_ATTRIBUTE_HIDDEN);
        EXPECT(platform::replaceFile(hidden.utf8, pattern(10, 6), false), hidden.utf8);
        EXPECT((GetFileAttributesW(hidden.wide.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0, "lost the attributes");
        EXPECT(leftovers(folder.wide).empty(), "left " + show(leftovers(folder.wide)));
    }
}

// --- Ctrl-C during a write ----------------------------------------------------

int writeUntilInterrupted(int argc, char** argv)
{
    const std::vector<std::string> args = platform::utf8Arguments(argc, argv);
    if (args.size() != 4)
        return 2;
    const std::vector<unsigned char> bytes(static_cast<std::size_t>(std::atoi(args[3].c_str())) << 20, 'x');
    // Distinct from both 0 and STATUS_CONTROL_C_EXIT: the write ran to its end.
    return platform::replaceFile(args[2], bytes, true) ? 3 : 4;
}

BOOL WINAPI survive(DWORD)
{
    return TRUE;
}

// A child replaces a file with a large content and cleanup on; once its
// temporary file exists, its main thread is suspended (so that the write is
// certainly in progress) and Ctrl-C goes to the console that it shares with
// this process. The control handler removes the temporary file, the process
// ends as Ctrl-C ends it, and the old file stays. Where the child's thread
// was caught outside the write itself (creating or renaming the file, where
// the handler waits for the step to end), the try is inconclusive and runs
// again with more to write.
void testInterruptedWrite(const Path& parent)
{
    // A folder of its own, where any ".NAME.XXXXXX" is the child's.
    const Path folder = parent / NAME("ctrl c");
    EXPECT(CreateDirectoryW(folder.wide.c_str(), nullptr), folder.utf8);

    // A console of its own: under Wine a process started from a Unix shell
    // has none to which GenerateConsoleCtrlEvent can send, and on Windows the
    // event would reach every process of the caller's console.
    FreeConsole();
    if (!AllocConsole()) {
        EXPECT(false, "no console could be made for the Ctrl-C test");
        return;
    }
    SetConsoleCtrlHandler(survive, TRUE);

    const Path target = folder / NAME("прерван ctrl c.png");
    const std::vector<unsigned char> old = pattern(1000, 8);
    bool conclusive = false;
    for (int mebibytes = 64; mebibytes <= 512 && !conclusive; mebibytes *= 2) {
        EXPECT(writeWide(target.wide, old), target.utf8);
        PROCESS_INFORMATION child;
        if (!startSelf(L"--write \"" + target.wide + L"\" " + std::to_wstring(mebibytes), child)) {
            EXPECT(false, "could not start the writer");
            return;
        }
        bool caught = false;
        while (!caught && WaitForSingleObject(child.hProcess, 1) == WAIT_TIMEOUT) {
            SuspendThread(child.hThread);
            caught = !leftovers(folder.wide).empty();
            if (!caught)
                ResumeThread(child.hThread);
        }
        if (!caught) {
            const DWORD code = finish(child, 0);
            close(child);
            if (code == 3)
                continue;
            EXPECT(false, "the writer failed on its own (exit code " + std::to_string(code) + ")");
            return;
        }
        const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
        EXPECT(sent, "GenerateConsoleCtrlEvent: error " + std::to_string(GetLastError()));
        DWORD code = finish(child, 5000);
        if (code == STILL_ACTIVE) {
            ResumeThread(child.hThread);
            code = finish(child, 30000);
        }
        if (code == STILL_ACTIVE) {
            TerminateProcess(child.hProcess, 1);
            EXPECT(false, "the writer did not end on Ctrl-C");
            close(child);
            return;
        }
        close(child);
        if (!sent)
            return;
        if (code == 3 || code == 4 || !holds(target.wide, old))
            continue;
        conclusive = true;
        const DWORD expected = underWine() ? 0 : STATUS_CONTROL_C_EXIT;
        EXPECT(code == expected, "exit code " + std::to_string(code));
        EXPECT(leftovers(folder.wide).empty(), "left " + show(leftovers(folder.wide)));
    }
    EXPECT(conclusive, "no try interrupted the write itself");
}

// --- The rest -----------------------------------------------------------------

void testQuietStandardError(const Path& folder)
{
    // The C runtime's standard error goes to a file for the test, so that what
    // passes through shows there: the quiet stretches nest, and only the end of
    // the outermost puts back the standard error that was in place.
    const Path log = folder / NAME("stderr.txt");
    std::fflush(stderr);
    const int saved = _dup(2);
    const int file =
        _wopen(log.wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    EXPECT(saved >= 0 && file >= 0 && _dup2(file, 2) == 0, "could not send standard error to a file");
    _close(file);
    std::fputs("A", stderr);
    {
        const platform::QuietStandardError outer;
        std::fputs("b", stderr);
        _write(2, "b", 1);
        {
            const platform::QuietStandardError inner;
            std::fputs("c", stderr);
        }
        std::fputs("d", stderr);
    }
    std::fputs("E", stderr);
    std::fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
    std::vector<unsigned char> bytes;
    EXPECT(readWide(log.wide, bytes) && std::string(bytes.begin(), bytes.end()) == "AE",
           "standard error held \"" + std::string(bytes.begin(), bytes.end()) + "\"");
}

void testMachine()
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    GlobalMemoryStatusEx(&status);
    const std::uint64_t available = platform::availableMemory();
    EXPECT(available > 0 && available <= status.ullTotalPhys, std::to_string(available));

    const struct {
        int wanted, expected;
    } threads[] = {{INT_MIN, 1}, {-3, 1}, {0, 1}, {1, 1}, {7, 7}, {INT_MAX, INT_MAX}};
    for (const auto& c : threads)
        EXPECT(platform::threadsWithRoom(c.wanted) == c.expected, "wanted " + std::to_string(c.wanted));
}

int runTests()
{
    wchar_t current[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, current);
    const std::wstring base(current, n);
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const Path folder{utf8(base) + "\\" + u8"проба 写真 " + utf8(pid), base + L"\\" + L"проба 写真 " + pid};
    removeTree(folder.wide);
    if (!CreateDirectoryW(folder.wide.c_str(), nullptr)) {
        std::printf("FAILED: cannot make the work folder %s\n", folder.utf8.c_str());
        return 1;
    }

    testArguments();
    testReading(folder);
    testReplacing(folder);
    testQuietStandardError(folder);
    testMachine();
    // Last, since it gives this process a console of its own.
    testInterruptedWrite(folder);

    removeTree(folder.wide);
    std::printf("Windows platform test (%s): %s\n", underWine() ? "under Wine" : "on Windows",
                failures == 0 ? "passed" : (std::to_string(failures) + " checks failed").c_str());
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "--arguments")
        return checkOwnArguments(argc, argv);
    if (role == "--write")
        return writeUntilInterrupted(argc, argv);
    return runTests();
}
