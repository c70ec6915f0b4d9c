// The engine runs on OpenCV's worker threads: its output must not depend on how
// many there are, and whole filter calls must not disturb each other when they
// run at the same time.
#include "Tarsel.h"
#include "directMedian.h"
#include "engineFixtures.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// An nF x nF table whose rows can also be shared between levels, so that a huge
// nF costs one row of memory.
struct SharedRowTable {
    std::vector<std::vector<float>> distinct;
    std::vector<float*> rows;
    float** get() { return rows.data(); }
};

// Symmetric random weights with a positive diagonal. Integer weights keep every
// sum exact.
SharedRowTable randomTable(std::mt19937& rng, int nF, bool integerWeights)
{
    SharedRowTable t;
    t.distinct.assign(static_cast<std::size_t>(nF), std::vector<float>(static_cast<std::size_t>(nF)));
    std::uniform_int_distribution<int> small(0, 3);
    std::uniform_real_distribution<float> real(0.0f, 1.0f);
    for (int a = 0; a < nF; ++a)
        for (int b = a; b < nF; ++b) {
            float w = integerWeights ? static_cast<float>(small(rng)) : real(rng);
            if (a == b && w == 0.0f)
                w = 1.0f;
            t.distinct[a][b] = w;
            t.distinct[b][a] = w;
        }
    for (auto& row : t.distinct)
        t.rows.push_back(row.data());
    return t;
}

using testSupport::firstLevels;
using testSupport::randomLevels;
using testSupport::sameBits;
using testSupport::Shape;

// The thread count is restored after every test.
using Workers = testSupport::ThreadCount;

const int kWorkerCounts[] = {1, 2, 3, 7, 16, 64};

TEST_F(Workers, EveryNumberOfWorkersGivesTheSameBits)
{
    for (const Shape& s : testSupport::kShapes)
        for (bool integerWeights : {true, false}) {
            SCOPED_TRACE(testSupport::describe(s) +
                         (integerWeights ? ", integer weights" : ", real weights"));
            std::mt19937 rng(static_cast<unsigned>(s.rows * 1000 + s.cols + (integerWeights ? 1 : 0)));
            const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
            const cv::Mat F = randomLevels(rng, s.rows, s.cols, firstLevels(s.nF));
            SharedRowTable t = randomTable(rng, s.nF, integerWeights);

            cv::Mat reference;
            for (int workers : kWorkerCounts) {
                cv::setNumThreads(workers);
                cv::Mat result = I.clone();
                filterChannel(result, F, t.get(), s.r, s.nF, s.nI);
                if (reference.empty()) {
                    reference = result;
                    // Exact sums: the shared result must also be the definition's.
                    if (integerWeights) {
                        ASSERT_TRUE(sameBits(direct::weightedMedian(I, F, t.get(), s.r, s.nI), reference));
                    }
                } else {
                    ASSERT_TRUE(sameBits(reference, result)) << workers << " workers";
                }
            }
        }
}

TEST_F(Workers, EqualWeightsGiveThePlainMedianOfEveryWindow)
{
    // A table of ones is the plain median. The same table with a weight of 0.5
    // for a feature level that no pixel has must give the same bits: that level
    // never enters a sum, but it makes the weights unequal.
    const int nF = 4;
    SharedRowTable ones, nearlyOnes;
    ones.distinct.assign(nF, std::vector<float>(nF, 1.0f));
    nearlyOnes.distinct = ones.distinct;
    for (int a = 0; a < nF; ++a) {
        nearlyOnes.distinct[a][nF - 1] = 0.5f;
        nearlyOnes.distinct[nF - 1][a] = 0.5f;
    }
    for (int a = 0; a < nF; ++a) {
        ones.rows.push_back(ones.distinct[a].data());
        nearlyOnes.rows.push_back(nearlyOnes.distinct[a].data());
    }
    for (const Shape& s : testSupport::kShapes) {
        SCOPED_TRACE(testSupport::describe(s));
        std::mt19937 rng(static_cast<unsigned>(s.rows * 77 + s.cols));
        const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
        const cv::Mat F = randomLevels(rng, s.rows, s.cols, firstLevels(nF - 1));
        const cv::Mat expected = direct::weightedMedian(I, F, ones.get(), s.r, s.nI);
        for (int workers : {1, 5}) {
            cv::setNumThreads(workers);
            for (SharedRowTable* t : {&ones, &nearlyOnes}) {
                cv::Mat result = I.clone();
                filterChannel(result, F, t->get(), s.r, nF, s.nI);
                ASSERT_TRUE(sameBits(expected, result))
                    << workers << " workers, " << (t == &ones ? "ones" : "one weight 0.5");
            }
        }
    }
}

TEST_F(Workers, FeatureLevelsBeyondSixteenBitsStillLinkCorrectly)
{
    // Feature levels that a 16-bit link could not hold, next to small ones. Rows
    // of the unused levels share one row, so the table stays small.
    const int nF = 70000;
    const std::vector<int> used = {0, 1, 65535, 65536, 69999};
    std::mt19937 rng(31);
    SharedRowTable t;
    t.distinct.assign(used.size() + 1, std::vector<float>(static_cast<std::size_t>(nF), 1.0f));
    std::uniform_int_distribution<int> small(0, 3);
    for (std::size_t a = 0; a < used.size(); ++a)
        for (std::size_t b = a; b < used.size(); ++b) {
            const float w = a == b ? 1.0f + static_cast<float>(small(rng)) : static_cast<float>(small(rng));
            t.distinct[a][static_cast<std::size_t>(used[b])] = w;
            t.distinct[b][static_cast<std::size_t>(used[a])] = w;
        }
    t.rows.assign(static_cast<std::size_t>(nF), t.distinct.back().data());
    for (std::size_t a = 0; a < used.size(); ++a)
        t.rows[static_cast<std::size_t>(used[a])] = t.distinct[a].data();

    const cv::Mat I = randomLevels(rng, 15, 22, firstLevels(6));
    const cv::Mat F = randomLevels(rng, 15, 22, used);
    const cv::Mat expected = direct::weightedMedian(I, F, t.get(), 3, 6);
    for (int workers : {1, 4}) {
        cv::setNumThreads(workers);
        cv::Mat result = I.clone();
        filterChannel(result, F, t.get(), 3, nF, 6);
        EXPECT_TRUE(sameBits(expected, result)) << workers << " workers";
    }
}

