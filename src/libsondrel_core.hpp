// Native signal primitives: plain C++, no Python.
//
// Every floating-point sum here starts at +0.0 and adds its terms one at a
// time in index order, so results equal those of a plain sequential loop bit
// for bit. Build with -ffp-contract=off and without -ffast-math to keep it so.
//
// Installed as a CMake package, static or shared (BUILD_SHARED_LIBS=ON):
//   find_package(sondrel_core CONFIG REQUIRED)
//   target_link_libraries(app PRIVATE sondrel_core::native)
//   #include <sondrel_core/libsondrel_core.hpp>
//
// The statistics functions share nothing and may run on any number of threads
// at once. The FIFO windows are one table per copy of the library in a
// process, shared by every caller and every thread of that copy: a program
// and the shared library it loads share one, but the static library linked
// into two shared objects gives each of them a table of its own. Each window
// operation holds one mutex for its whole duration, so it is atomic with
// respect to the others. The table is built on first use and never destroyed,
// so the windows may be used from static constructors and destructors too.
// The price: a shared object that links the static library and is unloaded
// with dlclose leaves its table's windows behind, for the life of the
// process. Such a plugin should call reset_all_fifos() on its own unload
// path, or link the shared library instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norv_basic_signal {

struct AverageResult {
    double mean;
    double standard_error;
};

// Left-to-right sum of `values`, starting from +0.0. Never throws.
double vector_sum(const std::vector<double>& values);

// Mean of `values` under the method named by `method` ("arithmetic",
// "weighted", "harmonic" or "geometric", compared case-insensitively; any
// other name gives the arithmetic mean), with the standard error
// sqrt(D / n / n) of the values around that mean. `weights` may be null; the
// weighted mean needs exactly one weight per value and otherwise falls back
// to the arithmetic mean. Throws std::invalid_argument ("geometric mean is
// only defined for positive values") when the geometric mean meets a value
// that is not positive, and std::bad_alloc when the name cannot be copied.
AverageResult average(const std::vector<double>& values, const std::string& method,
                      const std::vector<double>* weights);

// Appends `new_samples` to the process-wide window named `fifo_id` (created
// empty on first use), keeps only its newest `window_size` samples (0 keeps
// them all) and returns a copy of the window. Trimming never gives storage
// back; only a reset does. Safe to call from any thread. Throws
// std::system_error if the lock cannot be taken, std::bad_alloc if memory runs
// out (a window that cannot grow keeps its samples; if only the copy fails, the
// window has already been updated), and std::length_error if the window would
// outgrow std::vector.
std::vector<double> fifo_window_buffer(const std::vector<double>& new_samples,
                                       std::uint64_t window_size, const std::string& fifo_id);

// Removes the window named `fifo_id`, if there is one. Safe from any thread;
// throws std::system_error only if the lock cannot be taken.
void reset_fifo(const std::string& fifo_id);

// Removes every window. Safe from any thread; throws std::system_error only
// if the lock cannot be taken.
void reset_all_fifos();

}  // namespace norv_basic_signal
