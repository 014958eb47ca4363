// Native signal primitives: plain C++, no Python.
//
// Every floating-point sum here starts at +0.0 and adds its terms one at a
// time in index order, so results equal those of a plain sequential loop bit
// for bit. Build with -ffp-contract=off and without -ffast-math to keep it so.
#pragma once

#include <string>
#include <vector>

namespace norv_basic_signal {

// Left-to-right sum of `values`, starting from +0.0.
double vector_sum(const std::vector<double>& values);

}  // namespace norv_basic_signal
