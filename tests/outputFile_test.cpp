// The output file's identity and its atomic replacement, through the real
// binary: permission bits and symbolic links, write failures, and signals that
// arrive while the temporary file exists. Also the flow run in-process, as a
// library caller runs it.
#include "cli.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testSupport::randomImage;
using testSupport::readFile;

std::set<std::string> listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Names in folder that look like the tool's temporary files: ".NAME.XXXXXX".
std::vector<std::string> leftovers(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const std::string& name : listing(folder))
        if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.')
            found.push_back(name);
    return found;
}

mode_t permissionBits(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool isPng(const fs::path& path)
{
    return readFile(path).compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) == 0;
}

// A child running a tool binary in folder, its standard output and error in
// files there (".stdout", ".stderr"). prepare runs in the child before exec and
// may only make async-signal-safe calls.
struct Child {
    pid_t pid = -1;
    fs::path folder;

    Child(const std::string& binary, const fs::path& runIn, const std::vector<std::string>& args,
          const std::function<void()>& prepare = {})
        : folder(runIn)
    {
        const std::string outPath = (folder / ".stdout").string(), errPath = (folder / ".stderr").string();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0)
                _exit(127);
            if (prepare)
                prepare();
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    // Waits for the child to stop or end; the raw wait status.
    int wait(int options = 0) const
    {
        int status = 0;
        while (waitpid(pid, &status, options) < 0 && errno == EINTR) {
        }
        return status;
    }

    std::string err() const { return readFile(folder / ".stderr"); }

    // Removes the capture files, so that a listing shows only what the tool left.
    void clean() const
    {
        fs::remove(folder / ".stdout");
        fs::remove(folder / ".stderr");
    }
};

class OutputFileTest : public testSupport::FolderTest {
  protected:
    OutputFileTest() : FolderTest("tarsel-output") {}
    void SetUp() override
    {
        FolderTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(cv::imwrite((dir / "in.png").string(), randomImage(24, 24, CV_8UC3, 5)));
    }

    // Runs the tool on in.png with radius 1, writing to output; the exit status
    // (-1 when it did not exit) and standard error.
    int run(const std::string& output, std::string* err = nullptr, const std::function<void()>& prepare = {})
    {
        const Child child(TARSEL_BINARY, dir, {"-i", "in.png", "-r", "1", "-o", output}, prepare);
        const int status = child.wait();
        if (err)
            *err = child.err();
        child.clean();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// An existing output keeps its permission bits, whatever they are; a new one
// gets what a plain create gives under the umask.
TEST_F(OutputFileTest, ExistingPermissionBitsAreKept)
{
    for (const mode_t mode : {0600, 0640, 0644, 0664, 0700, 0604}) {
        std::ofstream(dir / "out.png") << "old";
        ASSERT_EQ(::chmod((dir / "out.png").c_str(), mode), 0);
        std::string err;
        EXPECT_EQ(run("out.png", &err), 0) << err;
        EXPECT_TRUE(isPng(dir / "out.png")) << std::oct << mode;
        EXPECT_EQ(permissionBits(dir / "out.png"), mode) << std::oct << mode;
        fs::remove(dir / "out.png");
    }
    EXPECT_EQ(run("new.png"), 0);
    EXPECT_EQ(permissionBits(dir / "new.png"), 0666 & ~currentUmask());
    EXPECT_EQ(listing(dir), (std::set<std::string>{"in.png", "new.png"}));
}

// A symbolic link at the output path is written through: the link stays as it
// is, the file it leads to gets the image (created where it is missing, its
// permission bits kept where it exists), and no temporary file is left in
// either folder.
TEST_F(OutputFileTest, SymbolicLinksAreWrittenThrough)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // link path, link text
        const char* target;                                     // the file that must get the image
        bool targetExists;
    };
    const Case cases[] = {
        {"into a subfolder", {{"out.png", "real/target.png"}}, "real/target.png", true},
        {"dangling", {{"out.png", "real/new.png"}}, "real/new.png", false},
        {"chain", {{"out.png", "hop.png"}, {"hop.png", "real/target.png"}}, "real/target.png", true},
        {"absolute", {{"out.png", "ABSOLUTE"}}, "real/target.png", true},
        {"from a subfolder", {{"sub/out.png", "../real/target.png"}}, "real/target.png", true},
    };
    for (const Case& c : cases) {
        fs::create_directories(dir / "real");
        fs::create_directories(dir / "sub");
        std::ofstream(dir / "real" / "target.png") << "old";
        ASSERT_EQ(::chmod((dir / "real" / "target.png").c_str(), 0600), 0);
        for (const auto& [link, text] : c.links)
            fs::create_symlink(text == "ABSOLUTE" ? (dir / "real" / "target.png").string() : text,
                               dir / link);
        const std::string output = c.links.front().first;

        std::string err;
        EXPECT_EQ(run(output, &err), 0) << c.name << ": " << err;
        for (const auto& [link, text] : c.links)
            EXPECT_TRUE(fs::is_symlink(dir / link)) << c.name << ": " << link;
        EXPECT_TRUE(isPng(dir / c.target)) << c.name;
        if (c.targetExists) {
            EXPECT_EQ(permissionBits(dir / c.target), 0600u) << c.name;
        }
        for (const char* folder : {".", "real", "sub"})
            EXPECT_EQ(leftovers(dir / folder), std::vector<std::string>{}) << c.name << ": " << folder;

        for (const auto& [link, text] : c.links)
            fs::remove(dir / link);
        fs::remove_all(dir / "real");
        fs::remove_all(dir / "sub");
    }
}

