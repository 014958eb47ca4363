// Helpers shared by the C++ tests and the fuzz harness of the native core.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "libsondrel_core.hpp"

namespace nbs = norv_basic_signal;

// The IEEE-754 bits of x, so that NaN payloads and signed zeros compare too.
inline std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Each test starts and ends with no windows in the process-wide store.
class FifoStore : public ::testing::Test {
   protected:
    void SetUp() override { nbs::reset_all_fifos(); }
    void TearDown() override { nbs::reset_all_fifos(); }
};
