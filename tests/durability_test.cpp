// The order of a replacement's steps, seen from inside the process: the
// temporary file reaches the disk before its rename, and the folder after it,
// so that a power cut leaves the old output or the whole new one. fsync and
// rename are wrapped here, for this test binary only, to keep a journal of
// their calls while a test asks for it.
#include "platform.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::mutex journalMutex;
std::vector<std::string>* journal = nullptr;

std::string pathOfDescriptor(int fd)
{
    char path[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, PATH_MAX);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("?");
}

void note(const std::string& entry)
{
    const std::lock_guard<std::mutex> lock(journalMutex);
    if (journal)
        journal->push_back(entry);
}

} // namespace

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    note("fsync " + pathOfDescriptor(fd));
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept
{
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    note(std::string("rename ") + from + " -> " + to);
    return real(from, to);
}

namespace {

class DurabilityTest : public testSupport::FolderTest {
  protected:
    DurabilityTest() : FolderTest("tarsel-durability") {}
};

TEST_F(DurabilityTest, FileFlushedBeforeItsRenameAndFolderAfter)
{
    const fs::path folder = fs::canonical(dir);
    const std::vector<unsigned char> bytes(100000, 7);
    std::vector<std::string> calls;
    {
        const std::lock_guard<std::mutex> lock(journalMutex);
        journal = &calls;
    }
    const bool ok = tarselTool::platform::replaceFile((folder / "out.png").string(), bytes, false);
    {
        const std::lock_guard<std::mutex> lock(journalMutex);
        journal = nullptr;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(testSupport::readFile(folder / "out.png"), std::string(bytes.begin(), bytes.end()));

    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    const std::string temporary = calls[0].substr(6);
    EXPECT_EQ(calls[0].rfind("fsync " + (folder / ".out.png.").string(), 0), 0u) << calls[0];
    EXPECT_EQ(calls[1], "rename " + temporary + " -> " + (folder / "out.png").string());
    EXPECT_EQ(calls[2], "fsync " + folder.string());
}

} // namespace