// A write that fails leaves an existing output as it was and nothing beside
// it: a link loop, a link to something that is not a regular file, and a
// write cut short by the file size limit after the temporary file was made.
TEST_F(OutputFileTest, FailedWritesKeepTheExistingOutput)
{
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "tofifo.png");
    fs::create_symlink("loop2.png", dir / "loop1.png");
    fs::create_symlink("loop1.png", dir / "loop2.png");
    std::ofstream(dir / "out.png") << "old";
    const std::set<std::string> before = listing(dir);

    // The input PNG of random colours takes about 2 KB; a limit of 512 bytes
    // makes the write fail part way. SIGXFSZ is ignored so the write reports
    // the error instead of ending the process.
    const auto smallFiles = [] {
        const struct rlimit limit = {512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
    };
    struct Case {
        const char* output;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"tofifo.png", {}}, {"loop1.png", {}}, {"out.png", smallFiles}, {"new.png", smallFiles}};
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(run(c.output, &err, c.prepare), 1) << c.output;
        EXPECT_EQ(err, std::string("Could not write the output image: ") + c.output + "\n");
        EXPECT_EQ(listing(dir), before) << c.output;
    }
    EXPECT_EQ(readFile(dir / "out.png"), "old");
    EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
}

// SIGINT, SIGTERM or SIGHUP while the temporary file exists remove it, and the
// tool then ends by that signal; the existing output is untouched. The test
// build of the tool stops itself (SIGSTOP) right after creating the temporary
// file and then takes three seconds to write, so each signal lands inside the
// write. A signal the parent had set to
// be ignored (as nohup does with SIGHUP) stays ignored and the write completes.
TEST_F(OutputFileTest, InterruptedWriteLeavesNoTemporaryFile)
{
    struct Case {
        int signal;
        bool ignoredByParent;
    };
    const Case cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGHUP, true}};
    for (const Case& c : cases) {
        const std::string shown = std::string(strsignal(c.signal)) + (c.ignoredByParent ? " (ignored)" : "");
        std::ofstream(dir / "out.png") << "old";
        const int signal = c.signal;
        const std::function<void()> ignore = [signal] { std::signal(signal, SIG_IGN); };
        const Child child(TARSEL_PAUSING_BINARY, dir, {"-i", "in.png", "-r", "1", "-o", "out.png"},
                          c.ignoredByParent ? ignore : std::function<void()>());
        const int stopped = child.wait(WUNTRACED);
        ASSERT_TRUE(WIFSTOPPED(stopped)) << shown << ": the test build did not stop in the write";
        EXPECT_EQ(leftovers(dir).size(), 1u) << shown;

        ASSERT_EQ(kill(child.pid, c.signal), 0);
        ASSERT_EQ(kill(child.pid, SIGCONT), 0);
        const int status = child.wait();
        child.clean();
        if (c.ignoredByParent) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
            EXPECT_TRUE(isPng(dir / "out.png")) << shown;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
                << shown << ": status " << status;
            EXPECT_EQ(readFile(dir / "out.png"), "old") << shown;
        }
        EXPECT_EQ(listing(dir), (std::set<std::string>{"in.png", "out.png"})) << shown;
    }
}

// The flow called in-process prints only to the streams it is given, reports
// through its status, and, unless allowed, installs no signal handler.
TEST_F(OutputFileTest, InProcessFlowIsQuietAndLeavesSignalsAlone)
{
    std::FILE* console = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    ASSERT_TRUE(console && errors);
    const auto contents = [](std::FILE* file) {
        std::fflush(file);
        std::rewind(file);
        std::string text;
        for (int c; (c = std::fgetc(file)) != EOF;)
            text.push_back(static_cast<char>(c));
        return text;
    };
    tarselTool::ToolSettings settings;
    settings.console = console;
    settings.errors = errors;

    const std::string input = (dir / "in.png").string(), output = (dir / "out.png").string();
    EXPECT_EQ(tarselTool::runTool({"tarsel", "-i", input, "-r", "1", "-o", output}, settings), 0);
    EXPECT_NE(contents(console).find("Filtering channel 1"), std::string::npos);
    EXPECT_EQ(contents(errors), "");
    EXPECT_TRUE(isPng(output));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << strsignal(signal);
    }

    EXPECT_EQ(tarselTool::runTool({"tarsel", "-i", (dir / "missing.png").string()}, settings), 1);
    EXPECT_NE(contents(console).find("Invalid input."), std::string::npos);
    EXPECT_NE(contents(errors).find("missing.png"), std::string::npos);
    std::fclose(console);
    std::fclose(errors);
}

} // namespace
