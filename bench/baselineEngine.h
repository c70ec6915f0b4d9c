// The engine of an earlier commit, loaded at run time from the module that
// bench/CMakeLists.txt builds from that commit's sources, so that the
// benchmark times it beside the current one in the same run.
#pragma once

#include <opencv2/core.hpp>

#include <dlfcn.h>

#include <string>

class BaselineEngine {
  public:
    // Loads the module at path; available() tells whether that worked.
    explicit BaselineEngine(const char* path)
    {
        if (*path == '\0') {
            error_ = "no baseline commit was configured (TARSEL_BENCH_BASELINE)";
            return;
        }
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_)
            entry_ = reinterpret_cast<Entry>(dlsym(handle_, "tarselBaselineFilterChannel"));
        if (!entry_)
            error_ = dlerror();
    }
    ~BaselineEngine()
    {
        if (handle_)
            dlclose(handle_);
    }
    BaselineEngine(const BaselineEngine&) = delete;
    BaselineEngine& operator=(const BaselineEngine&) = delete;

    bool available() const { return entry_ != nullptr; }
    const std::string& error() const { return error_; }

    // filterChannel of Tarsel.h, as the baseline commit had it.
    void filterChannel(cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nF, int nI) const
    {
        entry_(I, F, WeightTable, r, nF, nI);
    }

  private:
    using Entry = void (*)(cv::Mat&, const cv::Mat&, float**, int, int, int);
    void* handle_ = nullptr;
    Entry entry_ = nullptr;
    std::string error_;
};
