// A weight table for the engine tests, filled by hand.
#pragma once

#include <cstddef>
#include <vector>

namespace testSupport {

// An nF x nF table in the layout quantizeFeature makes, released on scope exit.
struct Table {
    std::vector<float> cells;
    std::vector<float*> rows;
    explicit Table(int nF) : cells(static_cast<std::size_t>(nF) * nF), rows(static_cast<std::size_t>(nF))
    {
        for (int a = 0; a < nF; ++a)
            rows[a] = cells.data() + static_cast<std::size_t>(a) * nF;
    }
    float** get() { return rows.data(); }
};

} // namespace testSupport