TEST_F(Workers, WindowsOfMoreThanSixteenBitsOfPixelsCountCorrectly)
{
    // Every window is the whole image of 300 x 300 pixels, so each pixel gets
    // the weighted median of the whole image under its own weight row. Nearly
    // all pixels share intensity and feature level 0, so one histogram cell
    // holds more pixels than 16 bits can count.
    const int side = 300, nI = 5, nF = 3;
    std::mt19937 rng(8);
    cv::Mat I = cv::Mat::zeros(side, side, CV_32S), F = cv::Mat::zeros(side, side, CV_32S);
    std::uniform_int_distribution<int> pick(0, 49);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (pick(rng) == 0) {
                I.at<std::int32_t>(y, x) = pick(rng) % nI;
                F.at<std::int32_t>(y, x) = pick(rng) % nF;
            }
    SharedRowTable t = randomTable(rng, nF, true);
    std::vector<int> expected(nF);
    for (int a = 0; a < nF; ++a) {
        std::vector<double> levelWeight(nI, 0.0);
        double total = 0.0;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const float w = t.get()[a][F.at<std::int32_t>(y, x)];
                levelWeight[I.at<std::int32_t>(y, x)] += w;
                total += w;
            }
        expected[a] = direct::medianLevel(levelWeight, total);
    }
    cv::Mat result = I.clone();
    filterChannel(result, F, t.get(), side, nF, nI);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            ASSERT_EQ(expected[F.at<std::int32_t>(y, x)], result.at<std::int32_t>(y, x))
                << "at row " << y << ", column " << x;
}

// Whole filter calls of every road: 8-bit and float input, grey and colour guide.
struct Call {
    cv::Mat I, F;
    int r, nI, nF;
    std::string weightType;
    cv::Mat run() const { return weightedMedianFilter(I, F, r, nI, nF, 25.5f, 2, weightType, nullptr); }
};

std::vector<Call> mixedCalls()
{
    cv::RNG rng(2024);
    std::vector<Call> calls;
    const char* types[] = {"exp", "inv1", "l0", "jac"};
    for (int k = 0; k < 8; ++k) {
        Call c;
        const int rows = 20 + 3 * k, cols = 31 - 2 * k;
        const bool floating = k % 4 == 3;
        c.I.create(rows, cols, floating ? CV_32FC3 : CV_8UC3);
        if (floating)
            rng.fill(c.I, cv::RNG::UNIFORM, -1.0, 1.0);
        else
            rng.fill(c.I, cv::RNG::UNIFORM, 0, 256);
        c.F.create(rows, cols, k % 2 == 0 ? CV_8UC1 : CV_8UC3);
        rng.fill(c.F, cv::RNG::UNIFORM, 0, 256);
        c.r = 1 + k % 4;
        c.nI = floating ? 40 : 256;
        c.nF = 12 + k;
        c.weightType = types[k % 4];
        calls.push_back(c);
    }
    return calls;
}

// A colour guide's clusters depend on OpenCV's random generator, which every
// thread has for itself, fresh when the thread starts. The reference is one
// fresh thread running the calls in order; every concurrent thread keeps the
// colour calls in that order and shifts the grey ones, so that different
// calls overlap in time.
std::vector<std::size_t> callOrder(const std::vector<Call>& calls, std::size_t shift)
{
    std::vector<std::size_t> grey, colour, order;
    for (std::size_t k = 0; k < calls.size(); ++k)
        (calls[k].F.channels() == 1 ? grey : colour).push_back(k);
    std::rotate(grey.begin(), grey.begin() + static_cast<std::ptrdiff_t>(shift % grey.size()), grey.end());
    for (std::size_t n = 0; n < std::max(grey.size(), colour.size()); ++n) {
        if (n < grey.size())
            order.push_back(grey[n]);
        if (n < colour.size())
            order.push_back(colour[n]);
    }
    return order;
}

TEST_F(Workers, ConcurrentCallsEqualSequentialOnes)
{
    const std::vector<Call> calls = mixedCalls();
    std::vector<cv::Mat> sequential(calls.size());
    std::thread([&] {
        for (std::size_t k = 0; k < calls.size(); ++k)
            sequential[k] = calls[k].run();
    }).join();

    const int threads = 4;
    std::vector<std::vector<cv::Mat>> concurrent(threads, std::vector<cv::Mat>(calls.size()));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (std::size_t k : callOrder(calls, static_cast<std::size_t>(t)))
                concurrent[t][k] = calls[k].run();
        });
    for (std::thread& th : pool)
        th.join();

    for (int t = 0; t < threads; ++t)
        for (std::size_t k = 0; k < calls.size(); ++k)
            EXPECT_TRUE(sameBits(sequential[k], concurrent[t][k])) << "thread " << t << ", call " << k;
}

} // namespace
