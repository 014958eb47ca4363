// The exact rolling mean, standard deviation and standard error of a short
// series of meter readings, over windows of 3. rolling_readings.py does the
// same through sondrel_core.rolling, and its output is identical to the last
// bit.
#include <cstdio>
#include <sondrel_core/rolling.hpp>
#include <vector>

int main() {
    const std::vector<double> readings = {1e6 + 0.1, 1e6 + 0.2, 1e6 + 0.3, 1e6 - 0.4,
                                          1e6,       7.5,       7.5,       7.5};
    std::vector<double> mean(readings.size()), deviation(readings.size()), error(readings.size());
    sondrel::RollingOutputs outputs;
    outputs[sondrel::Statistic::mean] = mean.data();
    outputs[sondrel::Statistic::std] = deviation.data();
    outputs[sondrel::Statistic::standard_error] = error.data();
    sondrel::rolling(readings.data(), readings.size(), sondrel::CountWindow{3},
                     sondrel::RollingSettings{3, 1}, outputs);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        std::printf("%zu: mean %.17g std %.17g standard error %.17g\n", i, mean[i], deviation[i],
                    error[i]);
    }
    return 0;
}
