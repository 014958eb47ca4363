// The floating-point environment that the exact paths compute in, internal,
// included by their sources alone.
//
// A process may run with any rounding mode, x87 precision, flush-to-zero or
// denormals-are-zero bit, or unmasked exception, set by a library it loaded.
// The exact paths' estimates, and the doubles they build, assume the
// defaults: each public entry point computes under DefaultFloatingPoint,
// which sets them and gives the caller's environment back, its exception
// flags included, when it goes out of scope, a throw included. So no result
// depends on the caller's environment, and no call raises or traps on an
// exception the caller could see.
//
// The guarded work must be in a function that is not inlined into the one
// that holds the guard: the compiler may otherwise move arithmetic across the
// register writes, which it sees as touching memory alone.
#pragma once

#include <cfenv>
#include <cstdint>

namespace sondrel {
namespace {

#if defined(__x86_64__)

// On x86-64 the control registers are read and written directly: about 20 ns
// for the pair where the caller's environment is the default (150 where it
// must be changed and restored), against about 240 ns through fegetenv and
// fesetenv, which save and load the whole x87 state each time.
class DefaultFloatingPoint {
   public:
    DefaultFloatingPoint() {
        __asm__ volatile("fnstcw %0" : "=m"(x87_control_));
        __asm__ volatile("fnstsw %0" : "=m"(x87_status_));
        __asm__ volatile("stmxcsr %0" : "=m"(sse_));
        if ((x87_status_ & kX87Flags) != 0) {
            // Flags of the caller's own are kept apart from any the work
            // raises only by saving the whole x87 environment.
            __asm__ volatile("fnstenv %0" : "=m"(x87_environment_));
        }
        if (x87_control_ != kX87Default) {
            const std::uint16_t defaults = kX87Default;
            __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(defaults) : "memory");
        }
        if ((sse_ & ~kSseFlags) != kSseDefault) {
            const std::uint32_t defaults = kSseDefault;
            __asm__ volatile("ldmxcsr %0" : : "m"(defaults) : "memory");
        }
    }
    DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
    DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;

    ~DefaultFloatingPoint() {
        // MXCSR raises nothing when loaded; the x87 unit traps at its next
        // instruction on a flag that the control word unmasks, so the flags
        // are put back before the control word.
        __asm__ volatile("ldmxcsr %0" : : "m"(sse_) : "memory");
        if ((x87_status_ & kX87Flags) != 0) {
            __asm__ volatile("fldenv %0" : : "m"(x87_environment_) : "memory");
            return;
        }
        __asm__ volatile("fnclex" : : : "memory");
        if (x87_control_ != kX87Default) {
            __asm__ volatile("fldcw %0" : : "m"(x87_control_) : "memory");
        }
    }

   private:
    // Every exception masked, 64-bit precision, rounding to nearest; MXCSR
    // likewise, with flush-to-zero and denormals-are-zero off.
    static constexpr std::uint16_t kX87Default = 0x037f;
    static constexpr std::uint16_t kX87Flags = 0x003f;
    static constexpr std::uint32_t kSseDefault = 0x1f80;
    static constexpr std::uint32_t kSseFlags = 0x003f;

    std::uint16_t x87_control_ = 0, x87_status_ = 0;
    std::uint32_t sse_ = 0;
    unsigned char x87_environment_[28] = {};
};

#else

// Elsewhere through <cfenv>, whose default environment is the one at the
// program's start: rounding to nearest, exceptions masked, no flushing.
class DefaultFloatingPoint {
   public:
    DefaultFloatingPoint() {
        std::fegetenv(&caller_);
        std::fesetenv(FE_DFL_ENV);
    }
    DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
    DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;
    ~DefaultFloatingPoint() { std::fesetenv(&caller_); }

   private:
    std::fenv_t caller_{};
};

#endif

}  // namespace
}  // namespace sondrel
