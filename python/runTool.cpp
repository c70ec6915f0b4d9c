// run_tool: the tool's flow (tarselTool::runTool) on a list of arguments, in
// this process, without signal handlers, with its console and error lines
// caught instead of printed. tarsel.batch runs it once per file on the Dask
// workers, so every output is the file the tool itself would write.
#include "runTool.h"
#include "cli.h"
#include "platform.h"

#include <pybind11/stl.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File temporaryFile()
{
    File file(std::tmpfile());
    if (!file)
        throw std::runtime_error("run_tool: could not make a temporary file for the tool's output");
    return file;
}

std::string contents(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    return text;
}

py::tuple runToolPy(const py::object& argsObject)
{
    if (py::isinstance<py::str>(argsObject) || !py::isinstance<py::sequence>(argsObject))
        throw py::type_error("args must be a list of str");
    std::vector<std::string> args{"tarsel"};
    for (const py::handle item : py::reinterpret_borrow<py::sequence>(argsObject)) {
        if (!py::isinstance<py::str>(item))
            throw py::type_error("args must be a list of str, not holding " +
                                 std::string(py::str(py::type::handle_of(item).attr("__name__"))));
        args.push_back(py::cast<std::string>(item));
    }
    const File console = temporaryFile();
    const File errors = temporaryFile();
    int status = 0;
    {
        py::gil_scoped_release unlocked;
        tarselTool::ToolSettings settings;
        settings.console = console.get();
        settings.errors = errors.get();
        settings.handleSignals = false;
        // A run of the tool starts in a fresh process, whose random generator,
        // which k-means draws on, is in its initial state.
        cv::theRNG() = cv::RNG();
        status = tarselTool::runTool(args, settings);
    }
    return py::make_tuple(status, contents(console.get()), contents(errors.get()));
}

const char* runToolDoc = R"doc(run_tool(args)
--

Runs the tarsel command-line tool on args (its keys and values, without the
program name) in this process and returns (status, console, errors): the exit
status the tool would end with, what it would print on standard output and on
standard error. Nothing is printed, and no signal handler is installed. The
file it writes is the one the tool writes: atomically, in the format of the
output's extension.
)doc";

} // namespace

void addToolFunctions(py::module_& m)
{
    m.def("run_tool", &runToolPy, runToolDoc, py::arg("args"));
}

void keepThreadsWithinRoom()
{
    const int threads = cv::getNumThreads();
    const int fit = tarselTool::platform::threadsWithRoom(threads);
    if (fit < threads)
        cv::setNumThreads(fit);
}
