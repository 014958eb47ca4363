// libFuzzer harness: the input is decoded into a sequence of calls on the
// native API, and every result is checked against a plain reference computed
// here (bit for bit, NaN payloads and signed zeros included).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helpers.hpp"

namespace {

// Decodes fuzzer bytes into calls on the native API and aborts at the first result that differs
// from a reference computed beside it. An Input hands out the bytes in order, so equal bytes
// replay equal calls. Sums and averages are compared call by call, while the FIFO windows live on
// between calls and are mirrored in a map owned by the entry point. That map and the process-wide
// store start empty together and must change in step, or a later update reports a difference.
class Input {
   public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }

    // Gives 0 past the end, so a call whose bytes run out is still decoded whole, with zeros for
    // the rest.
    std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }

    double sample() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) {
            // The first byte ends up highest: 3F F0 and six zeros give 1.0 whatever the byte order
            // of the machine.
            bits = bits << 8U | static_cast<std::uint64_t>(byte());
        }
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    std::vector<double> samples() {
        std::vector<double> values(byte() % 24);
        for (double& value : values) {
            value = sample();
        }
        return values;
    }

   private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void require_same(const std::vector<double>& got, const std::vector<double>& want) {
    require(got.size() == want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        require(bits_of(got[i]) == bits_of(want[i]));
    }
}

double reference_sum(const std::vector<double>& values) {
    // Starting at +0.0 turns a sum of nothing but -0.0 into +0.0, and the order of the additions
    // fixes the rounding; both show in the bits.
    double sum = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sum = sum + values[i];
    }
    return sum;
}

enum class Method : std::uint8_t { arithmetic, weighted, harmonic, geometric };

// The four means written out once more, straight from their definitions.
nbs::AverageResult reference_average(const std::vector<double>& x, Method method,
                                     const std::vector<double>* w) {
    // Comes before any look at the method, so a geometric mean of nothing gives zeros and does not
    // throw.
    if (x.empty()) {
        return {0.0, 0.0};
    }
    const double n = static_cast<double>(x.size());
    double mean = 0.0;
    // Null weights or a wrong count of them fall through to the arithmetic branch at the end.
    if (method == Method::weighted && w != nullptr && w->size() == x.size()) {
        const double total_weight = reference_sum(*w);
        // Weights that sum to zero, such as 1 and -1, leave the mean at 0.0; a NaN total passes
        // and makes the mean NaN.
        if (!(total_weight == 0.0)) {
            double products = 0.0;
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double product = (*w)[i] * x[i];
                products = products + product;
            }
            mean = products / total_weight;
        }
    } else if (method == Method::harmonic) {
        double reciprocals = 0.0;
        for (const double v : x) {
            // A zero adds no reciprocal but still counts in n: {0, 2} gives 2 / 0.5 = 4.
            if (!(v == 0.0)) {
                reciprocals = reciprocals + 1.0 / v;
            }
        }
        mean = reciprocals == 0.0 ? 0.0 : n / reciprocals;
    } else if (method == Method::geometric) {
        double logs = 0.0;
        for (const double v : x) {
            // A NaN passes on into the mean, while zeros of either sign and negative values throw.
            if (!(v > 0.0) && !std::isnan(v)) {
                throw std::invalid_argument("geometric mean is only defined for positive values");
            }
            logs = logs + std::log(v);
        }
        mean = std::exp(logs / n);
    } else {
        mean = reference_sum(x) / n;
    }
    double squares = 0.0;
    for (const double v : x) {
        const double square = (v - mean) * (v - mean);
        squares = squares + square;
    }
    // Two divisions by n, each rounded, since one by n * n could differ in the last bit: {1, 2, 3,
    // 4} has squares 5, and 5 / 4 / 4 = 0.3125 goes under the root.
    return {mean, std::sqrt((squares / n) / n)};
}

// Method names as callers write them, and the mean each selects.
struct MethodName {
    const char* text;
    Method method;
};
// Case is ignored for ASCII letters alone, and an unknown name means arithmetic. 0xC8 is H with
// its top bit set; the octal escape keeps the A after it from being read as a hex digit.
const MethodName kMethods[] = {
    {"arithmetic", Method::arithmetic},
    {"weighted", Method::weighted},
    {"harmonic", Method::harmonic},
    {"geometric", Method::geometric},
    {"WEIGHTED", Method::weighted},
    {"HarMonic", Method::harmonic},
    {"GeoMetric", Method::geometric},
    {"", Method::arithmetic},
    {"median", Method::arithmetic},
    {" harmonic", Method::arithmetic},
    {"harmonic\xff", Method::arithmetic},
    {"\310ARMONIC", Method::arithmetic},  // 0xC8, then ARMONIC
};

// One of `choices`, picked by the next byte.
template <typename Choices>
const auto& pick(Input& in, const Choices& choices) {
    return choices[in.byte() % std::size(choices)];
}

void check_average(Input& in) {
    const std::vector<double> values = in.samples();
    const MethodName& name = pick(in, kMethods);
    // No weights, weights of any length, or exactly one weight per value.
    const std::uint8_t weights_kind = in.byte() % 3;
    std::vector<double> weights;
    if (weights_kind == 1) {
        weights = in.samples();
    } else if (weights_kind == 2) {
        weights.resize(values.size());
        for (double& weight : weights) {
            weight = in.sample();
        }
    }
    // Null and an empty vector are different inputs, and both can occur.
    const std::vector<double>* weights_given = weights_kind == 0 ? nullptr : &weights;

    bool want_throw = false;
    nbs::AverageResult want{};
    try {
        want = reference_average(values, name.method, weights_given);
    } catch (const std::invalid_argument&) {
        want_throw = true;
    }
    try {
        const nbs::AverageResult got = nbs::average(values, name.text, weights_given);
        require(!want_throw);
        require(bits_of(got.mean) == bits_of(want.mean));
        require(bits_of(got.standard_error) == bits_of(want.standard_error));
    } catch (const std::invalid_argument& error) {
        // An exception counts as a result: it has to come exactly when the reference throws, and
        // with the same message.
        require(want_throw);
        require(std::strcmp(error.what(), "geometric mean is only defined for positive values") ==
                0);
    }
}

// The length 2 is given because a view made from the pointer alone would end before the NUL and
// repeat the first id.
constexpr std::string_view kIds[] = {"a",       "A",       "", std::string_view("a\0", 2),
                                     "default", "\xff\xfe"};
const std::uint64_t kSizes[] = {0, 1, 2, 3, 5, 8, 13, 64, UINT64_MAX};

void check_fifo_update(Input& in, std::map<std::string, std::vector<double>>& model) {
    const std::string id(pick(in, kIds));
    const std::uint64_t size = pick(in, kSizes);
    const std::vector<double> batch = in.samples();
    std::vector<double>& window = model[id];
    window.insert(window.end(), batch.begin(), batch.end());
    // Size 0 means no limit. With size 3, {1, 2, 3} followed by {4, 5} leaves {3, 4, 5}. The cast
    // is reached only when size is below the window's length, so UINT64_MAX never gets there.
    if (size != 0 && window.size() > size) {
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(size));
    }
    require_same(nbs::fifo_window_buffer(batch, size, id), window);
}

enum class Call : std::uint8_t { vector_sum, average, fifo_update, reset_fifo, reset_all_fifos };
constexpr Call kCalls[] = {Call::vector_sum, Call::average, Call::fifo_update, Call::reset_fifo,
                           Call::reset_all_fifos};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::map<std::string, std::vector<double>> model;
    // The store outlives one input, and windows left by the last one would not match the new,
    // empty model.
    nbs::reset_all_fifos();
    // Ends because each round takes at least the byte that picks the call.
    while (!in.empty()) {
        switch (pick(in, kCalls)) {
            case Call::vector_sum: {
                const std::vector<double> values = in.samples();
                require(bits_of(nbs::vector_sum(values)) == bits_of(reference_sum(values)));
                break;
            }
            case Call::average:
                check_average(in);
                break;
            case Call::fifo_update:
                check_fifo_update(in, model);
                break;
            case Call::reset_fifo: {
                const std::string id(pick(in, kIds));
                nbs::reset_fifo(id);
                model.erase(id);
                break;
            }
            case Call::reset_all_fifos:
                nbs::reset_all_fifos();
                model.clear();
                break;
        }
    }
    return 0;
}
